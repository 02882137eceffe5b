// The mount tool's command line and the image name it gives the driver.
#include "vd_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MountCommandLine, ReadsTheRequestWithPathsWithOrWithoutBlanks) {
  struct Case {
    const wchar_t* line;
    int device;
    const wchar_t* image;
    unsigned long long mib;
    wchar_t letter;
  } const cases[] = {
      {L"C:\\PROGRA~1\\Cordwain\\vd.exe /mount 3 C:\\PROGRA~1\\Cordwain\\vx.img 35M Y:", 3,
       L"C:\\PROGRA~1\\Cordwain\\vx.img", 35, L'Y'},
      // The program's own path quoted, blanks in the image path, lower-case letter.
      {L"\"C:\\Program Files\\Cordwain\\vd.exe\" /mount 0 C:\\My Vault\\Cordwain\\vx.img 20480M z:", 0,
       L"C:\\My Vault\\Cordwain\\vx.img", 20480, L'Z'},
      // A quoted image path keeps its blanks exactly.
      {L"vd.exe /MOUNT 1 \"C:\\a  b\\vx.img\" 100m x:", 1, L"C:\\a  b\\vx.img", 100, L'X'},
      {L"vd.exe   /mount   2   C:\\vx.img   40M   B:  ", 2, L"C:\\vx.img", 40, L'B'},
  };
  for (const Case& c : cases) {
    vd::MountRequest request;
    ASSERT_TRUE(vd::ParseMountCommandLine(c.line, &request)) << testing::PrintToString(std::wstring(c.line));
    EXPECT_EQ(c.device, request.device);
    EXPECT_EQ(std::wstring(c.image), request.image);
    EXPECT_EQ(c.mib, request.sizeMiB);
    EXPECT_EQ(c.letter, request.letter);
  }
}

TEST(MountCommandLine, RefusesEverythingElse) {
  const std::vector<std::wstring> refused = {
      L"vd.exe",
      L"vd.exe /mount",
      L"vd.exe /mount 3 35M Y:",                  // no image
      L"vd.exe /unmount 3 C:\\vx.img 35M Y:",     // another verb
      L"vd.exe /mount 4 C:\\vx.img 35M Y:",       // device out of range
      L"vd.exe /mount -1 C:\\vx.img 35M Y:",
      L"vd.exe /mount 3x C:\\vx.img 35M Y:",
      L"vd.exe /mount 3 C:\\vx.img 35 Y:",        // size without M
      L"vd.exe /mount 3 C:\\vx.img 35MB Y:",
      L"vd.exe /mount 3 C:\\vx.img -35M Y:",
      L"vd.exe /mount 3 C:\\vx.img 35M Y",        // letter without colon
      L"vd.exe /mount 3 C:\\vx.img 35M YY:",
      L"vd.exe /mount 3 C:\\vx.img 35M 1:",
      L"vd.exe /mount 3 \"C:\\vx.img 35M Y:",     // unbalanced quote
      L"\"vd.exe /mount 3 C:\\vx.img 35M Y:",     // program name never closed
  };
  for (const std::wstring& line : refused) {
    vd::MountRequest request;
    EXPECT_FALSE(vd::ParseMountCommandLine(line, &request)) << testing::PrintToString(line);
  }
}

// Western European code page 1252 as the system's: names it can write pass,
// names it cannot write, or only as a best-fit look-alike, are refused.
TEST(NarrowExactly, GivesOnlyExactFormsInTheCodePage) {
  struct Case {
    const wchar_t* text;
    bool exact;
    const char* expected;
  } const cases[] = {
      {L"C:\\vault\\vx.img", true, "C:\\vault\\vx.img"},
      {L"C:\\Jos\u00e9\\\u00dcbung\\vx.img", true, "C:\\Jos\xe9\\\xdc" "bung\\vx.img"},
      {L"C:\\\u03a6\u03ac\u03ba\u03b5\u03bb\u03bf\u03c2\\vx.img", false, ""},  // Greek
      {L"C:\\\u0101\\vx.img", false, ""},  // a with macron: best fit would give "a"
      {L"C:\\\u6587\u4ef6\\vx.img", false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "left over";
    EXPECT_EQ(c.exact, vd::NarrowExactly(c.text, 1252, &out)) << testing::PrintToString(std::wstring(c.text));
    if (c.exact) {
      EXPECT_EQ(std::string(c.expected), out);
    }
  }
  std::string utf8;
  ASSERT_TRUE(vd::NarrowExactly(L"C:\\\u03a6\\\u6587.img", CP_UTF8, &utf8));
  EXPECT_EQ(std::string("C:\\\xce\xa6\\\xe6\x96\x87.img"), utf8);
}

}  // namespace
