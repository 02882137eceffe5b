// Helper for the run command and for checking the look of the program:
// waits for a top-level window with the given title and saves a picture of
// it as a 24-bit BMP file.
//
//   window_snapshot TITLE OUTPUT.bmp [TIMEOUT_MS] [--click|--press CONTROL_ID] [--alone|--closes|--no-wait]
//   window_snapshot TITLE --page [TIMEOUT_MS]
//
// With --click, the control's centre is first clicked the way a click on a
// picture reaches its window (the left button's release, in the window's
// client coordinates), and the picture is taken once what the window shows
// has changed. The picture also covers the program's other windows that lie
// over the window (a dialog the click opened), unless --alone is given.
// --press sends the button's command instead (as a click on a picture
// button, a child control of its own, does), and waits the same way.
// --no-wait takes the picture without waiting for a change (a command that
// only changes what a control draws, as leaving a result view does).
// --closes says the click is expected to close the window: no picture is
// taken, and the wait lasts until the window is gone (another window the
// click shows may come first).
//
// With --page, no picture is taken: the title of the window's visible page
// (its first visible child dialog, as the settings window shows one) is
// written to the standard output.
//
// Exit code 0 when the picture was saved (or the page named), 1 when no
// window came in time, 2 when the picture could not be taken or written,
// 3 when the control is missing or the click changed nothing in time, 4
// when the window shows no page, 5 when the click closed the window (no
// picture), 6 when --closes was given and the window stayed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "handles.h"
#include "ui_driver.h"

namespace {

struct ProcessWindows {
  DWORD processId;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectVisible(HWND hwnd, LPARAM param) {
  auto* windows = reinterpret_cast<ProcessWindows*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (pid == windows->processId && ::IsWindowVisible(hwnd)) windows->found.push_back(hwnd);
  return TRUE;
}

// The visible top-level windows of the window's program.
std::vector<HWND> VisibleTopLevel(HWND window) {
  ProcessWindows windows{0, {}};
  ::GetWindowThreadProcessId(window, &windows.processId);
  ::EnumWindows(CollectVisible, reinterpret_cast<LPARAM>(&windows));
  return windows.found;
}

// What the program shows: its visible top-level windows and the visible
// windows inside `window`.
std::vector<HWND> Shown(HWND window) {
  ProcessWindows shown{0, {}};
  ::GetWindowThreadProcessId(window, &shown.processId);
  ::EnumWindows(CollectVisible, reinterpret_cast<LPARAM>(&shown));
  ::EnumChildWindows(window, CollectVisible, reinterpret_cast<LPARAM>(&shown));
  return shown.found;
}

// Clicks the control's centre and waits until what the program shows has
// changed. False when there is no such control or nothing changed.
bool ClickAndWait(HWND window, int controlId, bool press, bool wait, DWORD timeout) {
  HWND control = ::GetDlgItem(window, controlId);
  if (control == nullptr) return false;
  const std::vector<HWND> before = Shown(window);
  if (press) {
    ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(controlId, BN_CLICKED), reinterpret_cast<LPARAM>(control));
  } else {
    fw::testing::ClickThrough(window, controlId);
  }
  if (!wait) return true;
  const DWORD start = ::GetTickCount();
  while (::IsWindow(window) && Shown(window) == before) {
    if (::GetTickCount() - start > timeout) return false;
    ::Sleep(50);
  }
  return true;
}

// The window's rectangle together with those of the program's other
// visible top-level windows that overlap it.
RECT PictureArea(HWND window) {
  RECT area = {};
  ::GetWindowRect(window, &area);
  const RECT own = area;
  for (HWND other : VisibleTopLevel(window)) {
    RECT r = {}, common = {};
    ::GetWindowRect(other, &r);
    if (::IntersectRect(&common, &r, &own)) ::UnionRect(&area, &area, &r);
  }
  return area;
}

int SavePicture(const RECT& r, const wchar_t* path) {
  const int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return 2;
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) return 2;
  fw::UniqueMemoryDc memory(::CreateCompatibleDC(screen));
  fw::UniqueGdiObject bitmap(::CreateCompatibleBitmap(screen, width, height));
  int lines = 0;
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  std::vector<unsigned char> pixels(stride * static_cast<DWORD>(height));
  if (memory && bitmap) {
    HGDIOBJ old = ::SelectObject(memory.get(), bitmap.get());
    // What the screen shows there.
    ::BitBlt(memory.get(), 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
    ::SelectObject(memory.get(), old);
    lines = ::GetDIBits(memory.get(), static_cast<HBITMAP>(bitmap.get()), 0, static_cast<UINT>(height),
                        pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
  }
  ::ReleaseDC(nullptr, screen);
  if (lines != height) return 2;

  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
  fw::UniqueHandle out(::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!out) return 2;
  DWORD written = 0;
  const bool ok = ::WriteFile(out.get(), &file, sizeof file, &written, nullptr) &&
                  ::WriteFile(out.get(), &info, sizeof info, &written, nullptr) &&
                  ::WriteFile(out.get(), pixels.data(), static_cast<DWORD>(pixels.size()), &written, nullptr);
  return ok ? 0 : 2;
}

// The title of the first visible child dialog of `window`.
bool VisiblePage(HWND window, std::wstring& title) {
  for (HWND child = ::FindWindowExW(window, nullptr, L"#32770", nullptr); child != nullptr;
       child = ::FindWindowExW(window, child, L"#32770", nullptr)) {
    if (!::IsWindowVisible(child)) continue;
    title = fw::testing::WindowText(child);
    return true;
  }
  return false;
}

// The first visible top-level window with that title that is larger than
// a few pixels: the login window keeps the program's title while it hides
// as a 1 x 1 tool window behind the file-manager window of the same title.
struct TitleSearch {
  const wchar_t* title;
  HWND found;
};

BOOL CALLBACK FindShownTitle(HWND hwnd, LPARAM param) {
  auto* search = reinterpret_cast<TitleSearch*>(param);
  RECT r = {};
  if (!::IsWindowVisible(hwnd) || !::GetWindowRect(hwnd, &r) || r.right - r.left < 8 || r.bottom - r.top < 8) {
    return TRUE;
  }
  if (fw::testing::WindowText(hwnd) != search->title) return TRUE;
  search->found = hwnd;
  return FALSE;
}

HWND FindShownWindow(const wchar_t* title) {
  TitleSearch search = {title, nullptr};
  ::EnumWindows(FindShownTitle, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool page = argc >= 3 && std::wcscmp(argv[2], L"--page") == 0;
  if (argc < 3) {
    std::fputs("usage: window_snapshot TITLE OUTPUT.bmp [TIMEOUT_MS] [--click|--press CONTROL_ID] [--alone|--closes|--no-wait]\n"
               "       window_snapshot TITLE --page [TIMEOUT_MS]\n",
               stderr);
    return 2;
  }
  DWORD timeout = 20000;
  int click = 0;
  bool press = false;
  bool alone = false;
  bool closes = false;
  bool wait = true;
  for (int i = 3; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"--click") == 0 && i + 1 < argc) {
      click = static_cast<int>(std::wcstol(argv[++i], nullptr, 10));
    } else if (std::wcscmp(argv[i], L"--press") == 0 && i + 1 < argc) {
      click = static_cast<int>(std::wcstol(argv[++i], nullptr, 10));
      press = true;
    } else if (std::wcscmp(argv[i], L"--alone") == 0) {
      alone = true;
    } else if (std::wcscmp(argv[i], L"--closes") == 0) {
      closes = true;
    } else if (std::wcscmp(argv[i], L"--no-wait") == 0) {
      wait = false;
    } else {
      timeout = static_cast<DWORD>(std::wcstoul(argv[i], nullptr, 10));
    }
  }
  const DWORD start = ::GetTickCount();
  HWND window = nullptr;
  while ((window = FindShownWindow(argv[1])) == nullptr) {
    if (::GetTickCount() - start > timeout) return 1;
    ::Sleep(100);
  }
  if (page) {
    std::wstring title;
    if (!VisiblePage(window, title)) return 4;
    std::printf("%ls\n", title.c_str());
    return 0;
  }
  if (click != 0 && !ClickAndWait(window, click, press, wait, timeout)) return 3;
  if (closes) {
    const DWORD clicked = ::GetTickCount();
    while (::IsWindow(window)) {
      if (::GetTickCount() - clicked > timeout) return 6;
      ::Sleep(50);
    }
  }
  if (!::IsWindow(window)) return 5;  // the click closed it
  ::Sleep(500);  // let it finish painting
  RECT area = {};
  ::GetWindowRect(window, &area);
  return SavePicture(alone ? area : PictureArea(window), argv[2]);
}
