// The file-manager window (dialog 102): what the user sees once the area is
// unlocked. A popup with a sizing frame, painted from the skin's bands, with
// a row of picture buttons, its own title-bar buttons (Lock, Minimize,
// Maximize or Restore, Close), the folder tree and the file list side by
// side with a movable splitter, and the auto-lock countdown.
//
// Everything it reaches outside itself comes through FileManagerServices,
// so that tests can give fakes and the program the real drive table, log,
// settings and login window.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_messages.h"
#include "file_list_view.h"
#include "folder_tree.h"
#include "handles.h"
#include "picture_button.h"
#include "search_criteria.h"
#include "window.h"

namespace cw {

struct DriveEntry;

// Posted by the drive watcher with the changed drive's letter in wParam.
// Auto lock: a tick every 10 seconds, minutes x 6 ticks; after an auto lock
// that could not take the drive away, another try 3 ticks later.
constexpr UINT_PTR kAutoLockTimer = 223;
constexpr UINT kAutoLockTickMs = 10000;
constexpr int kAutoLockTicksPerMinute = 6;
constexpr int kAutoLockRetryTicks = 3;
// The volume label, tried again every second until the drive takes it.
constexpr UINT_PTR kVolumeLabelTimer = 1234;
constexpr UINT kVolumeLabelRetryMs = 1000;
// Played when a visible window locks.
constexpr UINT kLockSound = 249;

// The open area as the window shows it.
struct AreaShown {
  std::wstring drive;        // "Y:"
  std::wstring displayName;  // "Cordwain"
};

// What the window reaches outside itself. Each member may be empty.
struct FileManagerServices {
  // The open area's drive and display name.
  std::function<AreaShown()> area;
  // Whether files on the open area's drive are open: 0 free, or the drive
  // table's "volume in use" result (kVolumeFilesOpen when they are).
  std::function<int()> areaInUse;
  // Takes the open area's drive away: 0, or the failed step (negative).
  std::function<int()> unmountArea;
  // Activity log entry: string id and code.
  std::function<void(UINT textId, int code)> log;
  // The record's drive label onto the drive; false when the drive refused.
  std::function<bool()> applyLabel;
  // The drive's label back into the record.
  std::function<void()> keepLabel;
  // The settings window, modal over `owner`: its result, kSettingsReallocate
  // when the user chose to reallocate the area.
  std::function<INT_PTR(HWND owner)> showSettings;
  // Has the login window ask for the password again, with a reallocation
  // request, once the area was locked for it.
  std::function<void()> reallocate;
  // The login window again, after a lock.
  std::function<void()> showLogin;
  // Ends the program through the login window, after Close.
  std::function<void()> endProgram;
  // The drive watcher: watches the whole drive of `path` ("Y:") and posts
  // WM_FOLDER_CHANGED; stopped before locking, closing and every browse.
  std::function<void(const std::wstring& path)> watchDrive;
  std::function<void()> stopDriveWatch;
  // What a change on drive `letter` brings: the tree refreshed, a stray
  // "Recycled" folder removed.
  std::function<void(wchar_t letter)> onDriveChanged;
  // The open area's entry in the drive table, where the tree records its
  // root; nullptr when there is none.
  std::function<DriveEntry*()> areaEntry;
  // The choices the user makes in the system's dialogs; empty members use
  // the dialogs themselves. The files to import (none: cancelled), the
  // folder to export to (empty: cancelled) and the search to run (none:
  // cancelled).
  std::function<std::vector<std::wstring>(HWND owner)> chooseImportFiles;
  std::function<std::wstring(HWND owner)> chooseExportFolder;
  std::function<std::optional<SearchCriteria>(HWND owner)> chooseSearch;
  // The archive a backup of selected files goes to, asked with `proposal`
  // (the Desktop's BackUp_<day>.exe); empty when cancelled. Empty member:
  // the system's save dialog.
  std::function<std::wstring(HWND owner, const std::wstring& proposal)> chooseBackupFile;
  // The "Backup/Restore" dialog, modal over `owner`.
  std::function<void(HWND owner)> showBackupDialog;
  // The bytes free to the caller on drive `drive` ("Y:"); nothing when the
  // drive cannot be queried. Empty: the drive's real free space.
  std::function<std::optional<std::uint64_t>(const std::wstring& drive)> freeSpace;
};

// Posted to itself: select the folder opened in the list in the tree.
constexpr UINT kSelectFolderMessage = WM_APP + 102;
// Posted to itself by the list's Backup command: back the selection up.
constexpr UINT kBackupSelectionMessage = WM_APP + 103;

class FileManagerWindow : public fw::Dialog {
 public:
  FileManagerWindow(HWND owner, FileManagerServices services);
  ~FileManagerWindow() override;

  // Restarts the auto-lock countdown: the timer stops and, with "Auto lock"
  // on, starts again with minutes x 6 ticks.
  void ResetIdle();

  // Takes the area away before a lock (or, with `closing`, before the
  // program ends): stops the drive watcher and, when files on the drive are
  // open, asks with `askUser` whether to go on (No, or no asking, keeps the
  // area). True when locking may go on; false leaves the watcher running
  // again and the countdown restarted.
  bool LockArea(bool askUser, bool closing);

  // Close as the program's end asks for it: LockArea with asking; true
  // (window hidden, "Close Cordwain." logged) when the program may end.
  // Once it gave true it gives true at once.
  bool CloseForExit();

  // Copies or moves `sources` into the area once they pass the checks
  // against the FAT32 file limit and the area's free space (a refusal is
  // told and nothing is copied): into the folder of list row `targetRow`
  // when that row is a folder, otherwise into the list's folder. `code` 1
  // (move) or 2 (copy); anything else as "Delete source files after
  // importing them" says. The shell's result; -1 when nothing was started.
  int ImportIntoFolder(const std::vector<std::wstring>& sources, int code, int targetRow);
  // The same into the folder selected in the tree.
  int ImportIntoTreeFolder(const std::vector<std::wstring>& sources, int code);

  // Selects folder `path` in the tree, which makes the list show it (a
  // double-clicked folder row). False when the tree holds no such folder.
  bool SelectFolder(const std::wstring& path);

  // The folder the list was last asked to show; empty before the first.
  const std::wstring& browsedFolder() const { return browsed_; }

  // The splitter's place, shared by every window of the process.
  static int splitter();

  int countdown() const { return countdown_; }
  bool autoLockRunning() const { return timerRunning_; }
  // The bitmaps the Find button shows (normal, hot, pressed): all three
  // pressed while the list shows search results.
  struct ButtonImages {
    UINT normal, hot, pressed;
  };
  ButtonImages findImages() const { return findImages_; }
  // Whether the window treats the list as showing search results.
  bool searchResults() const { return searchResults_; }
  FolderTree& tree() { return tree_; }
  FileListView& list() { return list_; }

 protected:
  bool OnInitDialog() override;
  // Enter and Escape do not end this window.
  bool OnOK() override { return true; }
  bool OnCancel() override { return true; }
  bool OnCommand(UINT id, UINT code, HWND control) override;
  void OnDestroy() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  void SetUpButtons();
  void AddTooltips();
  void Layout();
  void PaintBackground(HDC dc, int w, int h);
  bool InSplitter(POINT client) const;
  void ApplyLabel();
  void WatchDrive();
  void StopWatch();
  void BrowseList(const std::wstring& folder);
  void OnTreeSelected(HTREEITEM item);
  void Log(UINT textId, int code);
  void HideAndShowLogin(bool destroy);
  bool TakeAreaAway(bool askUser, bool closing);

  void OnImport();
  void OnExport();
  void OnView();
  void OnFind();
  int ImportInto(const std::wstring& target, const std::vector<std::wstring>& sources, int code);
  void OnBackupSelection();
  void OnBackupAll();
  // The tree's context menu for a right click at `screen` on a folder that
  // is not the root (selected first), and its commands.
  void ShowTreeMenu(POINT screen);
  void OnTreeCommand(UINT command);
  void LeaveSearchResults();
  void ShowFindImages();

  void OnLock();
  void OnClose();
  void OnMinimize();
  void OnMaximize();
  void OnRestore();
  void OnSettings();
  void Reallocate();
  void OnAutoLockTick();
  void OnLabelTimer();
  LRESULT OnEraseBackground(WPARAM, LPARAM);
  LRESULT OnSize(WPARAM, LPARAM);
  LRESULT OnGetMinMaxInfo(WPARAM, LPARAM);
  LRESULT OnLeftButtonDown(WPARAM, LPARAM);
  LRESULT OnRightButtonDown(WPARAM, LPARAM);
  LRESULT OnMouseMove(WPARAM, LPARAM);
  LRESULT OnLeftButtonUp(WPARAM, LPARAM);
  LRESULT OnCaptureChanged(WPARAM, LPARAM);
  LRESULT OnCloseMessage(WPARAM, LPARAM);
  LRESULT OnFolderChanged(WPARAM, LPARAM);

  FileManagerServices services_;
  FolderTree tree_;
  FileListView list_;
  PictureButton buttons_[11];
  fw::UniqueGdiObject top_;     // bitmap 141
  fw::UniqueGdiObject sides_;   // bitmap 142
  fw::UniqueGdiObject bottom_;  // bitmap 143
  HCURSOR splitCursor_ = nullptr;
  HWND tooltip_ = nullptr;  // owned by the window, destroyed with it
  std::wstring watchedPath_;
  std::wstring browsed_;
  std::wstring pendingFolder_;  // opened in the list, to select in the tree
  bool searchResults_ = false;  // the list shows search results
  ButtonImages findImages_ = {0, 0, 0};
  int countdown_ = 0;
  bool timerRunning_ = false;
  bool draggingWindow_ = false;
  bool draggingSplitter_ = false;
  int dragFromX_ = 0;
  int dragFromSplitter_ = 0;
  bool handlingDriveChange_ = false;
  bool closed_ = false;
  bool locking_ = false;  // LockArea is running (its question may be up)
  CW_DECLARE_MESSAGE_MAP()
};

}  // namespace cw
