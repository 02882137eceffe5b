#include "log_record.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_log_records.h"

namespace cw {
namespace {

void Append(std::vector<std::uint8_t>& file, const std::vector<std::uint8_t>& more) {
  file.insert(file.end(), more.begin(), more.end());
}

// A header as raw bytes, for lengths the encoder never writes.
std::vector<std::uint8_t> Header(std::int32_t code, std::int32_t time, std::int32_t length) {
  std::vector<std::uint8_t> h(kLogHeaderSize);
  for (int i = 0; i < 4; ++i) {
    h[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(code) >> (8 * i));
    h[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(time) >> (8 * i));
    h[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(length) >> (8 * i));
  }
  return h;
}

TEST(LogRecord, EncodesLittleEndianHeaderAndUtf16Text) {
  const std::vector<std::uint8_t> expected = {0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x5F,
                                              0x03, 0x00, 0x00, 0x00, 0x41, 0x00, 0xE9, 0x00, 0x3D, 0xD8};
  EXPECT_EQ(expected, EncodeLogRecord(3, 0x5F000001, u"A\u00E9\xD83D"));
  const std::vector<std::uint8_t> negative = {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF,
                                              0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(negative, EncodeLogRecord(-1, -2, u""));
}

// Records whose fields hold the line-feed byte 0x0A in every place (a
// reader that treated the file as text would break them), read back whole
// and in order, also from a source that gives one byte at a time.
TEST(LogRecord, RecordsReadBackUnchanged) {
  std::u16string tenUnits = u"\n\u0A0A12345678";
  ASSERT_EQ(10u, tenUnits.size());  // a length of 0x0A
  const std::vector<LogRecord> written = {
      {0x0A, 0x0A0A0A0A, tenUnits},
      {1, 0x5F000000, u"Correct password."},
      {3, -5, u"Wrong password."},
      {0, 0, u""},
      {0x0A0A, 0x7FFFFFFF, std::u16string(kLogTextMax, u'\x0A0A')},
      {2, 1, u"\xD83D\xDE00 \u00FC\u4E2D"},
  };
  std::vector<std::uint8_t> file;
  for (const LogRecord& r : written) Append(file, EncodeLogRecord(r.code, r.time, r.text));

  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    const std::vector<LogRecord> read = testing::ReadLogRecords(file, chunk);
    ASSERT_EQ(written.size(), read.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(written[i].code, read[i].code) << i;
      EXPECT_EQ(written[i].time, read[i].time) << i;
      EXPECT_EQ(written[i].text, read[i].text) << i;
    }
  }
}

// Two good records and then a tail: the reading shows the good records and
// stops at a tail it cannot take whole, whatever follows it.
TEST(LogRecord, ReadingEndsAtTheFirstIncompleteOrImplausibleRecord) {
  std::vector<std::uint8_t> good;
  Append(good, EncodeLogRecord(0, 100, u"Open Cordwain."));
  Append(good, EncodeLogRecord(1, 101, u"Correct password."));
  const std::vector<std::uint8_t> third = EncodeLogRecord(3, 102, u"Wrong password.");
  const std::vector<std::uint8_t> text1024(2 * 1024, 0x41);
  const std::vector<std::uint8_t> text1023(2 * 1023, 0x41);

  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> tail;
    std::size_t records;
  } const cases[] = {
      {"nothing more", {}, 2},
      {"header cut short", {std::vector<std::uint8_t>(third.begin(), third.begin() + 11)}, 2},
      {"text cut short", {std::vector<std::uint8_t>(third.begin(), third.end() - 1)}, 2},
      {"header only", {Header(3, 102, 15)}, 2},
      {"length -1", {Header(3, 102, -1), third}, 2},
      {"length INT_MIN", {Header(3, 102, INT32_MIN), third}, 2},
      {"length 1024", {Header(3, 102, 1024), text1024, third}, 2},
      {"length 1023", {Header(3, 102, 1023), text1023, third}, 4},
      {"whole third record", {third}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> file = good;
    for (const auto& piece : c.tail) Append(file, piece);
    const std::vector<LogRecord> read = testing::ReadLogRecords(file);
    ASSERT_EQ(c.records, read.size());
    EXPECT_EQ(u"Open Cordwain.", read[0].text);
    EXPECT_EQ(101, read[1].time);
    EXPECT_EQ(u"Correct password.", read[1].text);
  }
}

// A text longer than a reader takes is cut to 1023 units, never inside a
// surrogate pair, so that it and every record after it stay readable.
TEST(LogRecord, OverlongTextIsCutSoTheFileStaysReadable) {
  const std::u16string longText(1500, u'x');
  std::u16string pairAtCut(1022, u'y');
  pairAtCut += u"\xD83D\xDE00zz";
  std::vector<std::uint8_t> file;
  Append(file, EncodeLogRecord(1, 10, longText));
  Append(file, EncodeLogRecord(1, 11, pairAtCut));
  Append(file, EncodeLogRecord(3, 12, u"Wrong password."));

  const std::vector<LogRecord> read = testing::ReadLogRecords(file);
  ASSERT_EQ(3u, read.size());
  EXPECT_EQ(longText.substr(0, 1023), read[0].text);
  EXPECT_EQ(std::u16string(1022, u'y'), read[1].text);
  EXPECT_EQ(u"Wrong password.", read[2].text);
}

}  // namespace
}  // namespace cw
