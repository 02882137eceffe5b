// The activity log file under Windows: appending with the "Write log"
// option, the program's log texts from its string table, reading back,
// deleting.
#include "activity_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "app_state.h"
#include "record_store.h"
#include "resource.h"
#include "test_files.h"
#include "test_folders.h"
#include "wide.h"

namespace cw {
namespace {

struct ReadRecord {
  std::wstring text;
  std::int32_t time = 0;
  int code = 0;
};

class ActivityLog : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::MakeProgramFolder(L"cw_log_");
    Record().record = SecurityRecord::Fresh(0x5F000001);
    SetWriteLog(true);
  }
  void TearDown() override { testing::RemoveProgramFolder(folder_); }

  static void SetWriteLog(bool on) {
    const std::uint8_t options = Record().record.options();
    Record().record.set_options(on ? options | kOptionActivityLog : options & ~kOptionActivityLog);
  }

  // Every record the reader gives, in file order.
  static std::vector<ReadRecord> ReadAll() {
    std::vector<ReadRecord> records;
    LogReader reader;
    if (!reader.Open()) return records;
    ReadRecord r;
    while (reader.Next(&r.text, &r.time, &r.code)) records.push_back(r);
    // Past the end it stays at the end.
    EXPECT_FALSE(reader.Next(&r.text, &r.time, &r.code));
    reader.Close();
    return records;
  }

  static bool LogExists() { return ::GetFileAttributesW(LogPath().c_str()) != INVALID_FILE_ATTRIBUTES; }

  std::wstring folder_;
};

// The four session lines with their exact texts and codes, appended after
// what the file already held (never truncated) with the time of writing.
TEST_F(ActivityLog, LogMessageAppendsTheProgramsTextsAfterTheExistingRecords) {
  const std::vector<std::uint8_t> earlier = EncodeLogRecord(1, 12345, u"Backup \"a\".");
  ASSERT_TRUE(testing::WriteFileBytes(LogPath(), earlier));
  struct Case {
    UINT id;
    int code;
    const wchar_t* text;
  } const cases[] = {
      {IDS_LOG_WRONG, 3, L"Wrong password."},
      {IDS_LOG_CORRECT, 1, L"Correct password."},
      {IDS_LOG_OPEN, 0, L"Open Cordwain."},
      {IDS_LOG_CLOSE, 0, L"Close Cordwain."},
  };
  const auto before = static_cast<std::int32_t>(std::time(nullptr));
  for (const Case& c : cases) LogMessage(c.id, c.code);
  LogMessage(1, 0);  // no such string: nothing
  const auto after = static_cast<std::int32_t>(std::time(nullptr));

  const std::vector<ReadRecord> read = ReadAll();
  ASSERT_EQ(1 + std::size(cases), read.size());
  EXPECT_EQ(L"Backup \"a\".", read[0].text);
  EXPECT_EQ(12345, read[0].time);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const ReadRecord& r = read[i + 1];
    EXPECT_EQ(cases[i].text, r.text) << cases[i].id;
    EXPECT_EQ(cases[i].code, r.code) << cases[i].id;
    EXPECT_GE(r.time, before) << cases[i].id;
    EXPECT_LE(r.time, after) << cases[i].id;
  }
  // Byte for byte: the earlier record, then the new ones, nothing between.
  std::vector<std::uint8_t> expected = earlier;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::vector<std::uint8_t> record = EncodeLogRecord(read[i + 1].code, read[i + 1].time, ToU16(read[i + 1].text));
    expected.insert(expected.end(), record.begin(), record.end());
  }
  EXPECT_EQ(expected, testing::ReadFileBytes(LogPath()));
}

// With "Write log" off, or with an empty text, the file stays as it was and
// a missing file is not created; a work folder that is gone loses the record
// without a word.
TEST_F(ActivityLog, NothingIsWrittenWithWriteLogOffOrAnEmptyText) {
  const std::vector<std::uint8_t> existing = EncodeLogRecord(0, 1, u"Open Cordwain.");
  struct Case {
    const char* name;
    bool writeLog;
    bool fileThere;
    const wchar_t* text;
  } const cases[] = {
      {"off, file there", false, true, L"Correct password."},
      {"off, no file", false, false, L"Correct password."},
      {"empty text, file there", true, true, L""},
      {"empty text, no file", true, false, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::DeleteFileW(LogPath().c_str());
    if (c.fileThere) {
      ASSERT_TRUE(testing::WriteFileBytes(LogPath(), existing));
    }
    SetWriteLog(c.writeLog);
    LogText(c.text, 1);
    if (!c.writeLog) LogMessage(IDS_LOG_CORRECT, 1);
    if (c.fileThere) {
      EXPECT_EQ(existing, testing::ReadFileBytes(LogPath()));
    } else {
      EXPECT_FALSE(LogExists());
    }
  }

  SetWriteLog(true);
  ::DeleteFileW(LogPath().c_str());
  ASSERT_TRUE(::RemoveDirectoryW(App().workFolder.c_str()));
  LogText(L"Wrong password.", 3);
  EXPECT_FALSE(LogExists());
}

// After the log is deleted the next event creates a fresh file holding that
// one record.
TEST_F(ActivityLog, DeleteLogThenTheNextEventMakesAFreshSingleRecordFile) {
  LogMessage(IDS_LOG_OPEN, 0);
  LogMessage(IDS_LOG_CLOSE, 0);
  ASSERT_EQ(2u, ReadAll().size());

  DeleteLog();
  EXPECT_FALSE(LogExists());
  LogReader reader;
  EXPECT_FALSE(reader.Open());

  LogMessage(IDS_LOG_WRONG, 3);
  const std::vector<ReadRecord> read = ReadAll();
  ASSERT_EQ(1u, read.size());
  EXPECT_EQ(L"Wrong password.", read[0].text);
  EXPECT_EQ(3, read[0].code);
  EXPECT_EQ(EncodeLogRecord(3, read[0].time, u"Wrong password."), testing::ReadFileBytes(LogPath()));
}

// DeleteLog says whether the file is gone: a missing file counts as gone; a
// file another program holds open without letting it be deleted stays, and
// so does every record in it.
TEST_F(ActivityLog, DeleteLogSaysWhetherTheFileIsGone) {
  EXPECT_TRUE(DeleteLog());  // none there
  LogMessage(IDS_LOG_OPEN, 0);
  const std::vector<std::uint8_t> written = testing::ReadFileBytes(LogPath());
  ASSERT_FALSE(written.empty());
  {
    fw::UniqueHandle held(::CreateFileW(LogPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.valid());
    EXPECT_FALSE(DeleteLog());
    EXPECT_EQ(written, testing::ReadFileBytes(LogPath()));
  }
  EXPECT_TRUE(DeleteLog());
  EXPECT_FALSE(LogExists());
}

// A file whose last record was cut short (a write that did not finish)
// shows every complete record before it.
TEST_F(ActivityLog, ReaderShowsTheCompleteRecordsBeforeACutOne) {
  std::vector<std::uint8_t> file = EncodeLogRecord(0, 100, u"Open Cordwain.");
  const std::vector<std::uint8_t> second = EncodeLogRecord(1, 101, u"Correct password.");
  file.insert(file.end(), second.begin(), second.end());
  const std::vector<std::uint8_t> third = EncodeLogRecord(3, 102, u"Wrong password.");
  file.insert(file.end(), third.begin(), third.end() - 3);
  ASSERT_TRUE(testing::WriteFileBytes(LogPath(), file));

  const std::vector<ReadRecord> read = ReadAll();
  ASSERT_EQ(2u, read.size());
  EXPECT_EQ(L"Open Cordwain.", read[0].text);
  EXPECT_EQ(0, read[0].code);
  EXPECT_EQ(100, read[0].time);
  EXPECT_EQ(L"Correct password.", read[1].text);
  EXPECT_EQ(1, read[1].code);
  EXPECT_EQ(101, read[1].time);
}

// A log file goes by the work folder and the record it is given, not by
// the program's: the program's log stays untouched.
TEST_F(ActivityLog, ALogFileFollowsTheStateAndRecordItIsGiven) {
  AppState state;
  state.SetProgramFolder(App().workFolder);  // its work folder lies inside the program's
  ASSERT_TRUE(::CreateDirectoryW(state.workFolder.c_str(), nullptr));
  SecurityRecord record = SecurityRecord::Fresh(1);
  record.set_options(record.options() | kOptionActivityLog);
  SetWriteLog(false);
  const ActivityLogFile log(state, record);

  EXPECT_EQ(state.workFolder + L"VXlog.log", log.Path());
  log.Message(IDS_LOG_OPEN, 0);
  record.set_options(record.options() & ~kOptionActivityLog);
  SetWriteLog(true);
  log.Text(L"Close Cordwain.", 0);

  LogReader reader;
  ASSERT_TRUE(reader.Open(log.Path()));
  std::wstring text;
  std::int32_t time = 0;
  int code = -1;
  ASSERT_TRUE(reader.Next(&text, &time, &code));
  EXPECT_EQ(L"Open Cordwain.", text);
  EXPECT_FALSE(reader.Next(&text, &time, &code)) << "written with the log's record switched off";
  reader.Close();
  EXPECT_FALSE(LogExists());

  EXPECT_TRUE(log.Delete());
  ::RemoveDirectoryW(state.workFolder.c_str());
}

}  // namespace
}  // namespace cw
