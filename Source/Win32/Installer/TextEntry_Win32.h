// The Windows bodies of the page host's text fields and document opening
// (see Pages/PageManager.h, PageHost).
#pragma once

#include "Engine/StringHelpers.h"
#include "Pages/PageManager.h"
#include "Pages/PageWidget.h"

bool InstallerCreateTextEntryField(Pages::PageWidget& widget);
/// The field's text as UTF-8; false when the widget has no field.
bool InstallerReadTextEntryField(const Pages::PageWidget& widget, ByteString& text);
void InstallerDestroyTextEntryField(Pages::PageWidget& widget);
/// Opens an existing file (never a folder or an address) with the program
/// the system gives its kind.
bool InstallerOpenDocument(const ByteString& path);
