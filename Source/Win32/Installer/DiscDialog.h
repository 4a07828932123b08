// The insert-disc dialog of the Windows program. UI thread only.
#pragma once

#include <windows.h>

#include <cstddef>

/// Asks for the volume with the label (empty: any) that holds the file
/// (relative to its root) and waits until it is present. The answer holds
/// the found root ("D:\") or stays empty when the user cancels or the
/// install comes from the web.
void ShowInsertDiscDialog(HINSTANCE instance, HWND parent, const char* volumeLabel, const char* file,
                          const char* displayName, char* answer, size_t answerSize);
/// Reloads the product data from "Installer Tome.kvx" at the root; a
/// missing or damaged tome keeps the data as they are. Always true.
bool LoadProductDataFromDisc(const char* root);
