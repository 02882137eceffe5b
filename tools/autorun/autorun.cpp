// autorun.exe: the distribution medium's start program. Shows a borderless
// picture window described by "setup.ini" beside the program, with picture
// buttons that light up under the mouse and open what they name; the window
// can be dragged by any point outside the buttons. Plain window procedure
// and 8-bit strings.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "autorun_resource.h"
#include "handles.h"
#include "launcher_setup.h"

namespace {

// Title of every message box the program shows, both at start and after a click.
const char kCaption[] = "Setup";

// Everything the window shows and remembers; one window per process.
struct LauncherState {
  // Absolute path of the program's folder, ending in a backslash; the working folder for every
  // opened command.
  std::string folder;
  autorun::LauncherSetup setup;
  fw::UniqueGdiObject background;
  // Lit picture of each button, indexed like setup.buttons and drawn only while that button is
  // under the mouse.
  fw::UniqueGdiObject pictures[autorun::kButtonCount];
  // Window size taken from the start report; WinMain centres the window on the screen with it.
  autorun::PictureSize size{0, 0};
  // Index of the button drawn lit, or -1 when none is.
  int hot = -1;
  bool dragging = false;
  // Client point where the drag began. The popup window has no frame, so this is also the offset
  // from the window's top-left corner to the cursor.
  POINT dragStart{0, 0};
};

// Global because WindowProc has no other place to reach the loaded pictures and setup.
LauncherState g_state;

// The folder of this program's file as an absolute path ending in a
// backslash; "" (with the error saved) when it cannot be found.
std::string ProgramFolder(DWORD* error) {
  char module[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, module, MAX_PATH);
  // A result of MAX_PATH or more means the path was cut short, so it is treated as a failure.
  if (length == 0 || length >= MAX_PATH) {
    *error = length == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    return "";
  }
  char full[MAX_PATH];
  const DWORD fullLength = ::GetFullPathNameA(module, MAX_PATH, full, nullptr);
  if (fullLength == 0 || fullLength >= MAX_PATH) {
    *error = fullLength == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    return "";
  }
  char drive[_MAX_DRIVE];
  char dir[_MAX_DIR];
  // For "C:\media\autorun.exe" this gives "C:" and "\media\", so the folder is "C:\media\".
  _splitpath(full, drive, dir, nullptr, nullptr);
  std::string folder = std::string(drive) + dir;
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  return folder;
}

// The system's text for an error code, or the bare number.
std::string ErrorText(DWORD error) {
  char* text = nullptr;
  // The system allocates the text buffer, and holder takes it so it is released on every return
  // path.
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<char*>(&text), 0, nullptr);
  fw::UniqueLocalMem holder(text);
  std::string result = "error " + std::to_string(error);
  if (length > 0 && text != nullptr) {
    std::string message(text, length);
    // Trailing line breaks, spaces and full stops are dropped so the text fits inside "(...)." For
    // example, error 5 with "Access is denied.\r\n" becomes "error 5: Access is denied".
    while (!message.empty() &&
           (message.back() == '\r' || message.back() == '\n' || message.back() == ' ' || message.back() == '.'))
      message.pop_back();
    result += ": " + message;
  }
  return result;
}

// Tells the user what failed at start and why; the program's exit code.
int ReportStartFailure(const std::string& what, DWORD error) {
  const std::string text = what + " (" + ErrorText(error) + ").";
  ::MessageBoxA(nullptr, text.c_str(), kCaption, MB_OK | MB_ICONSTOP);
  return 1;
}

// Loads a bitmap file at its own size into `holder`.
bool LoadPicture(const char* path, fw::UniqueGdiObject& holder, autorun::PictureSize& size) {
  // Width and height 0 together with LR_LOADFROMFILE load the file at its own size.
  HANDLE image = ::LoadImageA(nullptr, path, IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION);
  if (image == nullptr) return false;
  holder.reset(image);
  BITMAP info{};
  if (::GetObjectA(image, sizeof info, &info) == 0) {
    // If the bitmap cannot be described it is released at once; size is written only on success.
    holder.reset();
    return false;
  }
  size = {info.bmWidth, info.bmHeight};
  return true;
}

RECT ButtonRect(int index) {
  const autorun::LauncherButton& b = g_state.setup.buttons[index];
  return RECT{b.left, b.top, b.right, b.bottom};
}

// Copies `picture` to (x, y) of `dc` at the picture's own size.
void DrawPicture(HDC dc, HGDIOBJ picture, int x, int y) {
  if (picture == nullptr) return;
  BITMAP info{};
  if (::GetObjectA(picture, sizeof info, &info) == 0) return;
  fw::UniqueMemoryDc memory(::CreateCompatibleDC(dc));
  if (!memory) return;
  // The previous object is selected back before the memory DC is destroyed, which leaves the
  // picture free to be drawn again.
  HGDIOBJ old = ::SelectObject(memory.get(), picture);
  ::BitBlt(dc, x, y, info.bmWidth, info.bmHeight, memory.get(), 0, 0, SRCCOPY);
  ::SelectObject(memory.get(), old);
}

void DrawHotButton(HDC dc) {
  // Nothing is lit, so only the background shows.
  if (g_state.hot < 0) return;
  const autorun::LauncherButton& b = g_state.setup.buttons[g_state.hot];
  // Each lit picture is placed at its button's top-left corner, over the background.
  DrawPicture(dc, g_state.pictures[g_state.hot].get(), b.left, b.top);
}

void InvalidateHot(HWND window) {
  if (g_state.hot < 0) return;
  const RECT rect = ButtonRect(g_state.hot);
  ::InvalidateRect(window, &rect, FALSE);
}

void StopDragging() {
  g_state.dragging = false;
}

void OnMouseMove(HWND window, WPARAM keys, int x, int y) {
  if (g_state.dragging) {
    // The drag goes on only while the button is still held and the capture is still ours;
    // otherwise it ends here.
    if ((keys & MK_LBUTTON) != 0 && ::GetCapture() == window) {
      POINT cursor{};
      ::GetCursorPos(&cursor);
      ::SetWindowPos(window, nullptr, cursor.x - g_state.dragStart.x, cursor.y - g_state.dragStart.y, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    } else {
      StopDragging();
      ::ReleaseCapture();
    }
    return;
  }
  const int hit = autorun::HitTest(g_state.setup, x, y);
  // Nothing is redrawn while the mouse stays over the same button, or over no button.
  if (hit == g_state.hot) return;
  InvalidateHot(window);
  g_state.hot = hit;
  if (hit >= 0) {
    // The new button is drawn at once through a window DC rather than waiting for WM_PAINT.
    HDC dc = ::GetDC(window);
    if (dc != nullptr) {
      DrawHotButton(dc);
      ::ReleaseDC(window, dc);
    }
  }
}

// Opens the button's command with the shell's default action; tells the
// user when that fails.
void OpenCommand(HWND window, const autorun::LauncherButton& button) {
  const HINSTANCE result =
      ::ShellExecuteA(window, nullptr, button.command, nullptr, g_state.folder.c_str(), SW_SHOWNORMAL);
  const INT_PTR code = reinterpret_cast<INT_PTR>(result);
  // ShellExecuteA reports success with a value above 32.
  if (code > 32) return;
  // The shell's own failure codes up to 25 are system error codes; the
  // higher ones are its own and are named by their system counterparts.
  DWORD error = static_cast<DWORD>(code);
  switch (code) {
    case 0: error = ERROR_NOT_ENOUGH_MEMORY; break;
    case SE_ERR_SHARE: error = ERROR_SHARING_VIOLATION; break;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC: error = ERROR_NO_ASSOCIATION; break;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY: error = ERROR_DDE_FAIL; break;
    case SE_ERR_DLLNOTFOUND: error = ERROR_DLL_NOT_FOUND; break;
    default: break;
  }
  const std::string text = std::string("\"") + button.command + "\" could not be opened (" + ErrorText(error) + ").";
  ::MessageBoxA(window, text.c_str(), kCaption, MB_OK | MB_ICONSTOP);
}

void OnLeftButtonDown(HWND window, int x, int y) {
  const int hit = autorun::HitTest(g_state.setup, x, y);
  if (hit < 0) {
    ::SetCapture(window);
    g_state.dragStart = POINT{x, y};
    g_state.dragging = true;
    return;
  }
  // The highlight is cleared before any action, since a message box or the opened program can take
  // the mouse away.
  InvalidateHot(window);
  g_state.hot = -1;
  const autorun::LauncherButton& button = g_state.setup.buttons[hit];
  switch (autorun::ActionOf(button)) {
    case autorun::ClickAction::Nothing:
      return;
    case autorun::ClickAction::Close:
      ::PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDM_AUTORUN_EXIT, 0), 0);
      return;
    case autorun::ClickAction::ConfirmAndOpen:
      if (::MessageBoxA(window, button.confirmText, button.confirmTitle,
                        MB_YESNO | MB_ICONEXCLAMATION | button.confirmStyle) != IDYES)
        return;
      OpenCommand(window, button);
      return;
    case autorun::ClickAction::Open:
      OpenCommand(window, button);
      return;
  }
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(window, &paint);
      DrawPicture(dc, g_state.background.get(), 0, 0);
      DrawHotButton(dc);
      ::EndPaint(window, &paint);
      return 0;
    }
    case WM_MOUSEMOVE:
      // The short cast keeps negative coordinates negative, which happens while the mouse is
      // captured outside the window.
      OnMouseMove(window, wParam, static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
      return 0;
    case WM_LBUTTONDOWN:
      OnLeftButtonDown(window, static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
      return 0;
    case WM_LBUTTONUP:
      // Only a drag holds the capture, so a release after a button click changes nothing.
      if (::GetCapture() == window) {
        StopDragging();
        ::ReleaseCapture();
      }
      return 0;
    case WM_MOUSEACTIVATE:
      // Any mouse activation ends a drag and repaints the whole window.
      StopDragging();
      ::InvalidateRect(window, nullptr, FALSE);
      ::SetCursor(::LoadCursorA(nullptr, MAKEINTRESOURCEA(32515)));  // the cross
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDM_AUTORUN_EXIT) {
        ::DestroyWindow(window);
        return 0;
      }
      break;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
  DWORD error = 0;
  g_state.folder = ProgramFolder(&error);
  // Without the folder, neither setup.ini nor the pictures can be found.
  if (g_state.folder.empty()) return ReportStartFailure("The start program cannot find its own folder", error);
  const autorun::StartReport report = autorun::PrepareLauncher(
      g_state.folder, g_state.setup, [](int button, const char* path, autorun::PictureSize& size) {
        // A negative button index asks for the background; any other index selects that button's
        // picture slot.
        return LoadPicture(path, button < 0 ? g_state.background : g_state.pictures[button], size);
      });
  const std::string problems = autorun::DescribeStart(report, g_state.folder, g_state.setup);
  // A report problem stops the program; otherwise any non-empty text is only a warning and start
  // continues.
  if (report.problem != autorun::StartProblem::None) {
    ::MessageBoxA(nullptr, problems.c_str(), kCaption, MB_OK | MB_ICONSTOP);
    return 1;
  }
  if (!problems.empty()) ::MessageBoxA(nullptr, problems.c_str(), kCaption, MB_OK | MB_ICONEXCLAMATION);
  g_state.size = report.window;

  char className[64] = "";
  // The window class name comes from the program's resources; failure to read it is a start
  // failure.
  if (::LoadStringA(instance, IDS_AUTORUN_CLASS, className, sizeof className) == 0) {
    return ReportStartFailure("The start program's resources are damaged", ::GetLastError());
  }
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = ::LoadIconA(instance, MAKEINTRESOURCEA(IDI_AUTORUN));
  windowClass.hIconSm = ::LoadIconA(instance, MAKEINTRESOURCEA(IDI_AUTORUN_SMALL));
  windowClass.hCursor = ::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // the arrow
  // The system colour index plus one is the usual way to name a system colour brush.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = className;
  if (::RegisterClassExA(&windowClass) == 0) {
    return ReportStartFailure("The start program's window class cannot be registered", ::GetLastError());
  }
  const int x = (::GetSystemMetrics(SM_CXSCREEN) - g_state.size.width) / 2;
  const int y = (::GetSystemMetrics(SM_CYSCREEN) - g_state.size.height) / 2;
  // WS_POPUP gives the window no frame or title bar, which is why dragging is handled by hand.
  HWND window = ::CreateWindowExA(0, className, g_state.setup.title, WS_POPUP, x, y, g_state.size.width,
                                  g_state.size.height, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    return ReportStartFailure("The start program's window cannot be created", ::GetLastError());
  }
  ::ShowWindow(window, showCommand);
  ::UpdateWindow(window);
  MSG message;
  // The loop ends on WM_QUIT (0) and also on a GetMessageA error (-1).
  while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageA(&message);
  }
  return 0;
}
