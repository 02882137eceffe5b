#include "drop_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cw {
namespace {

std::u16string Repeat(std::size_t n) { return std::u16string(n, u'x'); }

// (S + 22) rounded up to the next multiple of 32 greater than S + 22, S the
// sum of 2 x (length + 1): an exact multiple still gets 32 bytes more.
TEST(DropListBlockSize, NextMultipleOf32AboveHeaderPathsAndFinalTerminator) {
  const struct {
    std::vector<std::u16string> paths;
    std::size_t s;
    std::size_t size;
  } cases[] = {
      {{}, 0, 32},                          // 22
      {{Repeat(1)}, 4, 32},                 // 26
      {{Repeat(3)}, 8, 32},                 // 30
      {{Repeat(4)}, 10, 64},                // 32 exactly: the next one
      {{Repeat(5)}, 12, 64},                // 34
      {{u"a", u"bc"}, 10, 64},              // 32 exactly, from two paths
      {{Repeat(20)}, 42, 96},               // 64 exactly
      {{Repeat(259), Repeat(259)}, 1040, 1088},  // 1062
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(c.size, DropListBlockSize(c.paths));
    EXPECT_EQ(c.size, BuildDropList(c.paths).size());
  }
}

// Header: offset 20, point (0, 0), non-client 0, wide 1; the paths in
// UTF-16LE one after another, each with its terminator; the rest zero.
TEST(BuildDropList, HeaderThenTerminatedWidePathsThenZeros) {
  const std::vector<std::uint8_t> block = BuildDropList({u"C:\\a", u"X:\\\u00e9"});
  std::vector<std::uint8_t> expected(64, 0);
  expected[0] = 20;
  expected[16] = 1;
  const char16_t text[] = u"C:\\a\0X:\\\u00e9";
  for (std::size_t i = 0; i < sizeof text / sizeof text[0] - 1; ++i) {
    expected[20 + 2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    expected[21 + 2 * i] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  EXPECT_EQ(expected, block);
}

TEST(ParseDropList, ReadsWhatBuildDropListWrote) {
  const std::vector<std::u16string> paths = {u"C:\\Documents\\report.doc", u"D:\\\u4e2d\u6587", u"Y:\\"};
  const std::vector<std::uint8_t> block = BuildDropList(paths);
  EXPECT_EQ(paths, ParseDropList(block.data(), block.size()));
}

// Blocks from other programs: 8-bit paths through the converter, and
// nothing read outside the block whatever the header says.
TEST(ParseDropList, StaysInsideMalformedBlocks) {
  const std::vector<std::uint8_t> good = BuildDropList({u"C:\\a", u"C:\\b"});
  std::vector<std::uint8_t> narrow(20, 0);
  narrow[0] = 20;
  for (char c : std::string("C:\\n1\0C:\\n2\0\0", 13)) narrow.push_back(static_cast<std::uint8_t>(c));
  std::vector<std::uint8_t> farOffset = good;
  farOffset[0] = 0xF0;
  std::vector<std::uint8_t> unterminated(good.begin(), good.begin() + 20 + 2 * 5 + 4);  // "C:\a\0" then "C:"

  const auto toWide = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  const struct {
    const char* what;
    std::vector<std::uint8_t> block;
    std::vector<std::u16string> paths;
  } cases[] = {
      {"8-bit paths", narrow, {u"C:\\n1", u"C:\\n2"}},
      {"header cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + 19), {}},
      {"offset beyond the block", farOffset, {}},
      {"last path not ended", unterminated, {u"C:\\a"}},
      {"empty list", BuildDropList({}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.paths, ParseDropList(c.block.data(), c.block.size(), toWide));
  }
  EXPECT_TRUE(ParseDropList(narrow.data(), narrow.size()).empty()) << "8-bit paths without a converter";
}

TEST(ChooseDropEffect, SameDriveOrOptionMovesCtrlOrShiftCopiesAndTheSourceHasItsSay) {
  constexpr std::uint32_t kBoth = kDropCopy | kDropMove;
  const struct {
    const char16_t* first;
    const char16_t* target;
    bool moveOption;
    bool ctrlOrShift;
    std::uint32_t allowed;
    std::uint32_t effect;
  } cases[] = {
      {u"C:\\in\\a.txt", u"Y:\\", false, false, kBoth, kDropCopy},     // another drive copies
      {u"C:\\in\\a.txt", u"Y:\\", true, false, kBoth, kDropMove},      // unless the option says move
      {u"y:\\docs\\a.txt", u"Y:\\", false, false, kBoth, kDropMove},   // within the drive, any case
      {u"Y:\\docs\\a.txt", u"Y:\\", false, true, kBoth, kDropCopy},    // Ctrl or Shift always copies
      {u"C:\\in\\a.txt", u"Y:\\", true, true, kBoth, kDropCopy},
      {u"", u"Y:\\", true, false, kBoth, kDropNone},                     // nothing dragged
      {u"C:\\in\\a.txt", u"", false, false, kBoth, kDropNone},          // no target
      {u"Y:\\a.txt", u"Y:\\b", false, false, kDropCopy, kDropCopy},      // a source that forbids moving
      {u"C:\\a.txt", u"Y:\\b", false, false, kDropMove, kDropNone},      // one that allows only a move
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first, c.first + std::char_traits<char16_t>::length(c.first)));
    EXPECT_EQ(c.effect, ChooseDropEffect(c.first, c.target, c.moveOption, c.ctrlOrShift, c.allowed));
  }
}

}  // namespace
}  // namespace cw
