// The licence dialog (resource 101): an HTML document in the hosted
// browser, Agree and Disagree, and, when asked, Agree kept disabled until
// the reader has scrolled to the document's end. UI thread only.
#pragma once

#include <windows.h>

#include <cstdint>

/// The dialog's answer: 1 the first button, 2 the second, 0 closed
/// otherwise, -1 the dialog could not be made.
using EulaDialogCallback = void (*)(int32_t result);

/// Runs the dialog modally over the parent with the document (a file path)
/// and the texts (UTF-8, their "{Name}" symbols expanded), then calls the
/// callback, when given, with the answer.
void ShowEulaDialog(HINSTANCE instance, HWND parent, const char* documentPath, const char* title,
                    const char* firstLabel, const char* secondLabel, EulaDialogCallback callback, bool scrollToEnd);

/// The open licence dialog (null when none), for the program's tests.
HWND GetEulaDialog();
