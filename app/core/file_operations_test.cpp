// The file operations under Windows, on real folders of the prefix: moves,
// copies, deletes and renames through the shell with the log lines they
// leave, the deletions that do without the shell, sizes and free space,
// the import space check and opening a file.
#include "file_operations.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "debug_capture.h"
#include "handles.h"
#include "resource.h"
#include "resources.h"
#include "test_files.h"
#include "ui_driver.h"

namespace cw {
namespace {

using Lines = std::vector<std::pair<std::wstring, int>>;

// Answers the shell's questions and error boxes (dialogs of this process
// with Yes or OK buttons) from a second thread while it lives: Yes/OK when
// `agree`, else No/Cancel. Keeps the texts it saw.
class ShellAnswerer {
 public:
  // The thread starts in the initializer list and runs Run() at once. It reads agree_, stop_ and
  // answered_, so thread_ must stay declared after them; only then are they set before the thread
  // touches them.
  explicit ShellAnswerer(bool agree) : agree_(agree), thread_([this] { Run(); }) {}
  // Run() checks stop_ only between waits, so join returns once the current wait or button press
  // ends. Each test scope holding an answerer therefore finishes any dialog it has started to
  // answer.
  ~ShellAnswerer() {
    stop_ = true;
    thread_.join();
  }
  int answered() const { return answered_; }

 private:
  // The loop polls for standard dialogs ("#32770"). A dialog with a Yes button gets Yes or No, and
  // one with an OK button gets OK or Cancel. A dialog with neither is passed back as `ignored`, so
  // the next wait can skip it. A dialog that is not yet visible is tried again on the next pass.
  void Run() {
    HWND ignored = nullptr;
    while (!stop_) {
      HWND box = fw::testing::WaitForWindow(L"#32770", nullptr, 50, ignored);
      if (box == nullptr || !::IsWindowVisible(box)) continue;
      int button = 0;
      if (::GetDlgItem(box, IDYES) != nullptr) {
        button = agree_ ? IDYES : IDNO;
      } else if (::GetDlgItem(box, IDOK) != nullptr) {
        button = agree_ ? IDOK : IDCANCEL;
      }
      if (button == 0) {
        ignored = box;  // a progress window: nothing to answer
        continue;
      }
      // The count goes up before the press, so a test that reads answered() after the scope closes
      // sees every dialog this thread answered.
      ++answered_;
      fw::testing::PressButton(box, button);
      // Waiting for the dialog to close keeps the same window from being found and answered a
      // second time.
      fw::testing::WaitForWindowGone(box, 2000);
    }
  }

  const bool agree_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// "X:" of a drive letter that the prefix does not have.
std::wstring UnusedDrive() {
  // Bit n of the mask is drive 'A'+n; for example, Y is bit 24. Letters run from Y down to E: Z is
  // skipped because outside_ uses it, and A to D are never tried.
  const DWORD drives = ::GetLogicalDrives();
  for (wchar_t letter = L'Y'; letter > L'D'; --letter) {
    if ((drives & (1u << (letter - L'A'))) == 0) return std::wstring(1, letter) + L":";
  }
  // The empty string that follows is a path with no drive at all, so callers get a failed test,
  // not a guess.
  ADD_FAILURE() << "every drive letter is taken";
  return L"";
}

// Any attributes count, so this is true for files and folders alike.
bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void MakeFile(const std::wstring& path, std::size_t size, std::uint8_t fill = 'x') {
  // An ASSERT in a void helper returns only from the helper; the calling test goes on after a
  // failed write.
  ASSERT_TRUE(testing::WriteFileBytes(path, std::vector<std::uint8_t>(size, fill)))
      << std::string(path.begin(), path.end());
}

// Two folders: `area_` under the prefix's C: drive (the security area's
// part in these tests) and `outside_` on the prefix's Z: drive (another
// drive letter, as the user's own folders would be).
class FileOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    // The process id in the tag keeps concurrent test runs from sharing folders.
    const std::wstring tag = L"cw_fileops_" + std::to_wstring(::GetCurrentProcessId());
    area_ = std::wstring(temp) + tag;
    outside_ = L"Z:\\tmp\\" + tag;
    // Inside() cuts exactly two characters, which is only right when the area lies on a drive
    // letter. This assert makes sure it does.
    ASSERT_EQ(L'C', area_[0]);
    ASSERT_TRUE(::CreateDirectoryW(area_.c_str(), nullptr));
    // CreateDirectoryW makes only the last level, so Z:\tmp must already exist.
    ASSERT_TRUE(::CreateDirectoryW(outside_.c_str(), nullptr));
  }
  void TearDown() override {
    // A depth of -1 removes every level, whatever a test left behind.
    DeleteFolderTree(area_, -1);
    DeleteFolderTree(outside_, -1);
  }

  LogWriter Recorder() {
    // Records pile up in lines_ across every call in one test, in call order.
    return [this](const std::wstring& text, int code) { lines_.emplace_back(text, code); };
  }

  // `path` as the log shows a path inside the area: without "C:".
  static std::wstring Inside(const std::wstring& path) { return path.substr(2); }

  std::wstring area_;
  std::wstring outside_;
  Lines lines_;
};

// A copy from another drive (sameDrive false) logs the source with its drive and the destination
// folder without it, followed by "\.". There is one line per source, in source order.
TEST_F(FileOperations, ImportCopyLogsTheFullSourceAndTheFolderWithoutDrive) {
  const std::wstring docs = area_ + L"\\docs";
  ASSERT_TRUE(::CreateDirectoryW(docs.c_str(), nullptr));
  MakeFile(outside_ + L"\\a.txt", 10);
  MakeFile(outside_ + L"\\b.txt", 20);
  const std::vector<std::wstring> sources = {outside_ + L"\\a.txt", outside_ + L"\\b.txt"};
  {
    ShellAnswerer answerer(true);
    EXPECT_EQ(0, RunFileOperation(nullptr, kFileOpCopy, sources, docs, false, Recorder()));
  }
  EXPECT_EQ(10u, testing::ReadFileBytes(docs + L"\\a.txt").size());
  EXPECT_EQ(20u, testing::ReadFileBytes(docs + L"\\b.txt").size());
  EXPECT_TRUE(Exists(sources[0]));
  const Lines expected = {{L"Copy \"" + sources[0] + L"\"->\"" + Inside(docs) + L"\\.\"", 1},
                          {L"Copy \"" + sources[1] + L"\"->\"" + Inside(docs) + L"\\.\"", 1}};
  EXPECT_EQ(expected, lines_);
}

// Within the area, the move's destination keeps its drive while both of the rename's paths lose
// theirs.
TEST_F(FileOperations, MoveAndRenameInsideTheAreaLogPathsWithoutDrive) {
  const std::wstring other = area_ + L"\\other";
  ASSERT_TRUE(::CreateDirectoryW(other.c_str(), nullptr));
  MakeFile(area_ + L"\\a.txt", 5);
  {
    ShellAnswerer answerer(true);
    EXPECT_EQ(0, RunFileOperation(nullptr, kFileOpMove, {area_ + L"\\a.txt"}, other, true, Recorder()));
    EXPECT_EQ(0, RunFileOperation(nullptr, kFileOpRename, {other + L"\\a.txt"}, other + L"\\b.txt", true, Recorder()));
  }
  EXPECT_FALSE(Exists(area_ + L"\\a.txt"));
  EXPECT_FALSE(Exists(other + L"\\a.txt"));
  EXPECT_EQ(5u, testing::ReadFileBytes(other + L"\\b.txt").size());
  const Lines expected = {{L"Move \"" + Inside(area_) + L"\\a.txt\"->\"" + other + L"\\.\"", 1},
                          {L"Rename \"" + Inside(other) + L"\\a.txt\"->\"" + Inside(other) + L"\\b.txt\"", 1}};
  EXPECT_EQ(expected, lines_);
}

TEST_F(FileOperations, ExportMoveLogsTheAreaSourceAndTheFullDestination) {
  MakeFile(area_ + L"\\a.txt", 5);
  {
    ShellAnswerer answerer(true);
    EXPECT_EQ(0, RunFileOperation(nullptr, kFileOpMove, {area_ + L"\\a.txt"}, outside_, true, Recorder()));
  }
  EXPECT_TRUE(Exists(outside_ + L"\\a.txt"));
  // An export logs the area source without its drive and the outside destination in full.
  EXPECT_EQ((Lines{{L"Move \"" + Inside(area_) + L"\\a.txt\"->\"" + outside_ + L"\\.\"", 1}}), lines_);
}

// a.txt and sub collide with themselves and get "Copy of" names; b.txt comes from another folder
// and keeps its name. The second call adds a trailing backslash and still counts as the same
// folder, so it gives "Copy (2) of a.txt". Three sources plus one make four lines.
TEST_F(FileOperations, CopyIntoItsOwnFolderMakesRenamedCopies) {
  MakeFile(area_ + L"\\a.txt", 7, 'a');
  ASSERT_TRUE(::CreateDirectoryW((area_ + L"\\sub").c_str(), nullptr));
  MakeFile(area_ + L"\\sub\\in.txt", 3, 'i');
  MakeFile(outside_ + L"\\b.txt", 2, 'b');
  {
    ShellAnswerer answerer(true);
    EXPECT_EQ(0, RunFileOperation(nullptr, kFileOpCopy, {area_ + L"\\a.txt", area_ + L"\\sub", outside_ + L"\\b.txt"},
                                  area_, true, Recorder()));
    EXPECT_EQ(0, RunFileOperation(nullptr, kFileOpCopy, {area_ + L"\\a.txt"}, area_ + L"\\", true, Recorder()));
    // Zero answered dialogs shows that the shell was never asked to overwrite anything.
    EXPECT_EQ(0, answerer.answered());  // no collision was left for the shell to ask about
  }
  const std::vector<std::uint8_t> original(7, 'a');
  EXPECT_EQ(original, testing::ReadFileBytes(area_ + L"\\a.txt"));
  EXPECT_EQ(original, testing::ReadFileBytes(area_ + L"\\Copy of a.txt"));
  EXPECT_EQ(original, testing::ReadFileBytes(area_ + L"\\Copy (2) of a.txt"));
  EXPECT_EQ(std::vector<std::uint8_t>(3, 'i'), testing::ReadFileBytes(area_ + L"\\Copy of sub\\in.txt"));
  EXPECT_EQ(std::vector<std::uint8_t>(2, 'b'),
            testing::ReadFileBytes(area_ + L"\\b.txt"));  // no collision: its own name
  ASSERT_EQ(4u, lines_.size());
  EXPECT_EQ(L"Copy \"" + Inside(area_) + L"\\a.txt\"->\"" + area_ + L"\\.\"", lines_[0].first);
}

TEST_F(FileOperations, DeleteAfterConfirmationLogsEachDeletedSource) {
  MakeFile(area_ + L"\\a.txt", 1);
  ASSERT_TRUE(::CreateDirectoryW((area_ + L"\\sub").c_str(), nullptr));
  MakeFile(area_ + L"\\sub\\c.txt", 1);
  {
    ShellAnswerer answerer(true);
    // A folder source is deleted with its contents and logged as one line, not one per file
    // inside.
    EXPECT_EQ(0,
              RunFileOperation(nullptr, kFileOpDelete, {area_ + L"\\a.txt", area_ + L"\\sub"}, L"", true, Recorder()));
  }
  EXPECT_FALSE(Exists(area_ + L"\\a.txt"));
  EXPECT_FALSE(Exists(area_ + L"\\sub"));
  const Lines expected = {{L"Delete \"" + Inside(area_) + L"\\a.txt\"", 1},
                          {L"Delete \"" + Inside(area_) + L"\\sub\"", 1}};
  EXPECT_EQ(expected, lines_);
}

TEST_F(FileOperations, DeleteRefusedByTheUserChangesAndLogsNothing) {
  MakeFile(area_ + L"\\a.txt", 1);
  {
    ShellAnswerer answerer(false);
    // Not a success: a caller that removes what it deleted must keep it.
    EXPECT_NE(0, RunFileOperation(nullptr, kFileOpDelete, {area_ + L"\\a.txt"}, L"", true, Recorder()));
    // Exactly one dialog, the confirmation, was answered.
    EXPECT_EQ(1, answerer.answered());
  }
  EXPECT_TRUE(Exists(area_ + L"\\a.txt"));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FileOperations, PartlyFailedDeleteLogsOnlyWhatIsGone) {
  MakeFile(area_ + L"\\a.txt", 1);
  MakeFile(area_ + L"\\b.txt", 1);
  MakeFile(area_ + L"\\c.txt", 1);
  {
    // b.txt is held open without sharing, so the shell cannot delete it.
    fw::UniqueHandle held(
        ::CreateFileW((area_ + L"\\b.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.valid());
    ShellAnswerer answerer(true);
    EXPECT_NE(0, RunFileOperation(nullptr, kFileOpDelete, {area_ + L"\\a.txt", area_ + L"\\b.txt", area_ + L"\\c.txt"},
                                  L"", true, Recorder()));
  }
  ASSERT_TRUE(Exists(area_ + L"\\b.txt"));
  // The shell may stop at b.txt before reaching c.txt. The expected lines are therefore built from
  // what is really gone, in source order.
  Lines expected;
  for (const wchar_t* name : {L"a.txt", L"c.txt"}) {
    if (!Exists(area_ + L"\\" + name)) expected.push_back({L"Delete \"" + Inside(area_) + L"\\" + name + L"\"", 1});
  }
  EXPECT_FALSE(expected.empty()) << "the shell deleted nothing before its failure";
  EXPECT_EQ(expected, lines_);
}

TEST_F(FileOperations, FailedCopyLogsNothingAndUnknownCodesDoNothing) {
  {
    ShellAnswerer answerer(true);
    EXPECT_NE(0, RunFileOperation(nullptr, kFileOpCopy, {outside_ + L"\\missing.txt"}, area_, false, Recorder()));
  }
  EXPECT_TRUE(lines_.empty());
  MakeFile(area_ + L"\\a.txt", 1);
  // Codes outside 1 to 4 return 0 without touching the file or the log.
  for (int code : {0, 5, -1}) {
    EXPECT_EQ(0, RunFileOperation(nullptr, code, {area_ + L"\\a.txt"}, outside_, true, Recorder())) << code;
  }
  EXPECT_TRUE(Exists(area_ + L"\\a.txt"));
  EXPECT_FALSE(Exists(outside_ + L"\\a.txt"));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FileOperations, DeleteFileForcedClearsProtectingAttributes) {
  const DWORD cases[] = {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM,
                         FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM};
  for (DWORD attributes : cases) {
    // The attribute value is part of the name, so each case works on a file of its own.
    const std::wstring path = area_ + L"\\f" + std::to_wstring(attributes);
    MakeFile(path, 3);
    ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes));
    EXPECT_TRUE(DeleteFileForced(path)) << attributes;
    EXPECT_FALSE(Exists(path)) << attributes;
  }
}

TEST_F(FileOperations, DeleteFileForcedReportsWhatItCouldNotDelete) {
  const std::wstring held = area_ + L"\\held.txt";
  MakeFile(held, 3);
  ASSERT_TRUE(::SetFileAttributesW(held.c_str(), FILE_ATTRIBUTE_READONLY));
  // The handle shares only reading, not deletion, so deleting the file fails even after its
  // attributes are reset.
  fw::UniqueHandle file(::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.valid());
  testing::DebugCapture capture;
  EXPECT_FALSE(DeleteFileForced(held));
  EXPECT_FALSE(DeleteFileForced(area_ + L"\\missing.txt"));
  EXPECT_TRUE(Exists(held));
  const std::vector<std::wstring> lines = capture.Lines();
  // Each failed call leaves two debug lines: the quoted path, then " Error(code) : ".
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ(L"DeleteFileForced \"" + held + L"\"\n", lines[0]);
  EXPECT_EQ(0u, lines[1].find(L" Error(")) << std::string(lines[1].begin(), lines[1].end());
  // Error 2 is ERROR_FILE_NOT_FOUND, from the missing file. Only the first 12 characters are
  // compared.
  EXPECT_EQ(L" Error(2) : ", lines[3].substr(0, 12));
}

// area\tree\{f1, sub\{f2, deep\{f3}}} with a read-only and a hidden file.
class FolderTree : public FileOperations {
 protected:
  // Each test gets a fresh tree of 123 bytes (100 + 20 + 3).
  void SetUp() override {
    FileOperations::SetUp();
    tree_ = area_ + L"\\tree";
    MakeTree();
  }
  void MakeTree() {
    ASSERT_TRUE(::CreateDirectoryW(tree_.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((tree_ + L"\\sub").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((tree_ + L"\\sub\\deep").c_str(), nullptr));
    MakeFile(tree_ + L"\\f1", 100);
    MakeFile(tree_ + L"\\sub\\f2", 20);
    MakeFile(tree_ + L"\\sub\\deep\\f3", 3);
    ::SetFileAttributesW((tree_ + L"\\f1").c_str(), FILE_ATTRIBUTE_READONLY);
    ::SetFileAttributesW((tree_ + L"\\sub\\f2").c_str(), FILE_ATTRIBUTE_HIDDEN);
  }
  std::wstring tree_;
};

TEST_F(FolderTree, DeleteFolderTreeGoesDownAsFarAsTheDepthSays) {
  const struct {
    int depth;
    bool removed;
    std::vector<const wchar_t*> left;  // below the tree
    std::vector<const wchar_t*> gone;
  } cases[] = {
      {0, false, {L"\\f1", L"\\sub\\f2", L"\\sub\\deep\\f3"}, {}},
      // A folder at the last level is not entered: it stays, and so does the tree.
      {1, false, {L"\\sub\\f2", L"\\sub\\deep\\f3"}, {L"\\f1"}},
      {2, false, {L"\\sub\\deep\\f3"}, {L"\\f1", L"\\sub\\f2"}},
      {3, true, {}, {L""}},
      {-1, true, {}, {L""}},
  };
  for (const auto& c : cases) {
    // The trailing backslash shows that DeleteFolderTree takes a folder written either way. An
    // empty entry in `gone` stands for tree_ itself.
    EXPECT_EQ(c.removed, DeleteFolderTree(tree_ + L"\\", c.depth)) << "depth " << c.depth;
    for (const wchar_t* path : c.left) EXPECT_TRUE(Exists(tree_ + path)) << "depth " << c.depth;
    for (const wchar_t* path : c.gone) EXPECT_FALSE(Exists(tree_ + path)) << "depth " << c.depth;
    // Each case rebuilds the tree from scratch. The `!Exists` arm accepts a case that already
    // removed it.
    ASSERT_TRUE(DeleteFolderTree(tree_, -1) || !Exists(tree_));
    MakeTree();
  }
}

TEST_F(FolderTree, DeleteFolderTreeRemovesAnEmptyFolderAtDepthZero) {
  const std::wstring empty = area_ + L"\\empty";
  ASSERT_TRUE(::CreateDirectoryW(empty.c_str(), nullptr));
  // With nothing below it, depth 0 is enough for the folder itself to go.
  EXPECT_TRUE(DeleteFolderTree(empty, 0));
  EXPECT_FALSE(Exists(empty));
}

TEST_F(FolderTree, PathSizeSumsTheTreeAndCountsUnreadableFilesAsZero) {
  bool overLimit = true;
  // The hidden f2 counts too: 100 + 20 + 3 = 123.
  EXPECT_EQ(123u, PathSize(tree_, &overLimit));
  EXPECT_FALSE(overLimit);
  EXPECT_EQ(123u, PathSize(tree_ + L"\\", &overLimit));
  EXPECT_EQ(20u, PathSize(tree_ + L"\\sub\\f2", &overLimit));
  // A missing path gives 0 and clears overLimit, which the test had set to true.
  EXPECT_EQ(0u, PathSize(tree_ + L"\\missing", &overLimit));
  EXPECT_FALSE(overLimit);
  // f1 is held without sharing, so PathSize cannot open it and counts 0: 123 - 100 = 23.
  fw::UniqueHandle held(::CreateFileW((tree_ + L"\\f1").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.valid());
  EXPECT_EQ(23u, PathSize(tree_, &overLimit));
}

TEST_F(FolderTree, AFourGigabyteFileSetsTheLimitAndRefusesTheImport) {
  const std::wstring big = tree_ + L"\\sub\\deep\\big.bin";
  {
    // The file is made sparse so that its length does not need 4 GiB of real disk. The ioctl's
    // result is not checked, and without it SetEndOfFile needs the space.
    fw::UniqueHandle file(::CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(file.valid());
    DWORD returned = 0;
    ::DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER size;
    // A length of exactly kFileSizeLimit is enough to set overLimit, since the limit covers files
    // of that size or more.
    size.QuadPart = static_cast<LONGLONG>(kFileSizeLimit);
    ASSERT_TRUE(::SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(::SetEndOfFile(file.get())) << "the disk cannot hold a 4 GiB file: " << ::GetLastError();
  }
  bool overLimit = false;
  EXPECT_EQ(kFileSizeLimit + 123u, PathSize(tree_, &overLimit));
  EXPECT_TRUE(overLimit);

  // Only the source list holding the tree, and so big.bin, is refused. f1 and f2 alone pass.
  EXPECT_EQ(ImportAdmission::kOverFileLimit, CheckImportSpace({tree_ + L"\\f1", tree_}, L"C:", false, true));
  EXPECT_EQ(ImportAdmission::kOk, CheckImportSpace({tree_ + L"\\f1", tree_ + L"\\sub\\f2"}, L"C:", false, true));
  // A same-drive move and an unmounted area pass although big.bin is among the sources, so in
  // those cases its size is not held against the import.
  EXPECT_EQ(ImportAdmission::kOk, CheckImportSpace({tree_}, L"C:", true, true));    // same-drive move
  EXPECT_EQ(ImportAdmission::kOk, CheckImportSpace({tree_}, L"C:", false, false));  // area not mounted
}

TEST(FreeSpace, TotalAndAvailableOfTheDriveOrWhyNot) {
  std::uint64_t available = 0;
  // Any real folder on C: names the drive.
  const std::int64_t total = FreeSpace(L"C:\\windows", &available);
  EXPECT_GT(total, 0);
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, static_cast<std::uint64_t>(total));

  // The sentinel 77 shows that the failing calls below leave `available` as it was.
  available = 77;
  EXPECT_EQ(-1, FreeSpace(L"C", &available));
  EXPECT_EQ(-1, FreeSpace(L"", &available));
  // A drive letter with no drive cannot be queried, so the result is -2 and not -1.
  EXPECT_EQ(-2, FreeSpace(UnusedDrive() + L"\\x", &available));
  EXPECT_EQ(77u, available);
}

TEST_F(FileOperations, OpenFileWithoutAProgramStillLogsTheRunningLine) {
  const std::wstring odd = area_ + L"\\notes.cwnoprogram";
  MakeFile(odd, 4);
  // The extension has no associated program, so the shell reports none. The Running line is logged
  // anyway.
  EXPECT_EQ(OpenResult::kNoProgram, OpenFile(odd, Recorder()));
  EXPECT_EQ(OpenResult::kFailed, OpenFile(area_ + L"\\missing.cwnoprogram", Recorder()));
  // A drive root has no path below it: no line. (A drive that does not
  // exist, so that nothing is started.)
  EXPECT_NE(OpenResult::kOpened, OpenFile(UnusedDrive() + L"\\", Recorder()));
  // substr(3) drops "C:\" and the leading backslash is added back, so the log holds the path below
  // the drive root.
  const Lines expected = {{L"Running \"\\" + area_.substr(3) + L"\\notes.cwnoprogram\".", 0},
                          {L"Running \"\\" + area_.substr(3) + L"\\missing.cwnoprogram\".", 0}};
  EXPECT_EQ(expected, lines_);
}

// The texts must match character for character, including trailing spaces and embedded line
// breaks.
TEST(FileOperationMessages, TheStringTableHoldsTheExactTexts) {
  const struct {
    UINT id;
    const wchar_t* text;
  } cases[] = {
      {ImportRefusalMessage(ImportAdmission::kOverFileLimit), L"Can not import the file larger than 4GB.   "},
      {ImportRefusalMessage(ImportAdmission::kInsufficientSpace),
       L"Insufficient disk space to import the file.\nPlease backup the data in Cordwain and allocate   \nmore disk "
       L"space for Cordwain to import the file."},
      {OpenFailureMessage(OpenResult::kNoProgram), L"Cannot find a program to open this file.   "},
      {OpenFailureMessage(OpenResult::kFailed), L"Failed to run \"%s\"."},
      {IDS_LOG_RUNNING, L"Running \"%s\"."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, fw::LoadStr(c.id)) << c.id;
  // Results that need no message give id 0.
  EXPECT_EQ(0u, ImportRefusalMessage(ImportAdmission::kOk));
  EXPECT_EQ(0u, OpenFailureMessage(OpenResult::kOpened));
}

}  // namespace
}  // namespace cw
