// The hosted browser's body where the platform has no web-browser control
// (see BrowserHost.h): the host window gets a child window that shows the
// document through the HTML view, drawn into a 32-bit DIB section and
// blitted, with a vertical scroll bar. The document and its pictures are
// read through the Windows file API (the view itself never opens a file
// here), pictures only by plain names beside the document. Layouts are made
// on threads of their own (the dialog never waits for one: the view posts
// their arrival to its window), and a click on a link opens it only through
// the browser launch, never in the view.
#include "BrowserHost.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "Engine/StringHelpers.h"
#include "HtmlView/HtmlView.h"
#include "InstallerWindow.h"
#include "Tessaril/File.h"
#include "Tessaril/Thread.h"
#include "Tessaril/URL/Browser.h"

namespace BrowserHost {

namespace {

constexpr const WCHAR* kViewClass = L"TessarilHtmlView";
/// Posted to the view's window when a layout is done.
constexpr UINT kLayoutReadyMessage = WM_APP + 0x41;
/// The layout recurses once per level of the document's nesting.
constexpr uint32_t kLayoutStackBytes = 8u << 20;

/// What a host window keeps in its user data.
struct BrowserSite {
  HWND host = nullptr;
  HWND view = nullptr;         // the child window that shows the document
  HtmlView::View document;
  ByteString folder;           // of the document (UTF-8), with its trailing separator
  DIBSurface* surface = nullptr;
};

BrowserSite* SiteOf(HWND host) {
  return host && IsWindow(host) ? reinterpret_cast<BrowserSite*>(GetWindowLongPtrW(host, GWLP_USERDATA)) : nullptr;
}

BrowserSite* SiteOfView(HWND view) { return reinterpret_cast<BrowserSite*>(GetWindowLongPtrW(view, GWLP_USERDATA)); }

/// Reads a whole file of at most the view's document limit through the
/// file layer, which also reaches the files inside the installer data's
/// archives.
bool ReadWholeFile(const ByteString& path, std::string& bytes, std::string* error = nullptr) {
  Tessaril::File::FileHandle* file = nullptr;
  const uint32_t flags = Tessaril::File::kOpenRead | Tessaril::File::kOpenShareRead | Tessaril::File::kOpenExisting;
  if (error) *error = "cannot read \"" + std::string(path.c_str()) + "\"";
  if (!Tessaril::File::Open(path.c_str(), flags, &file))
    return false;
  bytes.clear();
  bool ok = true;
  char buffer[65536];
  for (;;) {
    uint32_t count = sizeof buffer;
    if (!Tessaril::File::Read(file, buffer, &count)) {
      ok = false;
      break;
    }
    if (bytes.size() + count > HtmlView::kMaxDocumentBytes) {
      if (error) *error = "the document is larger than the view reads";
      ok = false;
      break;
    }
    bytes.append(buffer, count);
    if (count < sizeof buffer) break;
  }
  (void)Tessaril::File::Close(file);
  return ok;
}

/// A plain relative name of the document: no drive, no root, no "..".
bool IsPlainRelativeName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

int32_t RunLayoutTask(void* argument) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(argument));
  (*task)();
  return 0;
}

bool StartLayoutTask(std::function<void()> task) {
  auto* owned = new (std::nothrow) std::function<void()>(std::move(task));
  if (!owned) return false;
  Tessaril::Thread::ThreadRecord* record = nullptr;
  if (!Tessaril::Thread::Create(&RunLayoutTask, owned, &record, "HtmlView layout", 0, kLayoutStackBytes)) {
    delete owned;
    return false;
  }
  (void)Tessaril::Thread::Release(record);
  return true;
}

/// A clicked link: a web address in the browser, a mail address in the
/// mail program.
bool OpenLink(const std::string& address) {
  const char* text = address.c_str();
  return Tessaril::URL::IsMailUrl(text) ? Tessaril::URL::OpenMailUrl(text) : Tessaril::URL::OpenURLInBrowser(text);
}

void UpdateScrollBar(BrowserSite& site) {
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
  info.nMin = 0;
  info.nMax = std::max(site.document.GetDocumentHeight() - 1, 0);
  info.nPage = UINT(std::max(site.document.GetViewHeight(), 0));
  info.nPos = site.document.GetScrollTop();
  SetScrollInfo(site.view, SB_VERT, &info, TRUE);
}

void Scrolled(BrowserSite& site, bool moved) {
  if (!moved) return;
  UpdateScrollBar(site);
  InvalidateRect(site.view, nullptr, FALSE);
}

void Paint(BrowserSite& site, HWND window) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  RECT client{};
  GetClientRect(window, &client);
  const int32_t width = client.right, height = client.bottom;
  if (width > 0 && height > 0) {
    if (!site.surface || site.surface->width != width || site.surface->height != height) {
      if (site.surface) {
        site.surface->Destroy();
        delete site.surface;
      }
      site.surface = CreateDIBSurface(width, height, 32);
    }
    if (site.surface) {
      HtmlView::Surface target;
      target.pixels = static_cast<uint8_t*>(site.surface->pixels);
      target.stride = site.surface->stride;
      target.width = width;
      target.height = height;
      site.document.Draw(target);
      GdiFlush();
      BitBlt(dc, 0, 0, width, height, site.surface->dc, 0, 0, SRCCOPY);
    }
  }
  EndPaint(window, &paint);
}

LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  BrowserSite* site = SiteOfView(window);
  if (!site) return DefWindowProcW(window, message, wParam, lParam);
  HtmlView::View& document = site->document;
  switch (message) {
    case WM_PAINT:
      Paint(*site, window);
      return 0;
    case WM_ERASEBKGND:
      return 1;  // the paint covers everything
    case WM_SIZE:
      document.Resize(LOWORD(lParam), HIWORD(lParam));
      UpdateScrollBar(*site);
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    case WM_MOUSEWHEEL:
      Scrolled(*site, document.ScrollWheel(GET_WHEEL_DELTA_WPARAM(wParam)));
      return 0;
    case WM_VSCROLL: {
      bool moved = false;
      switch (LOWORD(wParam)) {
        case SB_LINEUP: moved = document.ScrollLines(-1); break;
        case SB_LINEDOWN: moved = document.ScrollLines(1); break;
        case SB_PAGEUP: moved = document.ScrollPages(-1); break;
        case SB_PAGEDOWN: moved = document.ScrollPages(1); break;
        case SB_TOP: moved = document.ScrollTo(0); break;
        case SB_BOTTOM: moved = document.ScrollTo(document.GetMaxScrollTop()); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: {
          SCROLLINFO info{};
          info.cbSize = sizeof info;
          info.fMask = SIF_TRACKPOS;
          if (GetScrollInfo(window, SB_VERT, &info)) moved = document.ScrollTo(info.nTrackPos);
          break;
        }
        default: break;
      }
      Scrolled(*site, moved);
      return 0;
    }
    case WM_KEYDOWN: {
      bool moved = false;
      switch (wParam) {
        case VK_UP: moved = document.ScrollLines(-1); break;
        case VK_DOWN: moved = document.ScrollLines(1); break;
        case VK_PRIOR: moved = document.ScrollPages(-1); break;
        case VK_NEXT: moved = document.ScrollPages(1); break;
        case VK_HOME: moved = document.ScrollTo(0); break;
        case VK_END: moved = document.ScrollTo(document.GetMaxScrollTop()); break;
        default: return DefWindowProcW(window, message, wParam, lParam);
      }
      Scrolled(*site, moved);
      return 0;
    }
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS;
    case WM_LBUTTONDOWN:
      SetFocus(window);
      document.MouseDown(short(LOWORD(lParam)), short(HIWORD(lParam)));
      return 0;
    case WM_LBUTTONUP:
      (void)document.MouseUp(short(LOWORD(lParam)), short(HIWORD(lParam)));
      return 0;
    case kLayoutReadyMessage:
      if (document.Update()) {
        UpdateScrollBar(*site);
        InvalidateRect(window, nullptr, FALSE);
      }
      return 0;
    case WM_CONTEXTMENU:
      return 0;  // no context menu
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

bool RegisterViewClass(HINSTANCE instance) {
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof existing;
  if (GetClassInfoExW(instance, kViewClass, &existing)) return true;
  WNDCLASSEXW viewClass{};
  viewClass.cbSize = sizeof viewClass;
  viewClass.style = CS_HREDRAW | CS_VREDRAW;
  viewClass.lpfnWndProc = &ViewProc;
  viewClass.hInstance = instance;
  viewClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  viewClass.lpszClassName = kViewClass;
  return RegisterClassExW(&viewClass) != 0;
}

}  // namespace

int32_t Embed(HWND host) {
  if (!host || !IsWindow(host) || SiteOf(host)) return -2;
  BrowserSite* site = new (std::nothrow) BrowserSite;
  if (!site) return -1;
  site->host = host;
  HINSTANCE instance = HINSTANCE(GetWindowLongPtrW(host, GWLP_HINSTANCE));
  if (!RegisterViewClass(instance)) {
    delete site;
    return -2;
  }
  RECT client{};
  GetClientRect(host, &client);
  site->view = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL, 0, 0, client.right,
                               client.bottom, host, nullptr, instance, nullptr);
  if (!site->view) {
    delete site;
    return -3;
  }
  SetWindowLongPtrW(site->view, GWLP_USERDATA, LONG_PTR(site));
  SetWindowLongPtrW(host, GWLP_USERDATA, LONG_PTR(site));
  HWND view = site->view;
  site->document.SetBackgroundLayout(&StartLayoutTask, [view] { PostMessageW(view, kLayoutReadyMessage, 0, 0); });
  site->document.SetLinkOpener(&OpenLink);
  RECT viewClient{};
  GetClientRect(site->view, &viewClient);
  site->document.Resize(viewClient.right, viewClient.bottom);
  UpdateScrollBar(*site);
  return 0;
}

int32_t Navigate(HWND host, const WCHAR* address) {
  BrowserSite* site = SiteOf(host);
  if (!site) return -5;
  const ByteString path =
      Utf8FromWideCStr(reinterpret_cast<const Tessaril::String::WideChar*>(address ? address : L""));
  const size_t slash = path.find_last_of("\\/");
  site->folder = slash == ByteString::npos ? ByteString() : path.substr(0, slash + 1);
  const ByteString folder = site->folder;
  site->document.SetResourceReader([folder](const std::string& name, std::string& bytes) {
    if (!IsPlainRelativeName(name)) return false;
    ByteString file = folder + name.c_str();
    for (char& c : file)
      if (c == '/') c = '\\';
    return ReadWholeFile(file, bytes);
  });
  std::string html, error;
  const bool read = ReadWholeFile(path, html, &error);
  const bool loaded = read && site->document.LoadDocument(html);
  if (!read) site->document.Refuse(error);
  UpdateScrollBar(*site);
  InvalidateRect(site->view, nullptr, FALSE);
  return loaded ? 0 : -6;
}

void GetReadyState(HWND host, int32_t* state) {
  BrowserSite* site = SiteOf(host);
  if (site && state) *state = site->document.GetReadyState();
}

int32_t GetScrollMetrics(HWND host, int32_t* offsetHeight, int32_t* scrollHeight, int32_t* scrollTop) {
  BrowserSite* site = SiteOf(host);
  if (!site || site->document.GetReadyState() != HtmlView::kReadyComplete) return -1;
  if (offsetHeight) *offsetHeight = site->document.GetViewHeight();
  if (scrollHeight) *scrollHeight = site->document.GetDocumentHeight();
  if (scrollTop) *scrollTop = site->document.GetScrollTop();
  return 0;
}

void Resize(HWND host, int32_t width, int32_t height) {
  BrowserSite* site = SiteOf(host);
  if (!site) return;
  // The view's WM_SIZE lays the document out at the client width.
  MoveWindow(site->view, 0, 0, std::max(width, 0), std::max(height, 0), TRUE);
}

void ForwardMouseWheel(HWND host, WPARAM wParam, LPARAM lParam) {
  BrowserSite* site = SiteOf(host);
  if (site) SendMessageW(site->view, WM_MOUSEWHEEL, wParam, lParam);
}

void Unembed(HWND host) {
  BrowserSite* site = SiteOf(host);
  if (!site) return;
  SetWindowLongPtrW(host, GWLP_USERDATA, 0);
  SetWindowLongPtrW(site->view, GWLP_USERDATA, 0);
  DestroyWindow(site->view);
  if (site->surface) {
    site->surface->Destroy();
    delete site->surface;
  }
  delete site;
}

}  // namespace BrowserHost
