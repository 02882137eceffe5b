/*
 * Checks the pure file-operation rules against hand-worked expectations, with maps and lambdas
 * answering in place of the file system. Path states come from a map in which every unlisted path
 * is absent. The import fixture records each path the size callback is asked about, so the tests
 * can show where a check stops. Narrow turns UTF-16 results into byte strings so that failures
 * print readable text.
 */
#include "file_operation_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "security_record.h"

namespace cw {
namespace {

// Each UTF-16 unit is converted to char on its own, which keeps the ASCII text used in these tests
// intact.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::vector<std::string> Narrow(const std::vector<std::u16string>& lines) {
  std::vector<std::string> out;
  for (const std::u16string& line : lines) out.push_back(Narrow(line));
  return out;
}

TEST(FileOperationSourceBuffer, EachPathTerminatedAndOneMoreTerminatorAtTheEnd) {
  const std::u16string buffer = BuildSourceBuffer({u"C:\\a.txt", u"X:\\", u"D:\\long folder\\b"});
  // The explicit length of 31 units (1 + 9 + 4 + 17) keeps the embedded terminators, where the
  // literal alone would stop at the first one.
  const std::u16string expected(u"C:\\a.txt\0X:\\\0D:\\long folder\\b\0\0", 1 + 9 + 4 + 17);
  EXPECT_EQ(expected.size(), buffer.size());
  EXPECT_EQ(expected, buffer);
  // No sources still give the single closing terminator.
  EXPECT_EQ(std::u16string(1, u'\0'), BuildSourceBuffer({}));
}

// The X: destination matches because X:\a.txt has X: before its last backslash; C:\X:\docs\a fails
// because its folder is C:\X:\docs, not X:\docs.
TEST(FileOperationFlags, RenameOnCollisionOnlyForACopyOfAFileBesideItself) {
  const struct {
    int code;
    std::vector<std::u16string> sources;
    const char16_t* destination;
    unsigned flags;
  } cases[] = {
      {kFileOpCopy, {u"X:\\docs\\a.txt"}, u"X:\\docs", kFileOpRenameOnCollision},
      {kFileOpCopy, {u"x:\\DOCS\\a.txt"}, u"X:\\docs", kFileOpRenameOnCollision},    // case does not matter
      {kFileOpCopy, {u"X:\\docs\\a.txt"}, u"X:\\docs\\", kFileOpRenameOnCollision},  // trailing backslash
      {kFileOpCopy, {u"X:\\a.txt"}, u"X:\\", kFileOpRenameOnCollision},              // drive root
      {kFileOpCopy, {u"X:\\a.txt"}, u"X:", kFileOpRenameOnCollision},
      {kFileOpCopy, {u"X:\\docs\\a.txt", u"C:\\b.txt"}, u"X:\\docs", kFileOpRenameOnCollision},  // first source decides
      {kFileOpCopy, {u"C:\\b.txt", u"X:\\docs\\a.txt"}, u"X:\\docs", 0},
      {kFileOpCopy, {u"X:\\docs\\sub\\a.txt"}, u"X:\\docs", 0},  // deeper down
      {kFileOpCopy, {u"X:\\docs2\\a.txt"}, u"X:\\docs", 0},      // a folder whose name only begins alike
      {kFileOpCopy, {u"C:\\X:\\docs\\a"}, u"X:\\docs", 0},        // the destination inside the path, not its folder
      {kFileOpCopy, {u"X:\\docs"}, u"X:\\docs", 0},               // the folder itself
      {kFileOpCopy, {}, u"X:\\docs", 0},
      {kFileOpMove, {u"X:\\docs\\a.txt"}, u"X:\\docs", 0},
      {kFileOpDelete, {u"X:\\docs\\a.txt"}, u"X:\\docs", 0},
      {kFileOpRename, {u"X:\\docs\\a.txt"}, u"X:\\docs", 0},
  };
  for (const auto& c : cases) {
    // The streamed message names the code, the first source and the destination, so a failing case
    // can be told apart.
    EXPECT_EQ(c.flags, FileOperationFlags(c.code, c.sources, c.destination))
        << "code " << c.code << " first source " << (c.sources.empty() ? "" : Narrow(c.sources[0])) << " to "
        << Narrow(c.destination);
  }
}

TEST(FileOperationCopyName, ShellStyleNamesCountFromTwo) {
  // An attempt of 1 uses no number, so numbering starts at 2.
  EXPECT_EQ(u"Copy of a.txt", CopyName(u"a.txt", 1));
  EXPECT_EQ(u"Copy (2) of a.txt", CopyName(u"a.txt", 2));
  EXPECT_EQ(u"Copy (13) of folder", CopyName(u"folder", 13));
}

// What exists after an operation, by path; everything else is absent.
PathStateOf StatesOf(std::map<std::u16string, PathState> states) {
  // The map is captured by value, so the returned function keeps its own copy after the argument
  // is gone.
  return [states](const std::u16string& path) {
    const auto it = states.find(path);
    return it == states.end() ? PathState::kAbsent : it->second;
  };
}

TEST(FileOperationLogLines, MoveAndCopyShowAreaPathsWithoutDriveAndOutsidePathsInFull) {
  // X:\docs, C:\out and X: are folders, so destinations naming them get \. appended; X:\new.txt is
  // a file and X:\gone is absent.
  const PathStateOf states = StatesOf({{u"X:\\docs", PathState::kFolder},
                                       {u"C:\\out", PathState::kFolder},
                                       {u"X:", PathState::kFolder},
                                       {u"X:\\new.txt", PathState::kFile}});
  // In the export case sameDrive keeps C:\out whole and takes X: off the source; in the X: case
  // without sameDrive the destination becomes \. and, being a folder, gains another \. to give
  // \.\.
  const struct {
    const char* what;
    int code;
    std::vector<std::u16string> sources;
    const char16_t* destination;
    bool sameDrive;
    // The lower-case x:\b does not equal the destination's X, so it stays whole, unlike SameDrive,
    // which ignores case.
    std::vector<std::string> lines;
  } cases[] = {
      {"import from another drive", kFileOpCopy, {u"C:\\in\\a.txt"}, u"X:\\docs", false,
       {"Copy \"C:\\in\\a.txt\"->\"\\docs\\.\""}},
      {"import by move", kFileOpMove, {u"C:\\in\\a.txt", u"D:\\b"}, u"X:\\docs", false,
       {"Move \"C:\\in\\a.txt\"->\"\\docs\\.\"", "Move \"D:\\b\"->\"\\docs\\.\""}},
      {"export", kFileOpCopy, {u"X:\\docs\\a.txt"}, u"C:\\out", true, {"Copy \"\\docs\\a.txt\"->\"C:\\out\\.\""}},
      {"a source on the destination's drive sets same-drive from there on", kFileOpCopy,
       {u"C:\\a", u"X:\\b", u"D:\\c"}, u"X:\\docs", false,
       {"Copy \"C:\\a\"->\"\\docs\\.\"", "Copy \"\\b\"->\"\\docs\\.\"", "Copy \"\\c\"->\"\\docs\\.\""}},
      {"drive letters compared as they are", kFileOpCopy, {u"x:\\b"}, u"X:\\docs", false,
       {"Copy \"x:\\b\"->\"\\docs\\.\""}},
      {"a destination that is no folder gets no dot", kFileOpCopy, {u"C:\\a"}, u"X:\\new.txt", false,
       {"Copy \"C:\\a\"->\"\\new.txt\""}},
      {"a destination that does not exist gets no dot", kFileOpMove, {u"C:\\a"}, u"X:\\gone", false,
       {"Move \"C:\\a\"->\"\\gone\""}},
      {"a two-character destination outside the drive rule", kFileOpCopy, {u"C:\\a"}, u"X:", false,
       {"Copy \"C:\\a\"->\"\\.\\.\""}},
      {"a two-character destination kept whole on the same drive", kFileOpCopy, {u"X:\\a"}, u"X:", true,
       {"Copy \"\\a\"->\"X:\\.\""}},
      {"a short source kept whole", kFileOpCopy, {u"C:"}, u"C:\\out", true, {"Copy \"C:\"->\"C:\\out\\.\""}},
  };
  // Every case runs as finished, so no source is skipped for still existing; the states only
  // decide the trailing dot.
  for (const auto& c : cases) {
    EXPECT_EQ(c.lines, Narrow(FileOperationLogLines(c.code, c.sources, c.destination, c.sameDrive, true, states)))
        << c.what;
  }
}

TEST(FileOperationLogLines, DeleteAndRenameLogOnlyWhatIsGone) {
  const PathStateOf states = StatesOf({{u"X:\\kept.txt", PathState::kFile}, {u"X:\\old", PathState::kFolder}});
  // X:\kept.txt still exists and is left out; X:\dir is not in the map and so counts as deleted.
  EXPECT_EQ((std::vector<std::string>{"Delete \"\\gone.txt\"", "Delete \"\\dir\""}),
            Narrow(FileOperationLogLines(kFileOpDelete, {u"X:\\gone.txt", u"X:\\kept.txt", u"X:\\dir"}, u"", true, true,
                                         states)));
  // X: has only two characters, so it is logged whole.
  EXPECT_EQ(std::vector<std::string>{"Delete \"X:\"" },
            Narrow(FileOperationLogLines(kFileOpDelete, {u"X:"}, u"", true, true, states)));
  EXPECT_EQ(std::vector<std::string>{"Rename \"\\a.txt\"->\"\\b.txt\""},
            Narrow(FileOperationLogLines(kFileOpRename, {u"X:\\a.txt"}, u"X:\\b.txt", true, true, states)));
  // X:\old is still a folder, so the rename is not logged.
  EXPECT_TRUE(FileOperationLogLines(kFileOpRename, {u"X:\\old"}, u"X:\\new", true, true, states).empty());
  // Codes outside 1 to 4 fall to the default branch and produce nothing.
  EXPECT_TRUE(FileOperationLogLines(0, {u"X:\\a"}, u"X:\\b", true, true, states).empty());
  EXPECT_TRUE(FileOperationLogLines(5, {u"X:\\a"}, u"X:\\b", true, true, states).empty());
}

TEST(FileOperationLogLines, AnUnfinishedOperationLogsOnlyWhatIsGone) {
  // The shell failed or was cancelled part way: "C:\\moved" and the
  // deleted file are gone, the rest is still there.
  const PathStateOf states = StatesOf({{u"X:\\docs", PathState::kFolder},
                                       {u"C:\\stayed", PathState::kFile},
                                       {u"X:\\kept.txt", PathState::kFile},
                                       {u"X:\\old", PathState::kFile}});
  // C:\stayed still exists and is skipped; only C:\moved, which the state reports absent, is
  // logged.
  EXPECT_EQ(std::vector<std::string>{"Move \"C:\\moved\"->\"\\docs\\.\""},
            Narrow(FileOperationLogLines(kFileOpMove, {u"C:\\stayed", u"C:\\moved"}, u"X:\\docs", false, false,
                                         states)));
  // An unfinished copy logs nothing, even though its source is absent.
  EXPECT_TRUE(FileOperationLogLines(kFileOpCopy, {u"C:\\moved"}, u"X:\\docs", false, false, states).empty());
  EXPECT_EQ(std::vector<std::string>{"Delete \"\\gone.txt\""},
            Narrow(FileOperationLogLines(kFileOpDelete, {u"X:\\kept.txt", u"X:\\gone.txt"}, u"", true, false,
                                         states)));
  // X:\old still exists, so nothing shows that the rename happened.
  EXPECT_TRUE(FileOperationLogLines(kFileOpRename, {u"X:\\old"}, u"X:\\new", true, false, states).empty());
}

TEST(FileOperationRunningLine, PathBelowTheRootWithALeadingBackslash) {
  EXPECT_EQ(u"\\docs\\a.txt", RunningLogArgument(u"X:\\docs\\a.txt"));
  EXPECT_EQ(u"\\a", RunningLogArgument(u"X:\\a"));
  // Three characters or fewer give an empty argument and therefore no log line.
  EXPECT_EQ(u"", RunningLogArgument(u"X:\\"));
  EXPECT_EQ(u"", RunningLogArgument(u""));
}

TEST(ImportRules, SameDriveByFirstLetterAndCodeFromTheOption) {
  EXPECT_TRUE(SameDrive(u"X:\\docs", u"x:\\a"));
  EXPECT_FALSE(SameDrive(u"X:\\docs", u"C:\\a"));
  EXPECT_FALSE(SameDrive(u"", u"C:\\a"));
  EXPECT_FALSE(SameDrive(u"X:\\docs", u""));

  EXPECT_EQ(kFileOpMove, ImportCode(kFileOpMove, 0));
  EXPECT_EQ(kFileOpCopy, ImportCode(kFileOpCopy, kOptionMoveOnImport));
  for (int code : {0, 3, 4, -1}) {
    // Any code other than 1 or 2 follows the move bit alone; the other option bits make no
    // difference.
    EXPECT_EQ(kFileOpMove, ImportCode(code, kOptionMoveOnImport | kOptionActivityLog)) << code;
    // The complement sets every bit except the move bit, and the result is still a copy.
    EXPECT_EQ(kFileOpCopy, ImportCode(code, static_cast<std::uint8_t>(~kOptionMoveOnImport))) << code;
  }
}

// Each test gets a fresh fixture, so asked starts empty and sizes holds its defaults.
class ImportAdmissionTest : public ::testing::Test {
 protected:
  // Sizes by source; a source listed in `overLimit` holds a file of 4 GiB.
  std::map<std::u16string, std::uint64_t> sizes{{u"C:\\a", 600}, {u"C:\\b", 400}, {u"C:\\big", 5}};
  std::vector<std::u16string> asked;
  // Records each queried path in order; only C:\big reports the 4 GiB file, even though its own
  // size is just 5.
  SourceSizeOf sizeOf = [this](const std::u16string& path, bool* overLimit) {
    asked.push_back(path);
    *overLimit = path == u"C:\\big";
    // operator[] gives 0 for a path not in the map.
    return sizes[path];
  };
};

TEST_F(ImportAdmissionTest, TotalEqualToFreeFitsOneByteMoreDoesNot) {
  // 600 + 400 = 1000 equals the free bytes and fits; with 999 free the sum exceeds it.
  EXPECT_EQ(ImportAdmission::kOk, AdmitImport({u"C:\\a", u"C:\\b"}, 1000, false, true, sizeOf));
  EXPECT_EQ(ImportAdmission::kInsufficientSpace, AdmitImport({u"C:\\a", u"C:\\b"}, 999, false, true, sizeOf));
  // A single 600-byte source against 0 free bytes is refused.
  EXPECT_EQ(ImportAdmission::kInsufficientSpace, AdmitImport({u"C:\\a"}, 0, false, true, sizeOf));
  // An empty selection adds nothing and fits even with no space.
  EXPECT_EQ(ImportAdmission::kOk, AdmitImport({}, 0, false, true, sizeOf));
}

TEST_F(ImportAdmissionTest, AFileOverTheLimitRefusesEvenWithRoomToSpare) {
  // Even the largest free-space value cannot outweigh the over-limit flag.
  EXPECT_EQ(ImportAdmission::kOverFileLimit, AdmitImport({u"C:\\a", u"C:\\big", u"C:\\b"}, ~0ull, false, true, sizeOf));
  EXPECT_EQ((std::vector<std::u16string>{u"C:\\a", u"C:\\big"}), asked);  // stops at the first refusal
}

TEST_F(ImportAdmissionTest, RefusesAtTheFirstSourceThatDoesNotFit) {
  // The over-limit source after the one that overflows is never reached.
  EXPECT_EQ(ImportAdmission::kInsufficientSpace,
            AdmitImport({u"C:\\a", u"C:\\b", u"C:\\big"}, 700, false, true, sizeOf));
  // Only the first two sources were asked: 600 fits in 700 and 1000 does not.
  EXPECT_EQ((std::vector<std::u16string>{u"C:\\a", u"C:\\b"}), asked);
}

TEST_F(ImportAdmissionTest, SumsThatWrapAroundDoNotFit) {
  sizes[u"C:\\a"] = ~0ull - 10;
  sizes[u"C:\\b"] = 20;
  // The first size fits under max - 5 with 10 left before wrapping; adding 20 would wrap, so the
  // import is refused instead of being summed.
  EXPECT_EQ(ImportAdmission::kInsufficientSpace, AdmitImport({u"C:\\a", u"C:\\b"}, ~0ull - 5, false, true, sizeOf));
}

TEST_F(ImportAdmissionTest, SameDriveMoveAndUnmountedAreaAreNotChecked) {
  EXPECT_EQ(ImportAdmission::kOk, AdmitImport({u"C:\\big", u"C:\\a"}, 0, true, true, sizeOf));
  EXPECT_EQ(ImportAdmission::kOk, AdmitImport({u"C:\\big", u"C:\\a"}, 0, false, false, sizeOf));
  // Neither unchecked case asks about any source, so the over-limit file and the zero space go
  // unnoticed.
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace cw
