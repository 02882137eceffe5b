#include "file_list_view.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <ctime>
#include <cwchar>

#include "app_messages.h"
#include "change_notification.h"
#include "file_search.h"
#include "file_size_text.h"
#include "resource.h"
#include "resources.h"
#include "wide.h"

namespace cw {

namespace {

constexpr int kColumnWidths[4] = {100, 50, 80, 100};
constexpr int kColumnFormats[4] = {LVCFMT_LEFT, LVCFMT_RIGHT, LVCFMT_LEFT, LVCFMT_LEFT};
// Header item lParam: the sort mark the column carries.
constexpr LPARAM kMarkNone = 0;
constexpr LPARAM kMarkUp = 1;
constexpr LPARAM kMarkDown = 2;

// Asks the list, from another thread, for its row count (wParam
// kRowQueryCount) or the record of row lParam (kRowQueryItem).
constexpr UINT kRowQueryMessage = WM_APP + 0x2F1;
constexpr WPARAM kRowQueryCount = 0;
constexpr WPARAM kRowQueryItem = 1;

// Seconds since 1970 of the last refresh of any list; 0 until the first.
std::int64_t g_lastRefresh = 0;

std::int64_t FileTimeSeconds(const FILETIME& t) {
  return FileTicksToSeconds((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

FileEntryFacts FactsOf(const WIN32_FIND_DATAW& entry) {
  FileEntryFacts facts;
  facts.name = ToU16(entry.cFileName);
  facts.folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The area is FAT32: no file reaches 4 GiB, the high part stays 0.
  facts.size = entry.nFileSizeLow;
  facts.modified = FileTimeSeconds(entry.ftLastWriteTime);
  facts.accessed = FileTimeSeconds(entry.ftLastAccessTime);
  return facts;
}

bool IsDotEntry(const wchar_t* name) { return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0; }

bool PathExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

FileItem* RecordOf(FileItem* item) { return item != nullptr && item->magic == kFileItemMagic ? item : nullptr; }

void SetRowState(HWND list, int index, UINT state, UINT mask) {
  LVITEMW item = {};
  item.stateMask = mask;
  item.state = state;
  ::SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
}

std::wstring FormatLocalTime(const std::tm& local) {
  const std::wstring format = fw::LoadStrOr(IDS_LIST_MODIFIED_FORMAT, L"%b/%d/%Y  %p%I:%M");
  wchar_t text[64] = {};
  if (std::wcsftime(text, 64, format.c_str(), &local) == 0) return {};
  return text;
}

std::wstring FormatModified(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm* local = std::localtime(&t);
  return local == nullptr ? std::wstring() : FormatLocalTime(*local);
}

// What a report-mode list keeps free beside a cell's text.
constexpr int kCellMargin = 14;

// The Modified column's width: its standard one, or as much more as the
// widest date of a year needs in the list's font, so that no date is cut
// short.
int ModifiedColumnWidth(HWND list) {
  int width = kColumnWidths[3];
  for (int month = 0; month < 12; ++month) {
    std::tm sample = {};
    sample.tm_year = 2028 - 1900;
    sample.tm_mon = month;
    sample.tm_mday = 28;
    sample.tm_hour = 20;
    sample.tm_min = 58;
    const std::wstring text = FormatLocalTime(sample);
    const int needed =
        static_cast<int>(::SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text.c_str())));
    width = std::max(width, needed + kCellMargin);
  }
  return width;
}

}  // namespace

std::vector<ContextMenuEntry> ListContextMenuEntries(bool hasSelection, bool clipboardHasFiles, bool searchResult) {
  return {
      {kCmdNewFolder, L"&New Folder", !searchResult},
      {0, nullptr, false},
      {kCmdOpen, L"&Open", hasSelection},
      {kCmdDelete, L"&Delete", hasSelection},
      {kCmdRename, L"&Rename", hasSelection && !searchResult},
      {0, nullptr, false},
      {kCmdCopy, L"&Copy", hasSelection},
      {kCmdPaste, L"&Paste", clipboardHasFiles},
      {0, nullptr, false},
      {kCmdBackup, L"&Backup", hasSelection && !searchResult},
  };
}

std::vector<ContextMenuEntry> TreeContextMenuEntries(bool clipboardHasFiles) {
  return {
      {kCmdDelete, L"&Delete", true},
      {kCmdRename, L"&Rename", true},
      {0, nullptr, false},
      {kCmdCopy, L"&Copy", true},
      {kCmdPaste, L"&Paste", clipboardHasFiles},
  };
}

// Holds the list lock (one permit) for a pass over rows and records.
class FileListView::ListLock {
 public:
  enum Taken { kAlreadyTaken };
  explicit ListLock(HANDLE event) : event_(event) { ::WaitForSingleObject(event_, INFINITE); }
  // Takes over a permit the caller already has.
  ListLock(HANDLE event, Taken) : event_(event) {}
  ~ListLock() { ::SetEvent(event_); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  HANDLE event_;
};

FileListView::FileListView()
    : lock_(::CreateEventW(nullptr, FALSE, TRUE, nullptr)), stopEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

FileListView::~FileListView() {
  StopWatcher();
  if (hwnd_ != nullptr && ::IsWindow(hwnd_)) {
    RevokeDropTarget();
    ::KillTimer(hwnd_, kListRefreshTimer);
    Clear();
    Detach();
  }
}

bool FileListView::Create(HWND parent, int id) {
  // Owner data: the rows stay in rows_, and the control asks for the ones
  // it draws. Filling a list that holds its own rows costs a message and
  // an allocation of the control's per row, most of a browse of a large
  // folder.
  const DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_EDITLABELS | LVS_SHOWSELALWAYS |
                      LVS_SHAREIMAGELISTS | LVS_OWNERDATA;
  hwnd_ = ::CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"", style, 0, 0, 0, 0, parent,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), fw::ResourceModule(), nullptr);
  if (hwnd_ == nullptr) return false;
  parent_ = parent;
  ::SendMessageW(hwnd_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  // The drop highlight is the list's to keep: an owner-data control keeps
  // only the selection and the focus, and asks for the rest.
  ::SendMessageW(hwnd_, LVM_SETCALLBACKMASK, LVIS_DROPHILITED, 0);
  ::SetWindowSubclass(hwnd_, ListProc, SubclassId(), reinterpret_cast<DWORD_PTR>(this));
  ::SetWindowSubclass(parent_, ParentProc, SubclassId(), reinterpret_cast<DWORD_PTR>(this));
  Initialize();
  return true;
}

void FileListView::Detach() {
  if (hwnd_ != nullptr) ::RemoveWindowSubclass(hwnd_, ListProc, SubclassId());
  if (parent_ != nullptr) ::RemoveWindowSubclass(parent_, ParentProc, SubclassId());
  parent_ = nullptr;
}

bool FileListView::Initialize() {
  if (hwnd_ == nullptr) return false;
  SHFILEINFOW info = {};
  const auto images = reinterpret_cast<HIMAGELIST>(
      ::SHGetFileInfoW(L"C:\\", 0, &info, sizeof(info), SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
  bool ok = true;
  if (images == nullptr) {
    lastError_ = L"Cannot retrieve the Handle of SystemImageList!";
    ok = false;
  } else {
    ::SendMessageW(hwnd_, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images));
  }
  const std::vector<std::u16string> titles =
      ColumnTitles(ToU16(fw::LoadStrOr(IDS_LIST_COLUMNS, L"Name&Size&Type&Modified&FileList")));
  for (int i = 0; i < 4; ++i) {
    std::wstring title = ToWide(titles[i]);
    LVCOLUMNW column = {};
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    column.fmt = kColumnFormats[i];
    column.cx = i == 3 ? ModifiedColumnWidth(hwnd_) : kColumnWidths[i];
    column.pszText = title.data();
    column.iSubItem = i;
    ::SendMessageW(hwnd_, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
  }
  // The header draws its titles itself (WM_DRAWITEM to the list), with the
  // sort mark beside the sorted column's title.
  header_ = reinterpret_cast<HWND>(::SendMessageW(hwnd_, LVM_GETHEADER, 0, 0));
  if (header_ != nullptr) {
    for (int i = 0; i < 4; ++i) {
      HDITEMW item = {};
      item.mask = HDI_FORMAT | HDI_LPARAM;
      item.fmt = kColumnFormats[i] | HDF_OWNERDRAW;
      item.lParam = kMarkNone;
      ::SendMessageW(header_, HDM_SETITEMW, i, reinterpret_cast<LPARAM>(&item));
    }
  }
  if (dropTarget_ == nullptr) {
    dropTarget_ = new FileListDropTarget(*this);
    dropTarget_->onImport = [this](const std::vector<std::wstring>& paths, int code, const std::wstring& folder) {
      if (onImport) onImport(paths, code, folder);
    };
    if (!dropTarget_->Register()) {
      dropTarget_->Release();
      dropTarget_ = nullptr;
      fw::MessageBoxText(parent_, L"target.Register Error!", MB_OK | MB_ICONSTOP);
      ok = false;
    }
  }
  return ok;
}

void FileListView::RevokeDropTarget() {
  if (dropTarget_ == nullptr) return;
  dropTarget_->Revoke();
  dropTarget_->Release();
  dropTarget_ = nullptr;
}

DWORD FileListView::DragSelectionOut() { return FileDragSource::Run(SelectedPaths()); }

// ---------------------------------------------------------------------------
// Rows

// The rows are read on the list's own thread, where every pass that changes
// them runs: a caller on another thread (a helper driving the window) asks
// through a message, as it asked the control for its rows before, so that
// it never meets a refresh halfway.
bool FileListView::OnListThread() const { return ::GetWindowThreadProcessId(hwnd_, nullptr) == ::GetCurrentThreadId(); }

int FileListView::rowCount() const {
  if (hwnd_ == nullptr) return 0;
  if (!OnListThread()) return static_cast<int>(::SendMessageW(hwnd_, kRowQueryMessage, kRowQueryCount, 0));
  return static_cast<int>(rows_.size());
}

const FileItem* FileListView::ItemAt(int index) const {
  if (hwnd_ != nullptr && !OnListThread()) {
    return reinterpret_cast<const FileItem*>(::SendMessageW(hwnd_, kRowQueryMessage, kRowQueryItem, index));
  }
  return RowAt(index);
}

const FileItem* FileListView::RowAt(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= rows_.size()) return nullptr;
  return RecordOf(rows_[static_cast<std::size_t>(index)].get());
}

int FileListView::IndexOf(const FileItem* record) const {
  if (record == nullptr) return -1;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].get() == record) return static_cast<int>(i);
  }
  return -1;
}

void FileListView::AddRow(const std::wstring& folder, const WIN32_FIND_DATAW& entry) {
  auto record = std::make_unique<FileItem>();
  FillFileItem(*record, ToU16(folder), FactsOf(entry), searchMode_);
  rows_.push_back(std::move(record));
}

void FileListView::ShowRowCount(bool keepScroll) {
  ::SendMessageW(hwnd_, LVM_SETITEMCOUNT, rows_.size(), keepScroll ? LVSICF_NOSCROLL : 0);
}

FileListView::RowSelection FileListView::SaveSelection() const {
  RowSelection saved;
  for (int i : SelectedIndices()) saved.selected.push_back(rows_[static_cast<std::size_t>(i)].get());
  const int focused = static_cast<int>(::SendMessageW(hwnd_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
  if (focused >= 0 && static_cast<std::size_t>(focused) < rows_.size()) {
    saved.focused = rows_[static_cast<std::size_t>(focused)].get();
  }
  const int anchor = static_cast<int>(::SendMessageW(hwnd_, LVM_GETSELECTIONMARK, 0, 0));
  if (anchor >= 0 && static_cast<std::size_t>(anchor) < rows_.size()) {
    saved.anchor = rows_[static_cast<std::size_t>(anchor)].get();
  }
  return saved;
}

// Puts the saved state back on the rows where its records now stand; a
// record no longer among the rows takes its state with it. The records of
// `selection` must not have been freed and replaced by new ones meanwhile.
void FileListView::RestoreSelection(const RowSelection& selection) {
  if (selection.selected.empty() && selection.focused == nullptr && selection.anchor == nullptr) return;
  std::vector<int> indices;
  int focused = -1;
  int anchor = -1;
  {
    std::vector<std::pair<const FileItem*, int>> at;
    at.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) at.emplace_back(rows_[i].get(), static_cast<int>(i));
    std::sort(at.begin(), at.end());
    const auto find = [&](const FileItem* record) {
      const auto it = std::lower_bound(at.begin(), at.end(), std::make_pair(record, -1));
      return it != at.end() && it->first == record ? it->second : -1;
    };
    for (const FileItem* record : selection.selected) {
      const int index = find(record);
      if (index >= 0) indices.push_back(index);
    }
    focused = find(selection.focused);
    anchor = find(selection.anchor);
  }
  SetRowState(hwnd_, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
  if (indices.size() == rows_.size() && !indices.empty()) {
    SetRowState(hwnd_, -1, LVIS_SELECTED, LVIS_SELECTED);
  } else {
    for (int index : indices) SetRowState(hwnd_, index, LVIS_SELECTED, LVIS_SELECTED);
  }
  if (focused >= 0) SetRowState(hwnd_, focused, LVIS_FOCUSED, LVIS_FOCUSED);
  ::SendMessageW(hwnd_, LVM_SETSELECTIONMARK, 0, anchor);
}

void FileListView::RemoveVanished() {
  const RowSelection selection = SaveSelection();
  std::vector<std::unique_ptr<FileItem>> kept;
  std::vector<std::unique_ptr<FileItem>> gone;
  kept.reserve(rows_.size());
  for (auto& row : rows_) {
    const FileItem* item = RecordOf(row.get());
    (item != nullptr && !PathExists(ToWide(item->path)) ? gone : kept).push_back(std::move(row));
  }
  rows_ = std::move(kept);
  if (gone.empty()) return;
  for (const auto& row : gone) {
    if (row.get() == editRecord_) editRecord_ = nullptr;
    if (row.get() == dropHighlight_) dropHighlight_ = nullptr;
  }
  ShowRowCount(true);
  // The records of `gone` are freed only once the selection is back on
  // the rows, so that none of their addresses is taken by another row.
  RestoreSelection(selection);
  ::InvalidateRect(hwnd_, nullptr, TRUE);
}

void FileListView::Clear() {
  if (hwnd_ == nullptr) return;
  ListLock hold(lock_.get());
  ::SendMessageW(hwnd_, LVM_DELETEALLITEMS, 0, 0);
  rows_.clear();
  editIndex_ = -1;
  editRecord_ = nullptr;
  dropHighlight_ = nullptr;
}

void FileListView::FillFromFolder() {
  WIN32_FIND_DATAW entry;
  fw::UniqueFindHandle find(::FindFirstFileW(ToWide(JoinPath(ToU16(folder_), u"*.*")).c_str(), &entry));
  if (!find) return;
  do {
    if (IsDotEntry(entry.cFileName)) continue;
    const std::u16string path = JoinPath(ToU16(folder_), ToU16(entry.cFileName));
    if (IsRootRecycled(path, (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) continue;
    AddRow(folder_, entry);
  } while (::FindNextFileW(find.get(), &entry));
}

int FileListView::Browse(const std::wstring& folder) {
  if (hwnd_ == nullptr) return -1;
  searchMode_ = false;
  StopWatcher();
  Clear();
  if (!folder.empty()) folder_ = folder;
  {
    ListLock hold(lock_.get());
    FillFromFolder();
    ShowRowCount(false);
  }
  // The new folder comes in the order the user last chose.
  SharedSortState().keepDirectionOnce = true;
  SortByColumn(SharedSortState().column);
  ::InvalidateRect(hwnd_, nullptr, TRUE);
  StartWatcher();
  return 0;
}

int FileListView::Search(const SearchCriteria& criteria) {
  if (hwnd_ == nullptr) return 0;
  StopWatcher();
  searchMode_ = true;
  HCURSOR old = ::SetCursor(::LoadCursorA(nullptr, IDC_WAIT));
  Clear();
  int count = 0;
  {
    ListLock hold(lock_.get());
    // The whole area: the root of the current folder's drive. Before the
    // first browse there is nothing to search.
    const std::wstring root = folder_.size() >= 2 ? folder_.substr(0, 2) + L"\\" : std::wstring();
    if (!root.empty()) {
      count = SearchFiles(root, criteria, [&](const std::wstring& path, const WIN32_FIND_DATAW& entry) {
        const std::size_t slash = path.rfind(L'\\');
        AddRow(slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1), entry);
      });
    }
    ShowRowCount(false);
  }
  ::InvalidateRect(hwnd_, nullptr, TRUE);
  ::SetCursor(old);
  return count;
}

void FileListView::ResolveForDisplay(FileItem& item, UINT mask) {
  if ((mask & LVIF_IMAGE) != 0 && (item.resolved & kFileItemIconResolved) == 0) {
    SHFILEINFOW info = {};
    if (::SHGetFileInfoW(ToWide(item.path).c_str(), 0, &info, sizeof(info), SHGFI_SYSICONINDEX | SHGFI_SMALLICON) !=
        0) {
      item.icon = info.iIcon;
      item.resolved |= kFileItemIconResolved;
    } else {
      lastError_ = L"Error Gettting SystemFileInfo!";
    }
  }
  if ((mask & LVIF_TEXT) != 0 && (item.resolved & kFileItemTypeResolved) == 0) {
    SHFILEINFOW info = {};
    if (::SHGetFileInfoW(ToWide(item.path).c_str(), 0, &info, sizeof(info), SHGFI_TYPENAME) != 0 &&
        info.szTypeName[0] != L'\0') {
      item.type = ToU16(info.szTypeName);
    }
    item.resolved |= kFileItemTypeResolved;
  }
}

// ---------------------------------------------------------------------------
// Sorting

int FileListView::SortMark(int column) const {
  if (header_ == nullptr) return -1;
  HDITEMW item = {};
  item.mask = HDI_LPARAM;
  if (!::SendMessageW(header_, HDM_GETITEMW, column, reinterpret_cast<LPARAM>(&item))) return -1;
  return item.lParam == kMarkUp ? 0 : (item.lParam == kMarkDown ? 1 : -1);
}

void FileListView::SetSortMark(int column, int mark) {
  if (header_ == nullptr) return;
  HDITEMW item = {};
  item.mask = HDI_LPARAM;
  item.lParam = mark < 0 ? kMarkNone : (mark == 0 ? kMarkUp : kMarkDown);
  ::SendMessageW(header_, HDM_SETITEMW, column, reinterpret_cast<LPARAM>(&item));
  ::InvalidateRect(header_, nullptr, TRUE);
}

void FileListView::SortByColumn(int column) {
  if (hwnd_ == nullptr || column < 0 || column > 3) return;
  SortState& state = SharedSortState();
  const int marked = SortMark(column);
  if (marked < 0) {
    for (int i = 0; i < 4; ++i) SetSortMark(i, -1);
  }
  const bool hasRows = rowCount() > 0;
  const bool descending = ApplySortClick(state, column, marked, hasRows);
  if (!hasRows) {
    SetSortMark(column, -1);
    return;
  }
  SetSortMark(column, descending ? 1 : 0);
  ListLock hold(lock_.get());
  const RowSelection selection = SaveSelection();
  // Stable, so that rows equal under the column keep their order between
  // clicks. A record without the magic is not ours: it stays where it is
  // relative to its equals.
  std::stable_sort(rows_.begin(), rows_.end(), [&](const auto& a, const auto& b) {
    const FileItem* x = RecordOf(a.get());
    const FileItem* y = RecordOf(b.get());
    return x != nullptr && y != nullptr && CompareFileItems(*x, *y, column, descending) < 0;
  });
  RestoreSelection(selection);
  ::InvalidateRect(hwnd_, nullptr, TRUE);
}

void FileListView::DrawHeaderItem(const DRAWITEMSTRUCT& draw) {
  const int column = static_cast<int>(draw.itemID);
  wchar_t text[128] = {};
  HDITEMW item = {};
  item.mask = HDI_TEXT | HDI_FORMAT | HDI_LPARAM;
  item.pszText = text;
  item.cchTextMax = 128;
  if (!::SendMessageW(header_, HDM_GETITEMW, column, reinterpret_cast<LPARAM>(&item))) return;
  HDC dc = draw.hDC;
  RECT rc = draw.rcItem;
  const int height = rc.bottom - rc.top;
  const int markHeight = height * 4 / 10;
  const int markWidth = markHeight;
  const bool marked = item.lParam != kMarkNone;
  RECT textRect = {rc.left + 6, rc.top, rc.right - 6 - (marked ? markWidth + 8 : 0), rc.bottom};
  UINT align = DT_LEFT;
  if ((item.fmt & HDF_JUSTIFYMASK) == HDF_RIGHT) align = DT_RIGHT;
  if ((item.fmt & HDF_JUSTIFYMASK) == HDF_CENTER) align = DT_CENTER;
  const int oldMode = ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, ::GetSysColor(COLOR_BTNTEXT));
  ::DrawTextW(dc, text, -1, &textRect, align | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
  if (marked) {
    // The triangle right of the title: up for ascending, down for
    // descending; a highlight stroke, then a shadow stroke offset two
    // pixels left and one up.
    RECT measured = textRect;
    ::DrawTextW(dc, text, -1, &measured, DT_SINGLELINE | DT_NOPREFIX | DT_CALCRECT);
    int left = align == DT_LEFT ? measured.right + 8 : textRect.right + 8;
    if (left + markWidth > rc.right - 2) left = rc.right - 2 - markWidth;
    const int top = rc.top + (height - markHeight) / 2;
    const bool down = item.lParam == kMarkDown;
    auto stroke = [&](int dx, int dy, int colour) {
      fw::UniqueGdiObject pen(::CreatePen(PS_SOLID, 1, ::GetSysColor(colour)));
      HGDIOBJ old = ::SelectObject(dc, pen.get());
      POINT pts[4];
      if (down) {
        pts[0] = {left + dx, top + dy};
        pts[1] = {left + markWidth + dx, top + dy};
        pts[2] = {left + markWidth / 2 + dx, top + markHeight + dy};
      } else {
        pts[0] = {left + dx, top + markHeight + dy};
        pts[1] = {left + markWidth + dx, top + markHeight + dy};
        pts[2] = {left + markWidth / 2 + dx, top + dy};
      }
      pts[3] = pts[0];
      ::Polyline(dc, pts, 4);
      ::SelectObject(dc, old);
    };
    stroke(0, 0, COLOR_3DHILIGHT);
    stroke(-2, -1, COLOR_3DSHADOW);
  }
  ::SetBkMode(dc, oldMode);
}

// ---------------------------------------------------------------------------
// Watching and refreshing

DWORD WINAPI FileListView::WatchThread(void* param) {
  auto* self = static_cast<FileListView*>(param);
  const HANDLE waits[2] = {self->stopEvent_.get(), self->change_.get()};
  for (;;) {
    const DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0 + 1) break;
    ::PostMessageW(self->hwnd_, WM_FOLDER_CHANGED, 0, 0);
    if (!::FindNextChangeNotification(waits[1])) break;
  }
  return 0;
}

void FileListView::StartWatcher() {
  StopWatcher();
  if (hwnd_ == nullptr || folder_.empty() || !stopEvent_) return;
  // Armed here rather than in the thread, so that a change made once
  // StartWatcher has returned is never missed.
  change_.reset(::FindFirstChangeNotificationW(
      folder_.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE));
  if (!change_) return;
  ::ResetEvent(stopEvent_.get());
  watcher_.reset(::CreateThread(nullptr, 0, WatchThread, this, 0, nullptr));
  if (!watcher_) change_.reset();
}

void FileListView::StopWatcher() {
  if (!watcher_) return;
  ::SetEvent(stopEvent_.get());
  ::WaitForSingleObject(watcher_.get(), INFINITE);
  watcher_.reset();
  change_.reset();
}

void FileListView::OnFolderChanged() {
  if (searchMode_) return;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t elapsed = g_lastRefresh == 0 ? 0 : now - g_lastRefresh;
  if (RefreshAtOnce(elapsed)) {
    Refresh();
    return;
  }
  if (!refreshPending_) {
    refreshPending_ = true;
    ::SetTimer(hwnd_, kListRefreshTimer, kListRefreshDelayMs, nullptr);
  }
}

void FileListView::OnRefreshTimer() {
  ::KillTimer(hwnd_, kListRefreshTimer);
  // The held-back refresh happens here: handing the notification back to
  // OnFolderChanged would hold it back again whenever the time since the
  // last refresh is still a multiple of a minute (always, before the
  // first refresh), and the change would never show.
  if (refreshPending_ && !searchMode_) Refresh();
}

void FileListView::Refresh() {
  // The list is held by a pass of this same thread (a rename whose shell
  // call runs a message loop): waiting would never end, so the refresh is
  // held back for the timer instead.
  if (::WaitForSingleObject(lock_.get(), 0) != WAIT_OBJECT_0) {
    refreshPending_ = true;
    ::SetTimer(hwnd_, kListRefreshTimer, kListRefreshDelayMs, nullptr);
    return;
  }
  ListLock hold(lock_.get(), ListLock::kAlreadyTaken);
  refreshPending_ = false;
  g_lastRefresh = static_cast<std::int64_t>(std::time(nullptr));
  ++refreshes_;
  RemoveVanished();
  WIN32_FIND_DATAW entry;
  fw::UniqueFindHandle find(::FindFirstFileW(ToWide(JoinPath(ToU16(folder_), u"*.*")).c_str(), &entry));
  if (!find) return;
  // The rows there were before this pass, ordered by path for the lookup
  // of each entry; new rows go to the end, unsorted, as they come.
  std::vector<FileItem*> known;
  known.reserve(rows_.size());
  for (const auto& row : rows_) {
    if (FileItem* item = RecordOf(row.get())) known.push_back(item);
  }
  const auto byPath = [](const FileItem* a, const FileItem* b) { return CompareNoCase(a->path, b->path) < 0; };
  std::sort(known.begin(), known.end(), byPath);
  const std::size_t before = rows_.size();
  FileItem probe;
  do {
    if (IsDotEntry(entry.cFileName)) continue;
    probe.path = JoinPath(ToU16(folder_), ToU16(entry.cFileName));
    if (IsRootRecycled(probe.path, (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) continue;
    const auto it = std::lower_bound(known.begin(), known.end(), &probe, byPath);
    if (it == known.end() || CompareNoCase((*it)->path, probe.path) != 0) {
      AddRow(folder_, entry);
      continue;
    }
    FileItem* item = *it;
    const FileEntryFacts facts = FactsOf(entry);
    if (RowNeedsRewrite(*item, facts.size, facts.modified)) {
      FillFileItem(*item, ToU16(folder_), facts, searchMode_);
      const int index = IndexOf(item);
      ::SendMessageW(hwnd_, LVM_REDRAWITEMS, index, index);
    }
  } while (::FindNextFileW(find.get(), &entry));
  if (rows_.size() != before) ShowRowCount(true);
}

void FileListView::RemoveVanishedRows() {
  ListLock hold(lock_.get());
  RemoveVanished();
}

// ---------------------------------------------------------------------------
// Selection and commands

std::vector<int> FileListView::SelectedIndices() const {
  std::vector<int> rows;
  if (hwnd_ == nullptr) return rows;
  int i = -1;
  while ((i = static_cast<int>(::SendMessageW(hwnd_, LVM_GETNEXTITEM, i, LVNI_SELECTED))) >= 0) rows.push_back(i);
  return rows;
}

std::vector<std::wstring> FileListView::SelectedPaths() const {
  std::vector<std::wstring> paths;
  for (int i : SelectedIndices()) {
    if (const FileItem* item = ItemAt(i)) paths.push_back(ToWide(item->path));
  }
  return paths;
}

std::vector<std::wstring> FileListView::ExistingSelectedPaths() const {
  std::vector<std::wstring> paths;
  const std::vector<int> rows = SelectedIndices();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const FileItem* item = ItemAt(*it);
    if (item != nullptr && PathExists(ToWide(item->path))) paths.push_back(ToWide(item->path));
  }
  return paths;
}

void FileListView::OpenSelection() {
  const std::vector<int> rows = SelectedIndices();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const FileItem* item = ItemAt(*it);
    if (item == nullptr || item->isFolder()) continue;
    const std::wstring path = ToWide(item->path);
    const OpenResult result = OpenFile(path, log);
    const UINT message = OpenFailureMessage(result);
    if (message != 0) {
      fw::MessageBoxText(hwnd_, fw::FormatStr(fw::LoadStr(message).c_str(), path.c_str()),
                         MB_OK | MB_ICONSTOP | MB_TOPMOST);
    }
  }
}

void FileListView::DeleteSelection() {
  const std::vector<std::wstring> paths = ExistingSelectedPaths();
  if (paths.empty()) return;
  RunFileOperation(parent_ != nullptr ? parent_ : hwnd_, kFileOpDelete, paths, std::wstring(), true, log);
  // In browse mode the watcher brings the rows up to date; search results
  // have no watcher.
  if (searchMode_) RemoveVanishedRows();
}

void FileListView::RenameSelection() {
  for (int i : SelectedIndices()) ::SendMessageW(hwnd_, LVM_EDITLABELW, i, 0);
}

void FileListView::SelectAll() {
  LVITEMW item = {};
  item.stateMask = LVIS_SELECTED;
  item.state = LVIS_SELECTED;
  ::SendMessageW(hwnd_, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&item));
}

std::wstring FileListView::NewFolder() {
  if (hwnd_ == nullptr || searchMode_ || folder_.empty()) return {};
  if (folder_.size() > 3 && !PathExists(folder_)) return {};
  const std::wstring path =
      ToWide(NewFolderPath(ToU16(folder_), [](const std::u16string& p) { return PathExists(ToWide(p)); }));
  if (path.empty() || !::CreateDirectoryW(path.c_str(), nullptr)) return {};
  ::Sleep(kNewFolderSettleMs);
  WIN32_FIND_DATAW entry;
  fw::UniqueFindHandle find(::FindFirstFileW(path.c_str(), &entry));
  if (!find) return path;
  int index = -1;
  {
    ListLock hold(lock_.get());
    AddRow(folder_, entry);
    index = rowCount() - 1;
    ShowRowCount(true);
  }
  ::SetFocus(hwnd_);
  ::SendMessageW(hwnd_, LVM_ENSUREVISIBLE, index, FALSE);
  ::SendMessageW(hwnd_, LVM_EDITLABELW, index, 0);
  return path;
}

void FileListView::OnBeginLabelEdit(int index) {
  editIndex_ = index;
  editRecord_ = ItemAt(index);
}

bool FileListView::OnEndLabelEdit(int index, const wchar_t* text) {
  // The control names the row by the index it had when editing began; the
  // rows may have been sorted or removed since, so the record taken then
  // is the one renamed, wherever it stands now (none: its file is gone).
  if (index == editIndex_) {
    index = IndexOf(editRecord_);
    editIndex_ = -1;
    editRecord_ = nullptr;
  }
  if (text == nullptr || *text == L'\0') return false;
  auto* item = const_cast<FileItem*>(ItemAt(index));
  if (item == nullptr) return false;
  // The new name stays in the folder that holds the row (the current folder
  // while browsing).
  const std::u16string old = item->path;
  const std::size_t slash = old.rfind(u'\\');
  const std::u16string folder = slash == std::u16string::npos ? ToU16(folder_) : old.substr(0, slash + 1);
  const std::u16string renamed = JoinPath(folder, ToU16(text));
  ListLock hold(lock_.get());
  RunFileOperation(parent_ != nullptr ? parent_ : hwnd_, kFileOpRename, {ToWide(old)}, ToWide(renamed), true, log);
  // A rename the shell refused leaves the file under its old name, and the
  // new name may be another file's: the row keeps its file. (A rename that
  // changes only the case keeps the old path in existence.)
  if (PathExists(ToWide(old)) && CompareNoCase(old, renamed) != 0) return false;
  WIN32_FIND_DATAW entry;
  fw::UniqueFindHandle find(::FindFirstFileW(ToWide(renamed).c_str(), &entry));
  if (find) {
    FillFileItem(*item, folder, FactsOf(entry), searchMode_);
    // Where the row stands now: the shell's dialogs may have let the rows
    // be re-sorted meanwhile.
    const int now = IndexOf(item);
    ::SendMessageW(hwnd_, LVM_REDRAWITEMS, now, now);
  }
  return false;  // the text comes from the record, not from the edit
}

void FileListView::OnDoubleClick(int index) {
  const FileItem* item = ItemAt(index);
  if (item == nullptr) return;
  if (item->isFolder()) {
    if (onFolderOpened) onFolderOpened(ToWide(item->path));
    return;
  }
  OpenSelection();
}

void FileListView::ShowContextMenu(POINT screen) {
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  const bool selection = !SelectedIndices().empty();
  for (const ContextMenuEntry& entry : ListContextMenuEntries(selection, ClipboardHasDropList(), searchMode_)) {
    if (entry.command == 0) {
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      ::AppendMenuW(menu, MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED), entry.command, entry.text);
    }
  }
  if (screen.x == -1 && screen.y == -1) {
    RECT rc = {};
    ::GetWindowRect(hwnd_, &rc);
    screen = {rc.left + 8, rc.top + 8};
  }
  const UINT command = static_cast<UINT>(
      ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, screen.x, screen.y, 0, hwnd_, nullptr));
  ::DestroyMenu(menu);
  switch (command) {
    case kCmdNewFolder:
      NewFolder();
      break;
    case kCmdOpen:
      OpenSelection();
      break;
    case kCmdDelete:
      DeleteSelection();
      break;
    case kCmdRename:
      RenameSelection();
      break;
    case kCmdCopy:
      if (onCopy) onCopy(false);
      break;
    case kCmdPaste:
      if (onPaste) onPaste();
      break;
    case kCmdBackup:
      if (onBackup) onBackup();
      break;
    default:
      break;
  }
}

bool FileListView::OnKeyDown(WPARAM key) {
  const bool control = (::GetKeyState(VK_CONTROL) & 0x8000) != 0;
  if (key == VK_DELETE) {
    DeleteSelection();
    return true;
  }
  if (!control) return false;
  switch (key) {
    case 'A':
      SelectAll();
      return true;
    case 'C':
      if (onCopy) onCopy(false);
      return true;
    case 'V':
      if (onPaste) onPaste();
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Messages

int FileListView::FindRow(const NMLVFINDITEMW& find) const {
  const LVFINDINFOW& what = find.lvfi;
  if ((what.flags & (LVFI_STRING | LVFI_PARTIAL)) == 0 || what.psz == nullptr) return -1;
  static const std::u16string kNone;
  const std::u16string text = ToU16(what.psz);
  return FindRowByText(
      rowCount(),
      [this](int row) -> const std::u16string& {
        const FileItem* item = RowAt(row);
        return item != nullptr ? item->shownName : kNone;
      },
      text, find.iStart, (what.flags & LVFI_PARTIAL) != 0, (what.flags & LVFI_WRAP) != 0);
}

void FileListView::SetDropHighlight(int index) {
  const int old = IndexOf(dropHighlight_);
  dropHighlight_ = ItemAt(index);
  if (old >= 0) ::SendMessageW(hwnd_, LVM_REDRAWITEMS, old, old);
  if (dropHighlight_ != nullptr) ::SendMessageW(hwnd_, LVM_REDRAWITEMS, index, index);
}

bool FileListView::OnNotify(const NMHDR* header, LRESULT& result) {
  switch (header->code) {
    case LVN_GETDISPINFOW: {
      auto* info = reinterpret_cast<NMLVDISPINFOW*>(const_cast<NMHDR*>(header));
      FileItem* item = const_cast<FileItem*>(RowAt(info->item.iItem));
      if ((info->item.mask & LVIF_STATE) != 0) {
        info->item.state &= ~static_cast<UINT>(LVIS_DROPHILITED);
        if (item != nullptr && item == dropHighlight_) info->item.state |= LVIS_DROPHILITED;
      }
      if (item == nullptr) {
        // Not one of ours: nothing is shown.
        if ((info->item.mask & LVIF_TEXT) != 0 && info->item.cchTextMax > 0) info->item.pszText[0] = L'\0';
        result = 0;
        return true;
      }
      ResolveForDisplay(*item, info->item.iSubItem == 2 ? (info->item.mask & (LVIF_IMAGE | LVIF_TEXT))
                                                        : (info->item.mask & LVIF_IMAGE));
      if ((info->item.mask & LVIF_IMAGE) != 0) {
        info->item.iImage = (item->resolved & kFileItemIconResolved) != 0 ? item->icon : -1;
      }
      if ((info->item.mask & LVIF_TEXT) != 0 && info->item.cchTextMax > 0) {
        std::u16string text;
        switch (info->item.iSubItem) {
          case 0:
            text = item->shownName;
            break;
          case 1:
            if (!item->isFolder()) text = FormatFileSize(item->size);
            break;
          case 2:
            text = item->type;
            break;
          case 3:
            text = ToU16(FormatModified(item->modified));
            break;
          default:
            break;
        }
        const std::wstring wide = ToWide(text);
        lstrcpynW(info->item.pszText, wide.c_str(), info->item.cchTextMax);
      }
      result = 0;
      return true;
    }
    case LVN_COLUMNCLICK:
      SortByColumn(reinterpret_cast<const NMLISTVIEW*>(header)->iSubItem);
      result = 0;
      return true;
    case LVN_BEGINLABELEDITW:
      OnBeginLabelEdit(reinterpret_cast<const NMLVDISPINFOW*>(header)->item.iItem);
      result = FALSE;
      return true;
    case LVN_ODFINDITEMW:
      // Type-ahead, and find requests sent to the list.
      result = FindRow(*reinterpret_cast<const NMLVFINDITEMW*>(header));
      return true;
    case LVN_ENDLABELEDITW: {
      const auto* info = reinterpret_cast<const NMLVDISPINFOW*>(header);
      result = OnEndLabelEdit(info->item.iItem, info->item.pszText) ? TRUE : FALSE;
      return true;
    }
    case LVN_DELETEALLITEMS:
      // The records are freed by the list itself: no notice per row.
      result = TRUE;
      return true;
    case NM_DBLCLK:
      OnDoubleClick(reinterpret_cast<const NMITEMACTIVATE*>(header)->iItem);
      result = 0;
      return true;
    case LVN_BEGINDRAG:
      DragSelectionOut();
      result = 0;
      return true;
    default:
      return false;
  }
}

LRESULT CALLBACK FileListView::ListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                        DWORD_PTR self) {
  auto* list = reinterpret_cast<FileListView*>(self);
  switch (message) {
    case WM_FOLDER_CHANGED:
      list->OnFolderChanged();
      return 0;
    case kRowQueryMessage:
      if (wParam == kRowQueryCount) return list->rowCount();
      return reinterpret_cast<LRESULT>(list->ItemAt(static_cast<int>(lParam)));
    case WM_TIMER:
      if (wParam == kListRefreshTimer) {
        list->OnRefreshTimer();
        return 0;
      }
      break;
    case WM_DRAWITEM: {
      const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      if (draw->hwndItem == list->header_) {
        list->DrawHeaderItem(*draw);
        return TRUE;
      }
      break;
    }
    case WM_CONTEXTMENU:
      list->ShowContextMenu({static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
      return 0;
    case WM_KEYDOWN:
      if (list->OnKeyDown(wParam)) return 0;
      break;
    case WM_DESTROY:
      // Destroying the list stops its watcher and frees every record; the
      // drop target goes while the window is still there.
      list->RevokeDropTarget();
      list->StopWatcher();
      ::KillTimer(hwnd, kListRefreshTimer);
      list->Clear();
      list->Detach();
      list->hwnd_ = nullptr;
      list->header_ = nullptr;
      return ::DefSubclassProc(hwnd, message, wParam, lParam);
    default:
      break;
  }
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK FileListView::ParentProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                          DWORD_PTR self) {
  auto* list = reinterpret_cast<FileListView*>(self);
  if (message == WM_NOTIFY) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    LRESULT result = 0;
    if (header->hwndFrom == list->hwnd_ && list->OnNotify(header, result)) return result;
  }
  return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

}  // namespace cw
