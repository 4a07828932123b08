// The hosted browser: turns a child window of a dialog (the licence text's
// frame, the progress dialog's page) into the place a web document shows
// in, and answers what the dialogs read of it. The host window keeps its
// record in GWLP_USERDATA; every operation on a window without one (never
// embedded, or the embedding failed) fails or does nothing.
//
// Where the platform lacks the web-browser control (Wine without Gecko),
// BrowserHost_HtmlView.cpp is its body: the HTML view drawn with GDI into a
// child window with a vertical scroll bar, scrolled by the bar, the wheel
// and the keys; the document is laid out on a thread of its own (the ready
// state is loading until it is shown), and a clicked web or mail link opens
// in the user's browser or mail program. UI thread only.
#pragma once

#include <windows.h>

#include <cstdint>

namespace BrowserHost {

/// The ready state of a document laid out and shown (READYSTATE_COMPLETE).
constexpr int32_t kReadyComplete = 4;

/// 0 success, -1 no memory for the record, -2 the browser could not be
/// created, -3 it could not be shown in the window.
[[nodiscard]] int32_t Embed(HWND host);
/// Opens the document at the address (a file path). 0 success (its layout
/// may still be under way), -5 no browser in the window, -6 the document
/// could not be read or cannot be shown (the browser then shows why).
[[nodiscard]] int32_t Navigate(HWND host, const WCHAR* address);
/// The browser's ready state; `state` is untouched without a browser.
void GetReadyState(HWND host, int32_t* state);
/// The document element's offsetHeight, scrollHeight and scrollTop: 0
/// success, -1 failure (no browser or no document; the out-values keep
/// what the caller put in).
[[nodiscard]] int32_t GetScrollMetrics(HWND host, int32_t* offsetHeight, int32_t* scrollHeight, int32_t* scrollTop);
/// Sets the browser's width and height in pixels.
void Resize(HWND host, int32_t width, int32_t height);
/// Hands the browser a wheel message that reached its dialog (Windows sends
/// the wheel to the focus window, which is the dialog's button).
void ForwardMouseWheel(HWND host, WPARAM wParam, LPARAM lParam);
/// Closes the browser and frees the record; the window's user data is cleared.
void Unembed(HWND host);

}  // namespace BrowserHost
