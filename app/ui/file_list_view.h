// The file list of the file-manager window: a list-view control in report
// mode beside the folder tree, showing the files and folders of one folder
// of the security area (or, in search-result mode, the files a search found
// anywhere in it). The control holds no rows of its own (an owner-data
// list): the FileItem records live in the list's vector in display order,
// the control knows only their count and asks for the texts and icons of
// the rows it draws; icons and type names come from the shell when a row
// is first drawn. The control keeps which rows are selected and focused;
// whenever the records are re-sorted or removed, the list moves that state
// along so that the same files stay selected. A watcher thread follows
// changes to the shown folder and the list refreshes itself at most once a
// second. The list takes the notifications it needs from its parent
// window by subclassing it, so the parent has nothing to forward.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "change_notification.h"
#include "drag_drop.h"
#include "file_list_rules.h"
#include "file_operations.h"
#include "handles.h"
#include "search_criteria.h"

namespace cw {

// The timer that holds back a refresh that came too soon after the last.
constexpr UINT_PTR kListRefreshTimer = 1234;
constexpr UINT kListRefreshDelayMs = 1000;
// The pause between making a new folder and showing its row.
constexpr DWORD kNewFolderSettleMs = 200;

// Commands of the shared context menu of the list and the tree.
enum FileListCommand : UINT {
  kCmdNewFolder = 40001,
  kCmdOpen,
  kCmdDelete,
  kCmdRename,
  kCmdCut,
  kCmdCopy,
  kCmdPaste,
  kCmdBackup,
};

// The menu's entries and which of them are on: with `hasSelection` false
// Open, Delete, Rename, Cut, Copy and Backup are off; Paste is on only with
// a file list on the clipboard; in search results New Folder, Rename, Cut
// and Backup are off too. The Cut entry is never shown.
struct ContextMenuEntry {
  UINT command;  // 0 for a separator
  const wchar_t* text;
  bool enabled;
};
std::vector<ContextMenuEntry> ListContextMenuEntries(bool hasSelection, bool clipboardHasFiles, bool searchResult);
// The tree's menu, the same reduced to Delete, Rename, a separator, Copy
// and Paste; Paste is on only with a file list on the clipboard.
std::vector<ContextMenuEntry> TreeContextMenuEntries(bool clipboardHasFiles);

class FileListView {
 public:
  FileListView();
  ~FileListView();
  FileListView(const FileListView&) = delete;
  FileListView& operator=(const FileListView&) = delete;

  // Creates the list-view control as child `id` of `parent` (report mode,
  // editable labels, selection always shown, shared image lists), with a
  // client edge, and initialises it (Initialize). False when the control
  // cannot be made.
  bool Create(HWND parent, int id);
  HWND hwnd() const { return hwnd_; }

  // Attaches the shell's system image list of small icons, registers the
  // list as a drop target, creates the four columns and the sort header.
  // False (with lastError() set) when the image list cannot be had, and
  // after "target.Register Error!" was shown when the registration failed;
  // the columns are made regardless.
  bool Initialize();

  // Shows `folder` (empty: the current folder again): ends search-result
  // mode, stops the watcher, fills the rows, sorts them as last chosen and
  // watches the folder. 0, or -1 when the list has no window.
  int Browse(const std::wstring& folder);
  // Fills the list with the files below the current folder's drive that
  // meet `criteria` (search-result mode, no watcher); the number found.
  int Search(const SearchCriteria& criteria);
  // Leaves search-result mode without refilling (the next Browse does).
  void ClearSearchMode() { searchMode_ = false; }
  bool searchMode() const { return searchMode_; }
  const std::wstring& currentFolder() const { return folder_; }

  // Removes every row and frees its record.
  void Clear();
  void StartWatcher();
  void StopWatcher();
  bool watching() const { return static_cast<bool>(watcher_); }

  // The paths of the selected rows, in display order.
  std::vector<std::wstring> SelectedPaths() const;
  // The record of row `index`, or nullptr when there is none or the record
  // does not carry the magic.
  const FileItem* ItemAt(int index) const;
  int rowCount() const;

  // Removes the rows whose files are gone and frees their records (search
  // results, which have no watcher, after an operation on the selection).
  void RemoveVanishedRows();

  // Commands.
  void OpenSelection();
  void DeleteSelection();
  void RenameSelection();
  // Makes the next free "Cordwain" folder in the current folder and begins
  // editing its name; its path, or empty when nothing was made.
  std::wstring NewFolder();
  void SelectAll();
  // Shows the shared context menu at `screen` and carries out the choice.
  void ShowContextMenu(POINT screen);
  // Sorts as a click on column `column`'s header does.
  void SortByColumn(int column);

  // The direction the header's mark shows on `column`: -1 none, 0 up
  // (ascending), 1 down (descending).
  int SortMark(int column) const;

  // Shows row `index` as the target of a drop (-1: none).
  void SetDropHighlight(int index);

  // Refreshes done after change notifications since the list was made.
  int refreshCount() const { return refreshes_; }
  // Last lookup failure of the shell ("Error Gettting SystemFileInfo!"), kept only.
  const std::wstring& lastError() const { return lastError_; }

  // A folder row was opened (double-click): the window selects it in the tree.
  std::function<void(const std::wstring& path)> onFolderOpened;
  // The Backup entry, Copy / Cut / Paste: the window's and clipboard's business.
  std::function<void()> onBackup;
  std::function<void(bool cut)> onCopy;
  std::function<void()> onPaste;
  // Files dropped on the list: into a folder row's folder, or the current
  // folder; the window's import checks and copies or moves them.
  ImportHandler onImport;
  // The list's drop target, nullptr when it is not registered.
  IDropTarget* dropTarget() const { return dropTarget_; }
  // Runs the drag of the selected rows out of the list (the list's
  // begin-drag notification); the effect the receiver performed.
  DWORD DragSelectionOut();
  // Activity-log writer for the file operations (the program's log when empty).
  LogWriter log;

 private:
  class ListLock;
  // Which records are selected, focused and the selection's anchor, kept
  // across a change of the rows' order or number.
  struct RowSelection {
    std::vector<const FileItem*> selected;
    const FileItem* focused = nullptr;
    const FileItem* anchor = nullptr;
  };

  // Appends a record; the control learns the new count from ShowRowCount.
  void AddRow(const std::wstring& folder, const WIN32_FIND_DATAW& entry);
  // Tells the control how many rows there are; `keepScroll` leaves the view
  // where it is (a refresh) instead of going back to the top.
  void ShowRowCount(bool keepScroll);
  // Removes the records whose files are gone, keeping the selection on the
  // remaining files. Under the list lock.
  void RemoveVanished();
  int IndexOf(const FileItem* record) const;
  bool OnListThread() const;
  // ItemAt for the list's own thread.
  const FileItem* RowAt(int index) const;
  RowSelection SaveSelection() const;
  void RestoreSelection(const RowSelection& selection);
  int FindRow(const NMLVFINDITEMW& find) const;
  void FillFromFolder();
  void Refresh();
  void OnFolderChanged();
  void OnRefreshTimer();
  void ResolveForDisplay(FileItem& item, UINT mask);
  bool OnNotify(const NMHDR* header, LRESULT& result);
  void OnBeginLabelEdit(int index);
  bool OnEndLabelEdit(int index, const wchar_t* text);
  bool OnKeyDown(WPARAM key);
  void OnDoubleClick(int index);
  void DrawHeaderItem(const DRAWITEMSTRUCT& draw);
  void SetSortMark(int column, int mark);
  void Detach();
  void RevokeDropTarget();
  // Each list subclasses its parent under its own id: two lists in one
  // window must not replace each other's hook.
  UINT_PTR SubclassId() const { return reinterpret_cast<UINT_PTR>(this); }
  std::vector<int> SelectedIndices() const;
  std::vector<std::wstring> ExistingSelectedPaths() const;

  static LRESULT CALLBACK ListProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                   DWORD_PTR self);
  static LRESULT CALLBACK ParentProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                     DWORD_PTR self);
  static DWORD WINAPI WatchThread(void* param);

  HWND hwnd_ = nullptr;    // a child of the parent, destroyed with it
  HWND parent_ = nullptr;
  HWND header_ = nullptr;  // the list's header, destroyed with it
  std::wstring folder_;
  // The rows, in display order; the control asks for them by index.
  std::vector<std::unique_ptr<FileItem>> rows_;
  // The row whose label is being edited, and the index the control knows it
  // by: the record stays the one renamed even if the rows move meanwhile.
  int editIndex_ = -1;
  const FileItem* editRecord_ = nullptr;
  // The row shown as a drop target.
  const FileItem* dropHighlight_ = nullptr;
  bool searchMode_ = false;
  bool refreshPending_ = false;
  int refreshes_ = 0;
  std::wstring lastError_;
  fw::UniqueHandle lock_;        // auto-reset event, one permit
  fw::UniqueHandle stopEvent_;   // manual-reset
  fw::UniqueHandle watcher_;     // the watcher thread
  UniqueChangeNotification change_;  // the shown folder's, waited on by the watcher thread
  FileListDropTarget* dropTarget_ = nullptr;  // registered with the window, one reference ours
};

}  // namespace cw
