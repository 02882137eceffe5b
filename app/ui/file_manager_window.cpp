#include "file_manager_window.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shlobj.h>
#include <windowsx.h>

#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include "activity_log.h"
#include "app_state.h"
#include "backup_dialog.h"
#include "backup_rules.h"
#include "debug_output.h"
#include "drag_drop.h"
#include "drive_table.h"
#include "file_manager_layout.h"
#include "file_operations.h"
#include "find_file_dialog.h"
#include "log_record.h"
#include "record_store.h"
#include "resource.h"
#include "resources.h"
#include "settings_options.h"
#include "settings_window.h"
#include "subclassed_control.h"
#include "wide.h"

namespace cw {
namespace {

// The process-wide splitter place: a new window opens with the place the
// user left it at.
int g_splitter = kSplitterStart;

// One picture button: its bitmaps, its left edge (counted from the client
// area's right edge for the title-bar buttons) and its tooltip.
struct ButtonSpec {
  int id;
  UINT normal, hot, pressed;
  int left;
  bool fromRight;
  UINT tipId;
  const wchar_t* tip;
};

constexpr ButtonSpec kButtons[] = {
    {IDC_FM_IMPORT, IDB_IMPORT_NORMAL, IDB_IMPORT_HOT, IDB_IMPORT_PRESSED, 180, false, IDS_TIP_IMPORT, L"Import file"},
    {IDC_FM_EXPORT, IDB_EXPORT_NORMAL, IDB_EXPORT_HOT, IDB_EXPORT_PRESSED, 225, false, IDS_TIP_EXPORT, L"Export file"},
    {IDC_FM_VIEW, IDB_VIEW_NORMAL, IDB_VIEW_HOT, IDB_VIEW_PRESSED, 270, false, IDS_TIP_VIEW, L"View"},
    {IDC_FM_BACKUP, IDB_BACKUP_NORMAL, IDB_BACKUP_HOT, IDB_BACKUP_PRESSED, 315, false, IDS_TIP_BACKUP, L"Backup All"},
    {IDC_FM_SETTINGS, IDB_SETTINGS_NORMAL, IDB_SETTINGS_HOT, IDB_SETTINGS_PRESSED, 360, false, IDS_SETTINGS_TITLE,
     L"Settings"},
    {IDC_FM_FIND, IDB_FIND_NORMAL, IDB_FIND_HOT, IDB_FIND_PRESSED, 405, false, IDS_TIP_SEARCH, L"Search"},
    {IDC_FM_LOCK, IDB_LOCK_NORMAL, IDB_LOCK_HOT, IDB_LOCK_PRESSED, 88, true, IDS_TIP_LOCK, L"Lock"},
    {IDC_FM_MINIMIZE, IDB_MINIMIZE_NORMAL, IDB_MINIMIZE_HOT, IDB_MINIMIZE_PRESSED, 71, true, IDS_TIP_MINIMIZE,
     L"Minimize"},
    {IDC_FM_MAXIMIZE, IDB_MAXIMIZE_NORMAL, IDB_MAXIMIZE_HOT, IDB_MAXIMIZE_PRESSED, 54, true, IDS_TIP_MAXIMIZE,
     L"Maximize"},
    {IDC_FM_RESTORE, IDB_RESTORE_NORMAL, IDB_RESTORE_HOT, IDB_RESTORE_PRESSED, 54, true, IDS_TIP_RESTORE,
     L"Restore Down"},
    {IDC_FM_CLOSE, IDB_CLOSE_NORMAL, IDB_CLOSE_HOT, IDB_CLOSE_PRESSED, 37, true, IDS_CLOSE, L"Close"},
};
static_assert(sizeof kButtons / sizeof kButtons[0] == 11);

// The skin's bands (bitmaps 141, 142, 143).
struct Bands {
  // Top band: its first 152 columns at the left, its last 55 at the right,
  // columns 152 to 480 stretched between; 52 rows.
  static constexpr int kTopLeft = 152;
  static constexpr int kTopRight = 55;
  static constexpr int kTopMiddle = 328;
  static constexpr int kTopRows = 52;
  // Bottom band: 15 x 17 corners; its middle from column 15, row 3, 14 rows.
  static constexpr int kCorner = 15;
  static constexpr int kBottomRows = 17;
  static constexpr int kBottomMiddleRow = 3;
  static constexpr int kBottomMiddleRows = 14;
  // Sides: 14 columns (left from column 0, right from column 19), 36 rows,
  // stretched from below the top band to above the bottom band. Columns 14
  // to 18 between them fill the rest of the background.
  static constexpr int kSide = 14;
  static constexpr int kRightSideColumn = 19;
  static constexpr int kSideRows = 36;
  static constexpr int kFillColumn = 14;
  static constexpr int kFillColumns = 5;
};

// The client area's size.
SIZE ClientSize(HWND hwnd) {
  RECT rc = {};
  ::GetClientRect(hwnd, &rc);
  return {rc.right - rc.left, rc.bottom - rc.top};
}

void Place(HWND control, const PaneRect& r) {
  ::SetWindowPos(control, nullptr, r.left, r.top, r.width, r.height, SWP_NOZORDER | SWP_NOACTIVATE);
}

bool AutoLockOn() { return (Record().record.lock_options() & 0x01) != 0; }

fw::UniqueGdiObject LoadBitmapResource(UINT id) {
  return fw::UniqueGdiObject(::LoadImageW(fw::ResourceModule(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0,
                                          LR_DEFAULTCOLOR));
}

// The buffer the open-file dialog returns its names in: 20480 characters,
// or as much less (in steps of 4096) as can be had, or 4096 at last.
constexpr DWORD kImportNamesChars = 20480;
constexpr DWORD kImportNamesStep = 4096;

std::unique_ptr<wchar_t[]> ImportNamesBuffer(DWORD* chars) {
  for (DWORD n = kImportNamesChars; n > 0; n = n > kImportNamesStep ? n - kImportNamesStep : 0) {
    std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[n]());
    if (buffer) {
      *chars = n;
      return buffer;
    }
    ::Sleep(0);
  }
  *chars = kImportNamesStep;
  return std::unique_ptr<wchar_t[]>(new wchar_t[kImportNamesStep]());
}

// The system's open-file dialog for the files to import, starting in the
// desktop folder; shortcuts are imported as themselves. The chosen paths,
// none when the user cancelled.
std::vector<std::wstring> ChooseImportFiles(HWND owner) {
  std::wstring filter = fw::LoadStrOr(IDS_IMPORT_FILTER, L"All Files  (*.*)|*.*||");
  for (wchar_t& c : filter) {
    if (c == L'|') c = L'\0';
  }
  filter.push_back(L'\0');
  wchar_t desktop[MAX_PATH] = {};
  const bool haveDesktop = ::SHGetSpecialFolderPathW(owner, desktop, CSIDL_DESKTOPDIRECTORY, FALSE) != FALSE;

  DWORD chars = 0;
  std::unique_ptr<wchar_t[]> names = ImportNamesBuffer(&chars);
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof(dialog);
  dialog.hwndOwner = owner;
  dialog.lpstrFilter = filter.c_str();
  dialog.lpstrFile = names.get();
  dialog.nMaxFile = chars;
  dialog.lpstrInitialDir = haveDesktop ? desktop : nullptr;
  dialog.Flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY |
                 OFN_NODEREFERENCELINKS;
  std::vector<std::wstring> paths;
  if (!::GetOpenFileNameW(&dialog)) {
    const DWORD error = ::CommDlgExtendedError();
    if (error != 0) Report(L"FileManagerWindow: the open-file dialog failed (%lu)\n", error);
    return paths;
  }
  // One file: its full path. Several: the folder, then each name, each
  // ended by a zero, the list by a second one.
  const wchar_t* first = names.get();
  const wchar_t* next = first + std::wcslen(first) + 1;
  if (*next == L'\0') {
    paths.emplace_back(first);
    return paths;
  }
  std::wstring folder = first;
  if (!folder.empty() && folder.back() != L'\\') folder.push_back(L'\\');
  for (; *next != L'\0'; next += std::wcslen(next) + 1) paths.push_back(folder + next);
  return paths;
}

// The shell's folder browser for the folder to export to; empty when the
// user cancelled.
std::wstring ChooseExportFolder(HWND owner) {
  return ChooseFolderWithShell(owner,
                               fw::LoadStrOr(IDS_EXPORT_FOLDER_TITLE, L"Select the location to export the file(s) to "));
}

// The Desktop folder followed by BackUp_<today>.exe; just the name when the
// Desktop cannot be had.
std::wstring ProposedBackupPath(HWND owner) {
  const std::time_t now = std::time(nullptr);
  std::tm local = {};
  if (const std::tm* parts = std::localtime(&now)) local = *parts;
  const std::wstring name = ToWide(BackupArchiveName(local));
  wchar_t desktop[MAX_PATH] = {};
  if (!::SHGetSpecialFolderPathW(owner, desktop, CSIDL_DESKTOPDIRECTORY, FALSE)) return name;
  std::wstring path = desktop;
  if (!path.empty() && path.back() != L'\\') path.push_back(L'\\');
  return path + name;
}

// The system's save dialog for a backup archive, starting with `proposal`:
// default extension "exe", overwrite prompt, the self-extracting filter.
// The chosen path, empty when the user cancelled.
std::wstring ChooseBackupFile(HWND owner, const std::wstring& proposal) {
  std::wstring filter = fw::FormatStr(fw::LoadStrOr(IDS_BACKUP_FILTER_FORMAT, L"Cordwain %s").c_str(),
                                      fw::LoadStrOr(IDS_BACKUP_FILTER, L"self decoding file  (*.exe)|*.exe||").c_str());
  for (wchar_t& c : filter) {
    if (c == L'|') c = L'\0';
  }
  filter.push_back(L'\0');
  const std::size_t slash = proposal.find_last_of(L'\\');
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : proposal.substr(0, slash);
  const std::wstring name = slash == std::wstring::npos ? proposal : proposal.substr(slash + 1);
  wchar_t path[MAX_PATH] = {};
  name.copy(path, MAX_PATH - 1);
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof(dialog);
  dialog.hwndOwner = owner;
  dialog.lpstrFilter = filter.c_str();
  dialog.lpstrFile = path;
  dialog.nMaxFile = MAX_PATH;
  dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  dialog.lpstrDefExt = L"exe";
  dialog.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
  if (!::GetSaveFileNameW(&dialog)) {
    const DWORD error = ::CommDlgExtendedError();
    if (error != 0) Report(L"FileManagerWindow: the save dialog failed (%lu)\n", error);
    return std::wstring();
  }
  return path;
}

bool PathExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace
CW_BEGIN_MESSAGE_MAP(FileManagerWindow, fw::Dialog)
  CW_ON_MESSAGE(WM_ERASEBKGND, OnEraseBackground)
  CW_ON_MESSAGE(WM_SIZE, OnSize)
  CW_ON_MESSAGE(WM_GETMINMAXINFO, OnGetMinMaxInfo)
  CW_ON_MESSAGE(WM_LBUTTONDOWN, OnLeftButtonDown)
  CW_ON_MESSAGE(WM_RBUTTONDOWN, OnRightButtonDown)
  CW_ON_MESSAGE(WM_MOUSEMOVE, OnMouseMove)
  CW_ON_MESSAGE(WM_LBUTTONUP, OnLeftButtonUp)
  CW_ON_MESSAGE(WM_CAPTURECHANGED, OnCaptureChanged)
  CW_ON_MESSAGE(WM_CLOSE, OnCloseMessage)
  CW_ON_MESSAGE(WM_FOLDER_CHANGED, OnFolderChanged)
  CW_ON_TIMER(kAutoLockTimer, OnAutoLockTick)
  CW_ON_TIMER(kVolumeLabelTimer, OnLabelTimer)
CW_END_MESSAGE_MAP()

FileManagerWindow::FileManagerWindow(HWND owner, FileManagerServices services)
    : fw::Dialog(IDD_FILE_MANAGER, owner), services_(std::move(services)) {}

FileManagerWindow::~FileManagerWindow() = default;

int FileManagerWindow::splitter() { return g_splitter; }

bool FileManagerWindow::OnInitDialog() {
  HICON big = static_cast<HICON>(::LoadImageW(fw::ResourceModule(), MAKEINTRESOURCEW(IDI_CORDWAIN), IMAGE_ICON,
                                              ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
  HICON small = static_cast<HICON>(::LoadImageW(fw::ResourceModule(), MAKEINTRESOURCEW(IDI_CORDWAIN), IMAGE_ICON,
                                                ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
  ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));

  top_ = LoadBitmapResource(IDB_FM_TOP);
  sides_ = LoadBitmapResource(IDB_FM_SIDES);
  bottom_ = LoadBitmapResource(IDB_FM_BOTTOM);
  splitCursor_ = ::LoadCursorW(fw::ResourceModule(), MAKEINTRESOURCEW(IDCUR_SPLIT));
  SetUpButtons();
  AddTooltips();

  list_.Create(hwnd_, IDC_FM_LIST);
  // A folder row opened in the list is selected in the tree (which browses
  // it), once the list's own double-click handling has ended.
  list_.onFolderOpened = [this](const std::wstring& path) {
    pendingFolder_ = path;
    ::PostMessageW(hwnd_, kSelectFolderMessage, 0, 0);
  };
  // The Backup command is carried out once the menu that gave it is gone.
  list_.onBackup = [this] { ::PostMessageW(hwnd_, kBackupSelectionMessage, 0, 0); };
  // Copy and Cut put the selected rows on the clipboard; what is pasted or
  // dropped goes through the import's checks.
  list_.onCopy = [this](bool) { CopyToClipboard(hwnd_, list_.SelectedPaths()); };
  list_.onPaste = [this] {
    PasteFromClipboard(hwnd_, list_.currentFolder(),
                       [this](const std::vector<std::wstring>& paths, int code, const std::wstring& folder) {
                         ImportInto(folder, paths, code);
                       });
  };
  const ImportHandler import = [this](const std::vector<std::wstring>& paths, int code, const std::wstring& folder) {
    ImportInto(folder, paths, code);
  };
  list_.onImport = import;
  tree_.onImport = import;
  if (tree_.Create(hwnd_, IDC_FM_TREE) && !tree_.Initialize()) {
    Report(L"FileManagerWindow: %ws\n", tree_.lastError().c_str());
  }
  const AreaShown area = services_.area ? services_.area() : AreaShown{};
  if (!area.drive.empty()) {
    // Selecting the root browses it and starts the drive watcher; a root
    // that cannot be read is selected all the same.
    HTREEITEM root = tree_.ShowArea(area.drive, area.displayName, services_.areaEntry ? services_.areaEntry() : nullptr);
    if (!tree_.SelectPath(tree_.rootPath()) && root != nullptr) {
      ::SendMessageW(tree_.hwnd(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(root));
    }
  }
  ApplyLabel();

  Layout();
  ShowItem(IDC_FM_RESTORE, false);
  SetText(App().instanceName);
  ResetIdle();
  ::SetWindowLongW(hwnd_, GWL_STYLE,
                   ::GetWindowLongW(hwnd_, GWL_STYLE) | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_SYSMENU);
  const int x = (::GetSystemMetrics(SM_CXSCREEN) - kFileManagerMinWidth) / 2;
  const int y = (::GetSystemMetrics(SM_CYSCREEN) - kFileManagerMinHeight) / 2;
  ::SetWindowPos(hwnd_, nullptr, x, y, kFileManagerMinWidth, kFileManagerMinHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return true;
}

void FileManagerWindow::SetUpButtons() {
  for (std::size_t i = 0; i < std::size(kButtons); ++i) {
    const ButtonSpec& b = kButtons[i];
    if (!buttons_[i].AttachItem(hwnd_, b.id) || !buttons_[i].SetImages(b.normal, b.hot, b.pressed)) {
      Report(L"FileManagerWindow: picture button %d has no pictures\n", b.id);
    }
    if (b.id == IDC_FM_FIND) findImages_ = {b.normal, b.hot, b.pressed};
  }
}

void FileManagerWindow::AddTooltips() {
  tooltip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, fw::ResourceModule(),
                               nullptr);
  if (tooltip_ == nullptr) return;
  for (const ButtonSpec& b : kButtons) {
    std::wstring text = fw::LoadStrOr(b.tipId, b.tip);
    TOOLINFOW tool = {};
    tool.cbSize = sizeof(tool);
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = hwnd_;
    tool.uId = reinterpret_cast<UINT_PTR>(Item(b.id));
    tool.lpszText = text.data();
    ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

void FileManagerWindow::Layout() {
  const SIZE client = ClientSize(hwnd_);
  for (const ButtonSpec& b : kButtons) {
    const int left = b.fromRight ? TitleButtonLeft(client.cx, b.left) : b.left;
    const int top = b.fromRight ? kTitleButtonTop : kToolButtonTop;
    ::SetWindowPos(Item(b.id), nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  const FileManagerLayout layout = ComputeFileManagerLayout(client.cx, client.cy, g_splitter);
  if (tree_.hwnd() != nullptr) Place(tree_.hwnd(), layout.tree);
  if (list_.hwnd() != nullptr) Place(list_.hwnd(), layout.list);
}

bool FileManagerWindow::InSplitter(POINT p) const {
  const SIZE client = ClientSize(hwnd_);
  const PaneRect bar = ComputeFileManagerLayout(client.cx, client.cy, g_splitter).splitter;
  return p.x >= bar.left && p.x < bar.left + bar.width && p.y >= bar.top && p.y < bar.top + bar.height;
}

// ---------------------------------------------------------------------------
// Painting

LRESULT FileManagerWindow::OnEraseBackground(WPARAM wParam, LPARAM) {
  HDC dc = reinterpret_cast<HDC>(wParam);
  PaintBuffered(hwnd_, dc, [this](HDC target, SIZE size) { PaintBackground(target, size.cx, size.cy); });
  return 1;
}

void FileManagerWindow::PaintBackground(HDC dc, int w, int h) {
  RECT all = {0, 0, w, h};
  ::FillRect(dc, &all, ::GetSysColorBrush(COLOR_BTNFACE));
  if (::IsIconic(hwnd_)) {
    HICON icon = reinterpret_cast<HICON>(::SendMessageW(hwnd_, WM_GETICON, ICON_BIG, 0));
    if (icon != nullptr) {
      ::DrawIcon(dc, (w - ::GetSystemMetrics(SM_CXICON) + 1) / 2, (h - ::GetSystemMetrics(SM_CYICON) + 1) / 2, icon);
    }
    return;
  }
  fw::UniqueMemoryDc source(::CreateCompatibleDC(dc));
  if (!source || !top_ || !sides_ || !bottom_) return;
  using B = Bands;
  ::SetStretchBltMode(dc, COLORONCOLOR);
  BITMAP bm = {};
  const int sideRows = h - B::kTopRows - B::kBottomRows;

  HGDIOBJ old = ::SelectObject(source.get(), sides_.get());
  // The background between the side bands reaches down to the bottom
  // band's middle, which begins 3 rows below its corners' tops.
  const int fillRows = h - B::kTopRows - B::kBottomMiddleRows;
  if (fillRows > 0) {
    ::StretchBlt(dc, B::kSide, B::kTopRows, w - 2 * B::kSide, fillRows, source.get(), B::kFillColumn, 0,
                 B::kFillColumns, B::kSideRows, SRCCOPY);
  }
  if (sideRows > 0) {
    ::StretchBlt(dc, 0, B::kTopRows, B::kSide, sideRows, source.get(), 0, 0, B::kSide, B::kSideRows, SRCCOPY);
    ::StretchBlt(dc, w - B::kSide, B::kTopRows, B::kSide, sideRows, source.get(), B::kRightSideColumn, 0, B::kSide,
                 B::kSideRows, SRCCOPY);
  }

  ::SelectObject(source.get(), top_.get());
  ::GetObjectW(top_.get(), sizeof(bm), &bm);
  ::BitBlt(dc, 0, 0, B::kTopLeft, B::kTopRows, source.get(), 0, 0, SRCCOPY);
  ::StretchBlt(dc, B::kTopLeft, 0, w - B::kTopLeft - B::kTopRight, B::kTopRows, source.get(), B::kTopLeft, 0,
               B::kTopMiddle, B::kTopRows, SRCCOPY);
  ::BitBlt(dc, w - B::kTopRight, 0, B::kTopRight, B::kTopRows, source.get(), bm.bmWidth - B::kTopRight, 0, SRCCOPY);

  ::SelectObject(source.get(), bottom_.get());
  ::GetObjectW(bottom_.get(), sizeof(bm), &bm);
  ::BitBlt(dc, 0, h - B::kBottomRows, B::kCorner, B::kBottomRows, source.get(), 0, 0, SRCCOPY);
  ::StretchBlt(dc, B::kCorner, h - B::kBottomMiddleRows, w - 2 * B::kCorner, B::kBottomMiddleRows, source.get(),
               B::kCorner, B::kBottomMiddleRow, bm.bmWidth - 2 * B::kCorner, B::kBottomMiddleRows, SRCCOPY);
  ::BitBlt(dc, w - B::kCorner, h - B::kBottomRows, B::kCorner, B::kBottomRows, source.get(), bm.bmWidth - B::kCorner,
           0, SRCCOPY);
  ::SelectObject(source.get(), old);
}

// ---------------------------------------------------------------------------
// Size, place, mouse

LRESULT FileManagerWindow::OnSize(WPARAM wParam, LPARAM) {
  if (wParam == SIZE_MINIMIZED) return 0;
  const bool maximized = wParam == SIZE_MAXIMIZED;
  ShowItem(IDC_FM_MAXIMIZE, !maximized);
  ShowItem(IDC_FM_RESTORE, maximized);
  Layout();
  ::InvalidateRect(hwnd_, nullptr, TRUE);
  ResetIdle();
  return 0;
}

LRESULT FileManagerWindow::OnGetMinMaxInfo(WPARAM, LPARAM lParam) {
  auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
  info->ptMinTrackSize = {kFileManagerMinWidth, kFileManagerMinHeight};
  info->ptMaxTrackSize = {::GetSystemMetrics(SM_CXSCREEN) + 2 * ::GetSystemMetrics(SM_CXFRAME),
                          ::GetSystemMetrics(SM_CYSCREEN) + ::GetSystemMetrics(SM_CYCAPTION) +
                              2 * ::GetSystemMetrics(SM_CYFRAME)};
  return 0;
}

LRESULT FileManagerWindow::OnLeftButtonDown(WPARAM, LPARAM lParam) {
  ResetIdle();
  const POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  if (InSplitter(p)) {
    draggingSplitter_ = true;
    dragFromX_ = p.x;
    dragFromSplitter_ = g_splitter;
  } else {
    draggingWindow_ = true;
  }
  ::SetCapture(hwnd_);
  return 0;
}

LRESULT FileManagerWindow::OnRightButtonDown(WPARAM, LPARAM) {
  ResetIdle();
  return 0;
}

LRESULT FileManagerWindow::OnMouseMove(WPARAM wParam, LPARAM lParam) {
  if ((wParam & MK_LBUTTON) == 0) return 0;
  if (draggingSplitter_) {
    const int moved = SplitterAfterDrag(dragFromSplitter_, GET_X_LPARAM(lParam) - dragFromX_, g_splitter,
                                        ClientSize(hwnd_).cx);
    if (moved != g_splitter) {
      g_splitter = moved;
      Layout();
      ::InvalidateRect(hwnd_, nullptr, TRUE);
    }
  } else if (draggingWindow_) {
    // The system moves the window as if its caption were dragged, until the
    // button is released.
    draggingWindow_ = false;
    ::ReleaseCapture();
    POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ::ClientToScreen(hwnd_, &p);
    ::SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, p.y));
  }
  return 0;
}

LRESULT FileManagerWindow::OnLeftButtonUp(WPARAM, LPARAM) {
  const bool held = draggingSplitter_ || draggingWindow_;
  draggingSplitter_ = false;
  draggingWindow_ = false;
  if (held) ::ReleaseCapture();
  return 0;
}

LRESULT FileManagerWindow::OnCaptureChanged(WPARAM, LPARAM) {
  draggingSplitter_ = false;
  draggingWindow_ = false;
  return 0;
}

// Messages whose default handling must still run after a look at them.
bool FileManagerWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (message) {
    case WM_SETCURSOR:
      if (reinterpret_cast<HWND>(wParam) == hwnd_ && LOWORD(lParam) == HTCLIENT) {
        POINT p = {};
        ::GetCursorPos(&p);
        ::ScreenToClient(hwnd_, &p);
        ::SetCursor(InSplitter(p) && splitCursor_ != nullptr ? splitCursor_ : ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)));
        result = TRUE;
        return true;
      }
      return false;
    case WM_SYSCOMMAND:
      switch (wParam & 0xFFF0) {
        case SC_MOVE: {
          // The cursor is put on the band, where the move begins.
          ::SetForegroundWindow(hwnd_);
          RECT rc = {};
          ::GetWindowRect(hwnd_, &rc);
          ::SetCursorPos(rc.left + 60, rc.top + 23);
          return false;
        }
        case SC_KEYMENU:
          result = 0;
          return true;
        case SC_CLOSE:
          OnClose();
          result = 0;
          return true;
        default:
          return false;
      }
    case kSelectFolderMessage:
      if (!pendingFolder_.empty()) SelectFolder(std::exchange(pendingFolder_, std::wstring()));
      result = 0;
      return true;
    case kBackupSelectionMessage:
      OnBackupSelection();
      if (IsAlive()) ResetIdle();
      result = 0;
      return true;
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE) ResetIdle();
      return false;
    case WM_PARENTNOTIFY:
      switch (LOWORD(wParam)) {
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
          ResetIdle();
          break;
        default:
          break;
      }
      return false;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header->idFrom != IDC_FM_TREE) return false;
      switch (header->code) {
        case TVN_SELCHANGINGW:
          LeaveSearchResults();
          ResetIdle();
          break;
        case TVN_SELCHANGEDW:
          ResetIdle();
          OnTreeSelected(reinterpret_cast<const NMTREEVIEWW*>(lParam)->itemNew.hItem);
          break;
        case TVN_ITEMEXPANDINGW:
        case TVN_BEGINLABELEDITW:
        case TVN_KEYDOWN:
        case NM_CLICK:
        case NM_DBLCLK:
          ResetIdle();
          break;
        case NM_RCLICK: {
          LeaveSearchResults();
          ResetIdle();
          POINT screen = {};
          ::GetCursorPos(&screen);
          ShowTreeMenu(screen);
          result = TRUE;
          return true;
        }
        default:
          break;
      }
      return tree_.OnNotify(header, &result);
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Commands

bool FileManagerWindow::OnCommand(UINT id, UINT code, HWND control) {
  if (code != BN_CLICKED) return false;
  if (control != nullptr && control == tree_.hwnd()) {
    OnTreeCommand(id);
    if (IsAlive()) ResetIdle();
    return true;
  }
  switch (id) {
    case IDC_FM_LOCK:
      // The countdown is the lock's business here: an auto lock that could
      // not take the drive away sets it to its retry.
      OnLock();
      return true;
    case IDC_FM_CLOSE:
      OnClose();
      return true;
    case IDC_FM_MINIMIZE:
      OnMinimize();
      break;
    case IDC_FM_MAXIMIZE:
      OnMaximize();
      break;
    case IDC_FM_RESTORE:
      OnRestore();
      break;
    case IDC_FM_SETTINGS:
      OnSettings();
      break;
    case IDC_FM_IMPORT:
      OnImport();
      break;
    case IDC_FM_EXPORT:
      OnExport();
      break;
    case IDC_FM_VIEW:
      OnView();
      break;
    case IDC_FM_FIND:
      OnFind();
      break;
    case IDC_FM_BACKUP:
      OnBackupAll();
      break;
    default:
      return false;
  }
  if (IsAlive()) ResetIdle();
  return true;
}

// Import: the files chosen in the open-file dialog into the list's folder.
// Search results are no folder to import into.
void FileManagerWindow::OnImport() {
  if (list_.searchMode()) {
    Message(IDS_IMPORT_IN_RESULTS, MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  const std::vector<std::wstring> files =
      services_.chooseImportFiles ? services_.chooseImportFiles(hwnd_) : ChooseImportFiles(hwnd_);
  if (!files.empty()) ImportIntoFolder(files, 0, -1);
}

int FileManagerWindow::ImportIntoFolder(const std::vector<std::wstring>& sources, int code, int targetRow) {
  const FileItem* row = targetRow != -1 ? list_.ItemAt(targetRow) : nullptr;
  return ImportInto(row != nullptr && row->isFolder() ? ToWide(row->path) : list_.currentFolder(), sources, code);
}

int FileManagerWindow::ImportIntoTreeFolder(const std::vector<std::wstring>& sources, int code) {
  const HTREEITEM selected = tree_.Selected();
  return ImportInto(selected != nullptr ? tree_.PathOf(selected) : std::wstring(), sources, code);
}

int FileManagerWindow::ImportInto(const std::wstring& target, const std::vector<std::wstring>& sources, int code) {
  if (sources.empty() || target.empty()) return -1;
  code = ImportCode(code, Record().record.options());
  const bool sameDrive = SameDrive(ToU16(target), ToU16(sources.front()));
  const bool sameDriveMove = sameDrive && code == kFileOpMove;

  // Nothing is copied unless all of it fits the area and no file is over
  // the FAT32 limit.
  const AreaShown area = services_.area ? services_.area() : AreaShown{};
  const bool mounted = !area.drive.empty();
  std::uint64_t available = 0;
  if (mounted && !sameDriveMove) {
    if (services_.freeSpace) {
      available = services_.freeSpace(area.drive.substr(0, 2)).value_or(0);
    } else if (FreeSpace(area.drive, &available) < 0) {
      available = 0;
    }
  }
  const ImportAdmission admission = CheckImportSize(sources, available, sameDriveMove, mounted);
  if (admission != ImportAdmission::kOk) {
    Message(ImportRefusalMessage(admission), MB_OK | MB_ICONINFORMATION);
    return -1;
  }
  return RunFileOperation(hwnd_, code, sources, target, sameDrive, list_.log);
}

// The tree's menu: only for a folder's icon or label, never for the root.
void FileManagerWindow::ShowTreeMenu(POINT screen) {
  TVHITTESTINFO hit = {};
  hit.pt = screen;
  ::ScreenToClient(tree_.hwnd(), &hit.pt);
  HTREEITEM item = reinterpret_cast<HTREEITEM>(
      ::SendMessageW(tree_.hwnd(), TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
  if (item == nullptr || item == tree_.root() || (hit.flags & (TVHT_ONITEMICON | TVHT_ONITEMLABEL)) == 0) return;
  ::SendMessageW(tree_.hwnd(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  for (const ContextMenuEntry& entry : TreeContextMenuEntries(ClipboardHasDropList())) {
    if (entry.command == 0) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      ::AppendMenuW(menu, MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED), entry.command, entry.text);
    }
  }
  const UINT command = static_cast<UINT>(
      ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, screen.x, screen.y, 0, hwnd_, nullptr));
  ::DestroyMenu(menu);
  if (command != 0) OnTreeCommand(command);
}

// The tree's commands on its selected folder; Copy and Cut put its path on
// the clipboard, Paste brings the clipboard's files into it.
void FileManagerWindow::OnTreeCommand(UINT command) {
  HTREEITEM selected = tree_.Selected();
  if (selected == nullptr) return;
  const std::wstring folder = tree_.PathOf(selected);
  switch (command) {
    case kCmdDelete:
      tree_.Delete();
      break;
    case kCmdRename:
      tree_.Rename();
      break;
    case kCmdCut:
    case kCmdCopy:
      CopyToClipboard(hwnd_, {folder});
      break;
    case kCmdPaste:
      PasteFromClipboard(hwnd_, folder,
                         [this](const std::vector<std::wstring>& paths, int code, const std::wstring& target) {
                           ImportInto(target, paths, code);
                         });
      break;
    default:
      break;
  }
}

// Export: every selected row that is still there, last to first, copied
// into the folder the user picks.
void FileManagerWindow::OnExport() {
  const std::vector<std::wstring> selected = list_.SelectedPaths();
  if (selected.empty()) {
    Message(IDS_EXPORT_NOTHING_SELECTED, MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  const std::wstring folder =
      services_.chooseExportFolder ? services_.chooseExportFolder(hwnd_) : ChooseExportFolder(hwnd_);
  if (folder.empty()) return;
  const std::vector<std::wstring> sources = SourcesLastToFirst(selected, PathExists);
  if (!sources.empty()) RunFileOperation(hwnd_, kFileOpCopy, sources, folder, true, list_.log);
  // Search results have no watcher to drop rows whose files went away.
  if (list_.searchMode()) list_.RemoveVanishedRows();
}

// View: the selected files opened with their programs; a failure is told
// on top of other windows.
void FileManagerWindow::OnView() { list_.OpenSelection(); }

// Find: with results shown, back to the folder; otherwise the search the
// user asks for, whose results stay until Find is pressed again. A search
// that finds nothing says so and shows the folder again.
void FileManagerWindow::OnFind() {
  if (searchResults_) {
    searchResults_ = false;
    BrowseList(list_.currentFolder());
  } else {
    const std::optional<SearchCriteria> criteria =
        services_.chooseSearch ? services_.chooseSearch(hwnd_) : ShowFindFileDialog(hwnd_);
    if (criteria) {
      if (list_.Search(*criteria) > 0) {
        searchResults_ = true;
      } else {
        Message(IDS_FIND_NOTHING_FOUND, MB_OK | MB_ICONSTOP);
        BrowseList(list_.currentFolder());
      }
    }
  }
  ShowFindImages();
}

// Backup of the selected rows into a self-extracting archive the user
// names, through the engine library, which asks for the archive's password
// and tells its own outcome. Search results are refused like Import.
void FileManagerWindow::OnBackupSelection() {
  if (list_.searchMode()) {
    Message(IDS_IMPORT_IN_RESULTS, MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  const std::vector<std::wstring> selected = list_.SelectedPaths();
  if (selected.empty()) {
    Message(IDS_EXPORT_NOTHING_SELECTED, MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  // No auto lock may take the drive away while the engine reads it; the
  // request's end starts the countdown again.
  StopTimer(kAutoLockTimer);
  timerRunning_ = false;
  const std::wstring proposal = ProposedBackupPath(hwnd_);
  const std::wstring archive =
      services_.chooseBackupFile ? services_.chooseBackupFile(hwnd_, proposal) : ChooseBackupFile(hwnd_, proposal);
  if (archive.empty()) return;
  const std::vector<std::wstring> sources = SourcesLastToFirst(selected, PathExists);
  const int result = CompressWithEngine(App().workFolder, sources, archive);
  const std::wstring line = fw::FormatStr(fw::LoadStrOr(IDS_LOG_BACKUP, L"Backup \"%s\".").c_str(), archive.c_str());
  if (list_.log) {
    list_.log(line, kLogCodeAction);
  } else {
    LogText(line, kLogCodeAction);
  }
  if (result == kLibraryMissing || result == kExportMissing) Message(IDS_BACKUP_FAILED, MB_OK | MB_ICONSTOP);
}

// "Backup All": the Backup/Restore dialog, refused on search results like
// Import. A restore may have changed anything: the tree and the list are
// read again at the current folder once the dialog is closed.
void FileManagerWindow::OnBackupAll() {
  if (list_.searchMode()) {
    Message(IDS_IMPORT_IN_RESULTS, MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  if (!services_.showBackupDialog) return;
  StopTimer(kAutoLockTimer);
  timerRunning_ = false;
  services_.showBackupDialog(hwnd_);
  if (!IsAlive()) return;
  const AreaShown area = services_.area ? services_.area() : AreaShown{};
  if (!area.drive.empty()) tree_.RefreshDrive(area.drive[0]);
  BrowseList(list_.currentFolder());
}

// A tree selection or right click ends the window's result view; the
// Find button comes up again.
void FileManagerWindow::LeaveSearchResults() {
  if (!searchResults_) return;
  searchResults_ = false;
  ShowFindImages();
}

// The Find button stays down (all three pictures pressed) while results
// are shown; the buttons are repainted.
void FileManagerWindow::ShowFindImages() {
  findImages_ = searchResults_ ? ButtonImages{IDB_FIND_PRESSED, IDB_FIND_PRESSED, IDB_FIND_PRESSED}
                               : ButtonImages{IDB_FIND_NORMAL, IDB_FIND_HOT, IDB_FIND_PRESSED};
  for (std::size_t i = 0; i < std::size(kButtons); ++i) {
    if (kButtons[i].id == IDC_FM_FIND &&
        !buttons_[i].SetImages(findImages_.normal, findImages_.hot, findImages_.pressed)) {
      Report(L"FileManagerWindow: the Find button has no pictures\n");
    }
    if (HWND button = Item(kButtons[i].id)) ::InvalidateRect(button, nullptr, TRUE);
  }
}

void FileManagerWindow::OnMinimize() { ::ShowWindow(hwnd_, SW_MINIMIZE); }
void FileManagerWindow::OnMaximize() { ::ShowWindow(hwnd_, SW_MAXIMIZE); }
void FileManagerWindow::OnRestore() { ::ShowWindow(hwnd_, SW_RESTORE); }

void FileManagerWindow::OnSettings() {
  if (!services_.showSettings) return;
  // The countdown waits while the settings window is up: a lock would take
  // the window away from under it. The command's end starts it again.
  StopTimer(kAutoLockTimer);
  timerRunning_ = false;
  if (services_.showSettings(hwnd_) == kSettingsReallocate) Reallocate();
}

// Reallocating needs the area locked and the password asked again: the
// window locks as by the Lock button (asking about open files; No keeps the
// area open and nothing is reallocated), then the login window takes over.
void FileManagerWindow::Reallocate() {
  if (locking_) return;
  if (services_.keepLabel) services_.keepLabel();
  if (!LockArea(true, false)) return;
  HideAndShowLogin(true);
  if (services_.reallocate) services_.reallocate();
}

LRESULT FileManagerWindow::OnCloseMessage(WPARAM, LPARAM) {
  OnClose();
  return 0;
}

void FileManagerWindow::Log(UINT textId, int code) {
  if (services_.log) services_.log(textId, code);
}

void FileManagerWindow::WatchDrive() {
  if (services_.watchDrive && !watchedPath_.empty()) services_.watchDrive(watchedPath_);
}

// Both watchers, the drive's and the list's folder watcher, stop before
// every browse, lock and close.
void FileManagerWindow::StopWatch() {
  if (services_.stopDriveWatch) services_.stopDriveWatch();
  list_.StopWatcher();
}

// The list shows `folder`; its browse ends search-result mode, reads the
// folder and starts its folder watcher again.
void FileManagerWindow::BrowseList(const std::wstring& folder) {
  browsed_ = folder;
  list_.Browse(folder);
}

// A folder selected in the tree: the watchers stop, the list shows the
// folder and the drive watcher starts again on the folder's drive. Our one
// area is opened by the login window before this window exists, so no root
// here can still be waiting for its password.
void FileManagerWindow::OnTreeSelected(HTREEITEM item) {
  if (item == nullptr) return;
  StopWatch();
  const std::wstring path = tree_.PathOf(item);
  if (path.size() < 2) return;
  BrowseList(path);
  watchedPath_ = path.substr(0, 2);
  WatchDrive();
}

bool FileManagerWindow::SelectFolder(const std::wstring& path) { return tree_.SelectPath(path); }

bool FileManagerWindow::LockArea(bool askUser, bool closing) {
  // No tick counts, and no other Lock or Close starts, while the question
  // is up or the drive goes.
  StopTimer(kAutoLockTimer);
  timerRunning_ = false;
  locking_ = true;
  const bool result = TakeAreaAway(askUser, closing);
  locking_ = false;
  return result;
}

bool FileManagerWindow::TakeAreaAway(bool askUser, bool closing) {
  StopWatch();
  const int inUse = services_.areaInUse ? services_.areaInUse() : 0;
  if (inUse == kVolumeFilesOpen &&
      (!askUser ||
       Message(closing ? IDS_CLOSE_FILES_OPEN : IDS_LOCK_FILES_OPEN, MB_YESNO | MB_ICONEXCLAMATION) != IDYES)) {
    WatchDrive();
    list_.StartWatcher();
    ResetIdle();
    return false;
  }
  int result = services_.unmountArea ? services_.unmountArea() : 0;
  if (result != 0 && services_.unmountArea) result = services_.unmountArea();
  if (result == 0) return true;
  Report(L"FileManagerWindow: the area's drive could not be taken away (%d)\n", result);
  // The program's end takes the drive away once more (and its watchdog
  // after it); a lock that leaves the drive in place is no lock.
  if (closing) return true;
  // The user who asked for the lock is told; an auto lock tries again later.
  if (askUser) {
    fw::ShowRefusal(hwnd_, fw::FormatStr(L"Cordwain could not lock its drive (error %d). Close the programs that "
                                         L"use it and try again.",
                                         result));
  }
  WatchDrive();
  list_.StartWatcher();
  ResetIdle();
  return false;
}

void FileManagerWindow::OnLock() {
  if (locking_) return;
  const bool askUser = !AutoLockOn() || countdown_ > 0;
  if (services_.keepLabel) services_.keepLabel();
  const bool locked = LockArea(askUser, false);
  if (!locked) {
    if (askUser) return;
    countdown_ = kAutoLockRetryTicks;
  }
  HideAndShowLogin(locked);
}

void FileManagerWindow::HideAndShowLogin(bool destroy) {
  if (::IsWindowVisible(hwnd_)) fw::PlaySoundResource(kLockSound);
  Log(IDS_LOG_CLOSE, kLogCodeSession);
  ::ShowWindow(hwnd_, SW_HIDE);
  if (services_.showLogin) services_.showLogin();
  if (destroy) EndDialog(IDOK);
}

bool FileManagerWindow::CloseForExit() {
  if (closed_) return true;
  if (locking_) return false;
  if (services_.keepLabel) services_.keepLabel();
  if (!LockArea(true, true)) return false;
  closed_ = true;
  ::ShowWindow(hwnd_, SW_HIDE);
  Log(IDS_LOG_CLOSE, kLogCodeSession);
  return true;
}

void FileManagerWindow::OnClose() {
  if (!CloseForExit()) return;
  if (services_.endProgram) {
    services_.endProgram();
  } else {
    EndDialog(IDOK);
  }
}

// ---------------------------------------------------------------------------
// Auto lock, label, drive changes

void FileManagerWindow::ResetIdle() {
  StopTimer(kAutoLockTimer);
  timerRunning_ = false;
  const std::uint8_t lock = Record().record.lock_options();
  if (AutoLockOn()) timerRunning_ = StartTimer(kAutoLockTimer, kAutoLockTickMs);
  countdown_ = AutoLockMinutes(lock) * kAutoLockTicksPerMinute;
}

void FileManagerWindow::OnAutoLockTick() {
  if (!AutoLockOn() || locking_) return;
  if (countdown_ > 0) --countdown_;
  if (countdown_ == 0) ::PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(IDC_FM_LOCK, BN_CLICKED), 0);
}

void FileManagerWindow::ApplyLabel() {
  if (!services_.applyLabel) return;
  if (!services_.applyLabel()) {
    StartTimer(kVolumeLabelTimer, kVolumeLabelRetryMs);
    return;
  }
  StopTimer(kVolumeLabelTimer);
  if (!tree_.rootPath().empty()) ::SHChangeNotify(SHCNE_ALLEVENTS, SHCNF_PATHW, tree_.rootPath().c_str(), nullptr);
}

void FileManagerWindow::OnLabelTimer() { ApplyLabel(); }

LRESULT FileManagerWindow::OnFolderChanged(WPARAM wParam, LPARAM) {
  // A change that arrives while the last one is handled (the shell's
  // question is up) is dropped: the handling looks at the whole drive.
  if (handlingDriveChange_) return 0;
  handlingDriveChange_ = true;
  tree_.RefreshDrive(static_cast<wchar_t>(wParam));
  if (services_.onDriveChanged) services_.onDriveChanged(static_cast<wchar_t>(wParam));
  handlingDriveChange_ = false;
  return 0;
}

void FileManagerWindow::OnDestroy() {
  StopTimer(kAutoLockTimer);
  StopTimer(kVolumeLabelTimer);
  timerRunning_ = false;
  StopWatch();
  if (services_.unmountArea) services_.unmountArea();
}

}  // namespace cw
