// The file manager's drive tools on real drive letters of the prefix: the
// drive watcher, raw folder deletion and the clean-up of the recycle-bin
// folder. Its script links two free letters to empty folders and names them,
// with a third letter that stays unmapped, in CW_SPARE_DRIVES.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_messages.h"
#include "drive_watcher.h"
#include "folder_delete.h"
#include "handles.h"
#include "recycled_cleanup.h"
#include "ui_driver.h"

namespace cw {
namespace {

// ------------------------------------------------------------------ helpers

struct SpareDrives {
  wchar_t first = 0, second = 0, unmapped = 0;
};

SpareDrives Drives() {
  SpareDrives d;
  const char* letters = std::getenv("CW_SPARE_DRIVES");
  if (letters != nullptr && std::char_traits<char>::length(letters) == 3) {
    d.first = static_cast<wchar_t>(letters[0]);
    d.second = static_cast<wchar_t>(letters[1]);
    d.unmapped = static_cast<wchar_t>(letters[2]);
  }
  return d;
}

std::wstring Root(wchar_t letter) { return std::wstring{letter, L':', L'\\'}; }

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Makes each entry of `entries` below `base`: a name ending in a backslash is
// a folder, any other a small file holding its own name.
void MakeTree(const std::wstring& base, const std::vector<std::wstring>& entries) {
  for (const std::wstring& entry : entries) {
    const std::wstring path = base + entry;
    if (!entry.empty() && entry.back() == L'\\') {
      ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
          << "folder " << ::GetLastError();
      continue;
    }
    fw::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.valid()) << "file " << ::GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file.get(), entry.data(), static_cast<DWORD>(entry.size() * sizeof(wchar_t)), &written,
                            nullptr));
  }
}

// The names in `folder` (no "." and ".."), sorted.
std::set<std::wstring> Names(const std::wstring& folder) {
  std::set<std::wstring> names;
  WIN32_FIND_DATAW entry;
  fw::UniqueFindHandle find(::FindFirstFileW((folder + L"*").c_str(), &entry));
  if (!find) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.insert(name);
  } while (::FindNextFileW(find.get(), &entry));
  return names;
}

// Removes everything a test left in `folder` (with trailing backslash).
void Clear(const std::wstring& folder) {
  for (const std::wstring& name : Names(folder)) {
    const std::wstring path = folder + name;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFolderRaw(path);
    } else {
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(path.c_str());
    }
  }
}

// The number of threads this process has now.
int ThreadCount() {
  fw::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 thread = {};
  thread.dwSize = sizeof thread;
  int count = 0;
  if (snapshot && ::Thread32First(snapshot.get(), &thread)) {
    do {
      if (thread.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
    } while (::Thread32Next(snapshot.get(), &thread));
  }
  return count;
}

// Where the process's handle table stands: the system's handle count, and
// the value a new handle gets (the lowest free slot, which a leaked handle
// takes; Wine reports no handle count).
struct HandleLevel {
  DWORD count = 0;
  HANDLE next = nullptr;
  bool operator==(const HandleLevel& o) const { return count == o.count && next == o.next; }
};

HandleLevel CurrentHandleLevel() {
  HandleLevel level;
  ::GetProcessHandleCount(::GetCurrentProcess(), &level.count);
  fw::UniqueHandle probe(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  level.next = probe.get();
  return level;
}

std::ostream& operator<<(std::ostream& out, const HandleLevel& level) {
  return out << "{count " << level.count << ", next handle " << level.next << "}";
}

// A window that only receives the watcher's messages.
class MessageSink {
 public:
  MessageSink()
      : window_(::CreateWindowExW(0, L"STATIC", L"drive watcher sink", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                  nullptr)) {}
  ~MessageSink() { ::DestroyWindow(window_); }
  HWND get() const { return window_; }

  // Waits up to `timeoutMs` for WM_FOLDER_CHANGED; its wParam, or 0 when none
  // came.
  WPARAM Wait(DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    for (;;) {
      MSG msg;
      if (::PeekMessageW(&msg, window_, WM_FOLDER_CHANGED, WM_FOLDER_CHANGED, PM_REMOVE)) return msg.wParam;
      const DWORD spent = ::GetTickCount() - start;
      if (spent >= timeoutMs) return 0;
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs - spent, QS_POSTMESSAGE);
    }
  }

  // Takes every message that came, or comes within `settleMs`.
  void Drain(DWORD settleMs) {
    while (Wait(settleMs) != 0) {
    }
  }

 private:
  HWND window_;
};

// How long a change takes to come through at most, and how long to wait
// for a message that must not come.
constexpr DWORD kArrivesMs = 3000;
constexpr DWORD kQuietMs = 400;

// ------------------------------------------------------------ drive watcher

class DriveWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drives_ = Drives();
    ASSERT_NE(0, drives_.first) << "CW_SPARE_DRIVES is not set: run the test through its script";
    Clear(Root(drives_.first));
    Clear(Root(drives_.second));
  }
  void TearDown() override {
    Clear(Root(drives_.first));
    Clear(Root(drives_.second));
  }

  SpareDrives drives_;
  MessageSink sink_;
};

TEST_F(DriveWatcherTest, PostsTheDriveLetterForAFolderMadeThreeLevelsDown) {
  const std::wstring root = Root(drives_.first);
  MakeTree(root, {L"one\\", L"one\\two\\"});
  DriveWatcher watcher(sink_.get(), WM_FOLDER_CHANGED);
  // A path in lower case below the root: the drive is what is watched.
  const std::wstring path{static_cast<wchar_t>(drives_.first - L'A' + L'a'), L':', L'\\', L'o', L'n', L'e'};
  ASSERT_TRUE(watcher.Start(path));
  sink_.Drain(100);

  ASSERT_TRUE(::CreateDirectoryW((root + L"one\\two\\three").c_str(), nullptr));
  EXPECT_EQ(static_cast<WPARAM>(drives_.first), sink_.Wait(kArrivesMs));

  // Re-armed: the next change is posted too.
  sink_.Drain(100);
  ASSERT_TRUE(::RemoveDirectoryW((root + L"one\\two\\three").c_str()));
  EXPECT_EQ(static_cast<WPARAM>(drives_.first), sink_.Wait(kArrivesMs));
}

TEST_F(DriveWatcherTest, PostsNothingForFilesButStillSeesFolders) {
  const std::wstring root = Root(drives_.first);
  MakeTree(root, {L"docs\\", L"docs\\letter.txt"});
  DriveWatcher watcher(sink_.get(), WM_FOLDER_CHANGED);
  ASSERT_TRUE(watcher.Start(root));
  sink_.Drain(100);

  // New contents for a file, and a new file.
  MakeTree(root, {L"docs\\letter.txt", L"docs\\new file.txt"});
  EXPECT_EQ(0u, sink_.Wait(kQuietMs));

  ASSERT_TRUE(::CreateDirectoryW((root + L"docs\\sub").c_str(), nullptr));
  EXPECT_EQ(static_cast<WPARAM>(drives_.first), sink_.Wait(kArrivesMs));
}

TEST_F(DriveWatcherTest, StopJoinsTheThreadAndEndsThePosting) {
  const std::wstring root = Root(drives_.first);
  const int threadsBefore = ThreadCount();
  DriveWatcher watcher(sink_.get(), WM_FOLDER_CHANGED);
  watcher.Stop();  // never started
  ASSERT_TRUE(watcher.Start(root));
  EXPECT_TRUE(watcher.Running());
  EXPECT_EQ(threadsBefore + 1, ThreadCount());

  watcher.Stop();
  EXPECT_FALSE(watcher.Running());
  EXPECT_EQ(threadsBefore, ThreadCount());
  watcher.Stop();  // again
  EXPECT_EQ(threadsBefore, ThreadCount());

  ASSERT_TRUE(::CreateDirectoryW((root + L"after stop").c_str(), nullptr));
  EXPECT_EQ(0u, sink_.Wait(kQuietMs));
}

TEST_F(DriveWatcherTest, StartingAHundredTimesLeavesNoHandleOrThread) {
  const std::wstring root = Root(drives_.first);
  const HandleLevel before = CurrentHandleLevel();
  const int threadsBefore = ThreadCount();
  {
    DriveWatcher watcher(sink_.get(), WM_FOLDER_CHANGED);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(watcher.Start(root)) << i;
      if (i % 2 == 0) watcher.Stop();  // the others are stopped by the next Start
    }
    {
      DriveWatcher dropped(sink_.get(), WM_FOLDER_CHANGED);
      ASSERT_TRUE(dropped.Start(root));
    }  // the destructor stops it
    EXPECT_EQ(threadsBefore + 1, ThreadCount());
  }
  EXPECT_EQ(threadsBefore, ThreadCount());
  EXPECT_EQ(before, CurrentHandleLevel());
}

TEST_F(DriveWatcherTest, StartOnAnotherDriveMovesTheWatch) {
  const int threadsBefore = ThreadCount();
  DriveWatcher watcher(sink_.get(), WM_FOLDER_CHANGED);
  ASSERT_TRUE(watcher.Start(Root(drives_.first)));
  ASSERT_TRUE(watcher.Start(Root(drives_.second) + L"some\\folder"));
  EXPECT_EQ(threadsBefore + 1, ThreadCount());
  sink_.Drain(100);

  ASSERT_TRUE(::CreateDirectoryW((Root(drives_.first) + L"old drive").c_str(), nullptr));
  EXPECT_EQ(0u, sink_.Wait(kQuietMs));
  ASSERT_TRUE(::CreateDirectoryW((Root(drives_.second) + L"new drive").c_str(), nullptr));
  EXPECT_EQ(static_cast<WPARAM>(drives_.second), sink_.Wait(kArrivesMs));
}

TEST_F(DriveWatcherTest, FailedStartLeavesNothingRunning) {
  // A failed start writes to the debug output, whose first use opens
  // handles that stay for the life of the process.
  ::OutputDebugStringW(L"drive watcher test\n");
  const HandleLevel before = CurrentHandleLevel();
  const int threadsBefore = ThreadCount();
  DriveWatcher watcher(sink_.get(), WM_FOLDER_CHANGED);
  ASSERT_TRUE(watcher.Start(Root(drives_.first)));
  struct Case {
    const wchar_t* what;
    std::wstring path;
  };
  const Case cases[] = {
      {L"a drive that does not exist", Root(drives_.unmapped)},
      {L"no drive letter", L"folder\\sub"},
      {L"empty", L""},
      {L"one character", std::wstring(1, drives_.first)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(watcher.Start(c.path)) << c.what;
    EXPECT_FALSE(watcher.Running()) << c.what;
    EXPECT_EQ(threadsBefore, ThreadCount()) << c.what;
  }
  watcher.Stop();
  EXPECT_EQ(before, CurrentHandleLevel());
}

// ------------------------------------------------------------ folder delete

class FolderDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    base_ = std::wstring(temp) + L"cw delete " + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    ASSERT_TRUE(::CreateDirectoryW(base_.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  }
  void TearDown() override {
    Clear(base_);
    ::RemoveDirectoryW(base_.c_str());
  }

  std::wstring base_;
};

TEST_F(FolderDeleteTest, DeletesWholeTreesAndKeepsTheirSiblings) {
  struct Case {
    const wchar_t* what;
    std::vector<std::wstring> tree;  // below the base folder
    const wchar_t* target;           // below the base folder
    std::vector<std::pair<std::wstring, DWORD>> attributes;
  };
  const Case cases[] = {
      {L"empty folder", {L"gone\\"}, L"gone", {}},
      {L"trailing backslash", {L"gone\\", L"gone\\a.txt"}, L"gone\\", {}},
      {L"nested folders with blanks",
       {L"my files\\", L"my files\\a b.txt", L"my files\\sub one\\", L"my files\\sub one\\deep er\\",
        L"my files\\sub one\\deep er\\c d.txt", L"my files\\sub one\\e.txt"},
       L"my files",
       {}},
      {L"read-only files and folders",
       {L"ro\\", L"ro\\locked.txt", L"ro\\inner\\", L"ro\\inner\\locked too.txt"},
       L"ro",
       {{L"ro\\locked.txt", FILE_ATTRIBUTE_READONLY},
        {L"ro\\inner\\locked too.txt", FILE_ATTRIBUTE_READONLY},
        {L"ro\\inner\\", FILE_ATTRIBUTE_READONLY}}},
      {L"hidden and system files",
       {L"hs\\", L"hs\\desktop.ini", L"hs\\INFO2"},
       L"hs",
       {{L"hs\\desktop.ini", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY},
        {L"hs\\", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}}},
  };
  for (const Case& c : cases) {
    MakeTree(base_, {L"sibling\\", L"sibling\\keep.txt", L"keep.txt"});
    MakeTree(base_, c.tree);
    for (const auto& [entry, attributes] : c.attributes) {
      ASSERT_TRUE(::SetFileAttributesW((base_ + entry).c_str(), attributes)) << c.what;
    }

    EXPECT_TRUE(DeleteFolderRaw(base_ + c.target)) << c.what;
    EXPECT_FALSE(Exists(base_ + c.tree.front())) << c.what;
    EXPECT_EQ((std::set<std::wstring>{L"keep.txt", L"sibling"}), Names(base_)) << c.what;
    EXPECT_EQ(std::set<std::wstring>{L"keep.txt"}, Names(base_ + L"sibling\\")) << c.what;
    Clear(base_);
  }
}

TEST_F(FolderDeleteTest, DeletesTreesDeeperThanMaxPath) {
  const std::wstring segment(60, L'x');
  std::wstring relative = L"long";
  std::vector<std::wstring> tree = {L"long\\"};
  while ((base_ + relative).size() < MAX_PATH + 100) {
    relative += L"\\" + segment + L" " + std::to_wstring(tree.size());
    tree.push_back(relative + L"\\");
  }
  tree.push_back(relative + L"\\deep file.txt");
  // Made through the "\\?\" form: the plain one stops at MAX_PATH.
  MakeTree(L"\\\\?\\" + base_, tree);
  ASSERT_TRUE(Exists(L"\\\\?\\" + base_ + relative + L"\\deep file.txt"));

  EXPECT_TRUE(DeleteFolderRaw(base_ + L"long"));
  EXPECT_FALSE(Exists(base_ + L"long"));
}

TEST_F(FolderDeleteTest, AFileInUseStopsTheDeletionAndKeepsTheRest) {
  MakeTree(base_, {L"busy\\", L"busy\\open.txt"});
  {
    fw::UniqueHandle open(::CreateFileW((base_ + L"busy\\open.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                        0, nullptr));
    ASSERT_TRUE(open.valid());
    EXPECT_FALSE(DeleteFolderRaw(base_ + L"busy"));
    EXPECT_TRUE(Exists(base_ + L"busy\\open.txt"));
  }
  // Nothing else was harmed, and the deletion can be done again.
  EXPECT_TRUE(DeleteFolderRaw(base_ + L"busy"));
  EXPECT_FALSE(Exists(base_ + L"busy"));
}

TEST_F(FolderDeleteTest, RefusesRootsShortPathsFilesAndMissingFolders) {
  const SpareDrives drives = Drives();
  ASSERT_NE(0, drives.first) << "CW_SPARE_DRIVES is not set: run the test through its script";
  const std::wstring root = Root(drives.first);
  Clear(root);
  MakeTree(root, {L"keep.txt", L"folder\\", L"folder\\keep.txt"});
  MakeTree(base_, {L"plain.txt"});
  const std::wstring refused[] = {
      root,
      root.substr(0, 2),
      root + L"\\",
      L"\\\\?\\" + root,
      L"\\\\?\\" + root.substr(0, 2),
      root + L".",
      root + L"folder\\..",
      root + L"folder\\..\\",
      root + L"folder\\..\\.",
      L"",
      L"abc",
      base_ + L"plain.txt",
      base_ + L"missing",
  };
  for (const std::wstring& path : refused) EXPECT_FALSE(DeleteFolderRaw(path)) << path;
  for (const std::wstring& path : refused) EXPECT_FALSE(DeleteFolderContentsRaw(path)) << path;
  EXPECT_EQ((std::set<std::wstring>{L"folder", L"keep.txt"}), Names(root));
  EXPECT_EQ(std::set<std::wstring>{L"keep.txt"}, Names(root + L"folder\\"));
  EXPECT_TRUE(Exists(base_ + L"plain.txt"));
  Clear(root);
}

TEST_F(FolderDeleteTest, ALinkedFolderIsRemovedWithoutEnteringIt) {
  const char* fixture = std::getenv("CW_LINK_FIXTURE");
  ASSERT_NE(nullptr, fixture) << "CW_LINK_FIXTURE is not set: run the test through its script";
  const std::wstring base(fixture, fixture + std::char_traits<char>::length(fixture));
  ASSERT_NE(0u, ::GetFileAttributesW((base + L"\\tree\\link").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);

  // Windows removes the link itself; Wine 8 cannot remove a link to a
  // folder at all, and the deletion then stops there with false.
  const bool deleted = DeleteFolderRaw(base + L"\\tree");
  EXPECT_EQ(deleted, !Exists(base + L"\\tree\\link"));
  EXPECT_EQ(deleted, !Exists(base + L"\\tree"));
  EXPECT_TRUE(Exists(base + L"\\outside\\precious.txt"));
}

TEST_F(FolderDeleteTest, ContentsOnlyKeepsTheFolder) {
  MakeTree(base_, {L"bin\\", L"bin\\a.txt", L"bin\\sub\\", L"bin\\sub\\b.txt"});
  EXPECT_TRUE(DeleteFolderContentsRaw(base_ + L"bin"));
  EXPECT_TRUE(Exists(base_ + L"bin"));
  EXPECT_TRUE(Names(base_ + L"bin\\").empty());
}

// ---------------------------------------------------------- recycled folder

class RecycledCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drives_ = Drives();
    ASSERT_NE(0, drives_.first) << "CW_SPARE_DRIVES is not set: run the test through its script";
    root_ = Root(drives_.first);
    Clear(root_);
  }
  void TearDown() override { Clear(root_); }

  // An emptier that records its calls and answers `result`.
  RecycleBinEmptier Emptier(HRESULT result) {
    return [this, result](HWND owner, const std::wstring& root) {
      calls_.push_back(root);
      owners_.push_back(owner);
      return result;
    };
  }

  SpareDrives drives_;
  std::wstring root_;
  std::vector<std::wstring> calls_;
  std::vector<HWND> owners_;
  HWND owner_ = reinterpret_cast<HWND>(0x1234);
};

const std::vector<std::wstring> kRecycledTree = {
    L"Recycled\\", L"Recycled\\INFO2", L"Recycled\\Dc1.txt", L"Recycled\\Dc2\\", L"Recycled\\Dc2\\inner.txt"};

TEST_F(RecycledCleanupTest, AnEmptiedBinTakesTheFolderAwayAndLeavesTheRestOfTheDrive) {
  MakeTree(root_, kRecycledTree);
  MakeTree(root_, {L"user.txt", L"Documents\\", L"Documents\\a.txt"});
  ASSERT_TRUE(::SetFileAttributesW((root_ + L"Recycled\\Dc1.txt").c_str(), FILE_ATTRIBUTE_READONLY));

  EXPECT_TRUE(CleanRecycledFolderIn(owner_, root_, Emptier(S_OK)));
  EXPECT_EQ(std::vector<std::wstring>{root_}, calls_);
  EXPECT_EQ(std::vector<HWND>{owner_}, owners_);
  EXPECT_EQ((std::set<std::wstring>{L"Documents", L"user.txt"}), Names(root_));
  EXPECT_EQ(std::set<std::wstring>{L"a.txt"}, Names(root_ + L"Documents\\"));
}

TEST_F(RecycledCleanupTest, ADriveWithoutARecycledFolderIsNotTouched) {
  struct Case {
    const wchar_t* what;
    std::vector<std::wstring> tree;
  };
  const Case cases[] = {
      {L"no Recycled", {L"user.txt", L"Documents\\", L"Documents\\Recycled\\", L"Documents\\Recycled\\a.txt"}},
      {L"a file named Recycled", {L"Recycled", L"RecycledTemp\\", L"RecycledTemp\\mine.txt"}},
  };
  for (const Case& c : cases) {
    MakeTree(root_, c.tree);
    const std::set<std::wstring> before = Names(root_);
    calls_.clear();
    EXPECT_FALSE(CleanRecycledFolderIn(owner_, root_, Emptier(S_OK))) << c.what;
    EXPECT_TRUE(calls_.empty()) << c.what;
    EXPECT_EQ(before, Names(root_)) << c.what;
    for (const std::wstring& entry : c.tree) EXPECT_TRUE(Exists(root_ + entry)) << c.what;
    Clear(root_);
  }
}

TEST_F(RecycledCleanupTest, ABinLeftFullKeepsTheFolderAsItWas) {
  MakeTree(root_, kRecycledTree);
  EXPECT_FALSE(CleanRecycledFolderIn(owner_, root_, Emptier(HRESULT_FROM_WIN32(ERROR_CANCELLED))));
  EXPECT_EQ(1u, calls_.size());
  for (const std::wstring& entry : kRecycledTree) EXPECT_TRUE(Exists(root_ + entry)) << entry;
  const DWORD attributes = ::GetFileAttributesW((root_ + L"Recycled").c_str());
  EXPECT_EQ(0u, attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_EQ(std::set<std::wstring>{L"Recycled"}, Names(root_));
}

TEST_F(RecycledCleanupTest, AnExistingRecycledTempIsTheUsersAndStays) {
  MakeTree(root_, kRecycledTree);
  MakeTree(root_, {L"RecycledTemp\\", L"RecycledTemp\\mine.txt", L"RecycledTemp2\\", L"RecycledTemp2\\mine too.txt"});

  EXPECT_TRUE(CleanRecycledFolderIn(owner_, root_, Emptier(S_OK)));
  EXPECT_EQ((std::set<std::wstring>{L"RecycledTemp", L"RecycledTemp2"}), Names(root_));
  EXPECT_EQ(std::set<std::wstring>{L"mine.txt"}, Names(root_ + L"RecycledTemp\\"));
  EXPECT_EQ(std::set<std::wstring>{L"mine too.txt"}, Names(root_ + L"RecycledTemp2\\"));
}

TEST_F(RecycledCleanupTest, AFileInUseLeavesTheRestOfTheBinHiddenAndTheDriveIntact) {
  MakeTree(root_, kRecycledTree);
  MakeTree(root_, {L"user.txt"});
  fw::UniqueHandle open(::CreateFileW((root_ + L"Recycled\\Dc1.txt").c_str(), GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(open.valid());

  EXPECT_FALSE(CleanRecycledFolderIn(owner_, root_, Emptier(S_OK)));
  EXPECT_TRUE(Exists(root_ + L"user.txt"));
  EXPECT_TRUE(Exists(root_ + L"RecycledTemp\\Dc1.txt"));
  const DWORD attributes = ::GetFileAttributesW((root_ + L"RecycledTemp").c_str());
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
}

// Under Wine the bin is emptied by the program's own stand-in, which asks
// the user first.
TEST_F(RecycledCleanupTest, TheDrivesOwnBinAsksAndEmptiesUnderWine) {
  struct Case {
    int answer;
    bool removed;
  };
  for (const Case c : {Case{IDNO, false}, Case{IDYES, true}}) {
    MakeTree(root_, kRecycledTree);
    fw::testing::MessageBoxSeen seen;
    std::thread user([&] { seen = fw::testing::AnswerMessageBox(c.answer); });
    const bool removed = CleanRecycledFolder(nullptr, static_cast<wchar_t>(drives_.first - L'A' + L'a'));
    user.join();
    EXPECT_EQ(c.removed, removed) << c.answer;
    ASSERT_NE(nullptr, seen.hwnd) << c.answer;
    EXPECT_NE(std::wstring::npos, seen.text.find(root_ + L"Recycled")) << seen.text;
    EXPECT_EQ((std::vector<int>{IDYES, IDNO}), seen.buttons);
    if (c.removed) {
      EXPECT_TRUE(Names(root_).empty());
    } else {
      for (const std::wstring& entry : kRecycledTree) EXPECT_TRUE(Exists(root_ + entry)) << entry;
    }
  }
  // An empty bin is not asked about.
  MakeTree(root_, {L"Recycled\\"});
  EXPECT_TRUE(CleanRecycledFolder(nullptr, drives_.first));
  EXPECT_TRUE(Names(root_).empty());
  EXPECT_FALSE(CleanRecycledFolder(nullptr, L'1'));
}

}  // namespace
}  // namespace cw
