// Windows-side tests of the jobs' drive checks: the free-space prompt with
// Retry and Cancel, the space checks before a job starts, and the kinds of
// drive a job accepts. A full disk or a CD-ROM drive cannot be arranged here,
// so this program links the engine itself (not the library, whose exports
// stay the seven names) and plays the target's drive through the engine's
// drive-query table. Every other drive answers with the system's calls, so a
// job that asks about the wrong drive gets real answers and fails the test.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "drive_queries.h"
#include "job.h"
#include "job_runner.h"
#include "resource.h"
#include "sealcore_test_util.h"
#include "ui_driver.h"

namespace {

namespace ui = fw::testing;
using namespace cw::testing;
using cw::JobKind;

constexpr std::uint64_t kPlenty = std::uint64_t(1) << 40;
// Room for the test's files, but within the margin: asked again each time.
constexpr std::uint64_t kNearFull = std::uint64_t(1) << 20;

// The files every job here works on: one piece, and three pieces of which
// the last is short (16,384 + 16,384 + 7,232 bytes).
const std::vector<std::uint8_t> kSmall = PatternBytes(100, 1);
const std::vector<std::uint8_t> kLarge = PatternBytes(40000, 2);
constexpr std::uint64_t kTotal = 40100;

// One drive played for the engine: its type, and its free space as a script
// of answers given in turn (the last one repeats). Installed for its
// lifetime; only one at a time.
class PlayedDrive {
public:
    PlayedDrive(wchar_t letter, UINT type, std::vector<std::uint64_t> freeSpace)
        : letter_(letter), type_(type), freeSpace_(std::move(freeSpace)) {
        current_ = this;
        cw::g_driveQueries = {&FreeSpace, &DriveType};
    }
    ~PlayedDrive() {
        cw::g_driveQueries = cw::SystemDriveQueries();
        current_ = nullptr;
    }
    PlayedDrive(const PlayedDrive&) = delete;
    PlayedDrive& operator=(const PlayedDrive&) = delete;

    // How often the job asked for the played drive's free space.
    std::size_t spaceQueries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    // "X:" or "X:\" naming the played drive, in either case.
    bool Plays(LPCWSTR root) const {
        if (root == nullptr) return false;
        std::size_t n = std::wcslen(root);
        return (n == 2 || (n == 3 && root[2] == L'\\')) && root[1] == L':' &&
               static_cast<wchar_t>(std::towupper(root[0])) == letter_;
    }

    static BOOL WINAPI FreeSpace(LPCWSTR root, PULARGE_INTEGER available, PULARGE_INTEGER total,
                                 PULARGE_INTEGER free) {
        PlayedDrive& self = *current_;
        if (!self.Plays(root)) return cw::SystemDriveQueries().freeSpace(root, available, total, free);
        std::uint64_t answer;
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            answer = self.freeSpace_[std::min(self.asked_, self.freeSpace_.size() - 1)];
            ++self.asked_;
        }
        if (available) available->QuadPart = answer;
        if (total) total->QuadPart = kPlenty * 2;
        if (free) free->QuadPart = answer;
        return TRUE;
    }

    static UINT WINAPI DriveType(LPCWSTR root) {
        PlayedDrive& self = *current_;
        return self.Plays(root) ? self.type_ : cw::SystemDriveQueries().driveType(root);
    }

    static inline PlayedDrive* current_ = nullptr;
    const wchar_t letter_;
    const UINT type_;
    const std::vector<std::uint64_t> freeSpace_;
    std::mutex mutex_;
    std::size_t asked_ = 0;
};

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

const Contents kBothFiles = {{L"a.txt", kSmall}, {L"b.bin", kLarge}};

class DriveChecksTest : public ::testing::Test {
protected:
    void SetUp() override {
        cw::InitEngineModule(::GetModuleHandleW(nullptr));
        std::wstring name = Widen(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Sources and the archive to restore in the temporary folder; the
        // job's target (archive to write, destination) below the current
        // folder, which under Wine is on another drive.
        sources = TempFolder((L"drive_" + name).c_str());
        wchar_t current[MAX_PATH];
        ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH, current), 0u);
        target = std::wstring(current) + L"\\sealcore_drive_" + name + L"_" + std::to_wstring(::GetCurrentProcessId());
        RemoveTree(target);  // left by a run that was killed
        ASSERT_TRUE(::CreateDirectoryW(target.c_str(), nullptr));
        ASSERT_EQ(target[1], L':') << "the target must be on a drive letter";
        targetDrive = static_cast<wchar_t>(std::towupper(target[0]));
        WriteFile(sources + L"\\a.txt", kSmall);
        WriteFile(sources + L"\\b.bin", kLarge);
        const std::u16string pw(kPassword, kPassword + std::wcslen(kPassword));
        WriteFile(sources + L"\\in.exe", cw::testing::BuildArchive({{u"a.txt", kSmall}, {u"b.bin", kLarge}}, pw));
        archive = target + L"\\out.exe";
        destination = target + L"\\dest";
    }
    void TearDown() override {
        RemoveTree(target);
        RemoveTree(sources);
        cw::ExitEngineModule(::GetModuleHandleW(nullptr));
    }

    struct Outcome {
        LONG result = 1234;
        std::vector<ui::MessageBoxSeen> boxes;  // every message box, in order
        std::wstring problems;
    };

    // Runs one job (a backup of a.txt and b.bin into `archive`, which holds
    // "OLD" before, or a restore of in.exe into `destination`), answering its
    // password dialog and then each message box it shows: the first ones with
    // `answers`, any further one with OK.
    Outcome RunJob(JobKind kind, const std::vector<int>& answers) {
        RemoveTree(target);
        ::CreateDirectoryW(target.c_str(), nullptr);
        WriteFile(archive, {'O', 'L', 'D'});
        Outcome outcome;
        std::atomic<bool> finished{false};
        RunDriven(
            [&] {
                outcome.result = kind == JobKind::kBackup
                                     ? cw::RunBackupJob({sources + L"\\a.txt", sources + L"\\b.bin"}, archive)
                                     : cw::RunRestoreJob(sources + L"\\in.exe", destination);
                finished = true;
            },
            [&](std::wstring& p) {
                if (kind == JobKind::kBackup) {
                    AnswerBackupPassword(kPassword, kPassword, p);
                } else {
                    AnswerRestorePassword(kPassword, p);
                }
                // The job ends only after its last message box was answered,
                // so every box it shows is seen before `finished` is set.
                while (!finished) {
                    std::size_t n = outcome.boxes.size();
                    ui::MessageBoxSeen box = ui::AnswerMessageBox(n < answers.size() ? answers[n] : IDOK, 50);
                    if (box.hwnd != nullptr) outcome.boxes.push_back(box);
                }
            },
            outcome.problems);
        return outcome;
    }

    std::wstring sources, target, archive, destination;
    wchar_t targetDrive = 0;
};

// Checks that a box is the free-space prompt: its exact text, a stop icon,
// Retry and Cancel only.
void ExpectSpacePrompt(const ui::MessageBoxSeen& box, const std::string& where) {
    EXPECT_EQ(box.text, Expected(IDS_NO_DISK_SPACE_RETRY)) << where;
    EXPECT_EQ(box.caption, L"Cordwain") << where;
    EXPECT_EQ(box.icon, static_cast<UINT>(MB_ICONSTOP)) << where;
    EXPECT_EQ(box.buttons, (std::vector<int>{IDCANCEL, IDRETRY})) << where;
}

void ExpectClosingMessage(const ui::MessageBoxSeen& box, UINT text, const std::string& where) {
    EXPECT_EQ(box.text, Expected(text)) << where;
    EXPECT_EQ(box.caption, L"Result") << where;
    EXPECT_EQ(box.icon, static_cast<UINT>(MB_ICONSTOP)) << where;
}

// The free space of the target's drive, answered in turn to each question
// the job asks: a backup asks once for the whole job (40,100 bytes), then
// before each file (100, then 40,000 bytes); a restore asks once for the
// whole job, then before writing each piece (100; 16,384, 16,384, 7,232).
// A drive that showed more than the margin to spare beyond what the job
// needs is not asked again within a second. Each script is used up
// exactly, so a job that asks more or less often, or compares against the
// wrong length, fails its case.
TEST_F(DriveChecksTest, FreeSpacePromptAndUpFrontChecks) {
    struct Case {
        const char* what;
        JobKind kind;
        std::vector<std::uint64_t> freeSpace;
        std::vector<int> prompts;  // the free-space prompts expected, each answered with this button
        LONG result;
        UINT closing;  // closing message after the prompts; 0: none
    };
    const Case cases[] = {
        {"backup: exactly enough passes; Retry while still short asks again; enough completes the job",
         JobKind::kBackup, {kTotal, 100, 39999, 39999, 40000}, {IDRETRY, IDRETRY}, cw::kResultDone, 0},
        {"backup: Cancel at the prompt for the second file", JobKind::kBackup, {kPlenty, kNearFull, 39999},
         {IDCANCEL}, cw::kResultDiskSpaceCancelled, 0},
        {"backup: a drive with room to spare is asked once for all files", JobKind::kBackup, {kPlenty, kPlenty},
         {}, cw::kResultDone, 0},
        {"backup: the margin beyond both files is enough", JobKind::kBackup,
         {kPlenty, cw::kSpaceMargin + 40100}, {}, cw::kResultDone, 0},
        {"backup: one byte less and the second file asks again", JobKind::kBackup,
         {kPlenty, cw::kSpaceMargin + 40099, 40000}, {}, cw::kResultDone, 0},
        {"backup: one byte short for the whole job", JobKind::kBackup, {kTotal - 1}, {}, cw::kResultNoDiskSpace,
         IDS_NO_DISK_SPACE},
        {"restore: each piece is checked against its own length", JobKind::kRestore,
         {kTotal, 100, 16383, 16384, 16384, 7231, 7232}, {IDRETRY, IDRETRY}, cw::kResultDone, 0},
        {"restore: Cancel at the prompt for the second piece of the second file", JobKind::kRestore,
         {kPlenty, kNearFull, kNearFull, 0}, {IDCANCEL}, cw::kResultDiskSpaceCancelled, 0},
        {"restore: a drive with room to spare is asked once for all pieces", JobKind::kRestore,
         {kPlenty, kPlenty}, {}, cw::kResultDone, 0},
        {"restore: one byte short for the whole job", JobKind::kRestore, {kTotal - 1}, {}, cw::kResultNoDiskSpace,
         IDS_NO_DISK_SPACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlayedDrive drive(targetDrive, DRIVE_FIXED, c.freeSpace);
        Outcome outcome = RunJob(c.kind, c.prompts);
        EXPECT_EQ(outcome.problems, L"");
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(drive.spaceQueries(), c.freeSpace.size());
        EXPECT_EQ(outcome.boxes.size(), c.prompts.size() + (c.closing != 0 ? 1 : 0));
        for (std::size_t i = 0; i < std::min(c.prompts.size(), outcome.boxes.size()); ++i) {
            ExpectSpacePrompt(outcome.boxes[i], "prompt " + std::to_string(i));
        }
        if (c.closing != 0 && !outcome.boxes.empty()) {
            ExpectClosingMessage(outcome.boxes.back(), c.closing, "closing message");
        }

        if (c.kind == JobKind::kBackup) {
            EXPECT_EQ(FilesIn(target, L"*.tmp").size(), 0u) << "temporary file left";
            if (c.result == cw::kResultDone) {
                EXPECT_TRUE(ArchiveContents(archive) == kBothFiles) << "archive does not hold both files";
            } else {
                EXPECT_TRUE(ReadFile(archive) == std::vector<std::uint8_t>({'O', 'L', 'D'})) << "old archive changed";
            }
        } else {
            // Files restored before a Cancel stay; an up-front refusal writes nothing.
            if (c.result == cw::kResultNoDiskSpace) {
                EXPECT_FALSE(Exists(destination + L"\\a.txt"));
            } else {
                EXPECT_TRUE(ReadFile(destination + L"\\a.txt") == kSmall);
            }
            EXPECT_EQ(ReadFile(destination + L"\\b.bin") == kLarge, c.result == cw::kResultDone);
        }
    }
}

// A job's target must be on a removable, fixed or network drive.
TEST_F(DriveChecksTest, TargetOnCdRomOrRamDiskIsAnInvalidPath) {
    struct Case {
        const char* what;
        JobKind kind;
        UINT type;
        LONG result;
    };
    const Case cases[] = {
        {"backup to a CD-ROM drive", JobKind::kBackup, DRIVE_CDROM, cw::kResultInvalidPath},
        {"backup to a RAM disk", JobKind::kBackup, DRIVE_RAMDISK, cw::kResultInvalidPath},
        {"backup to a removable drive", JobKind::kBackup, DRIVE_REMOVABLE, cw::kResultDone},
        {"backup to a network drive", JobKind::kBackup, DRIVE_REMOTE, cw::kResultDone},
        {"restore onto a CD-ROM drive", JobKind::kRestore, DRIVE_CDROM, cw::kResultInvalidPath},
        {"restore onto a RAM disk", JobKind::kRestore, DRIVE_RAMDISK, cw::kResultInvalidPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlayedDrive drive(targetDrive, c.type, {kPlenty});
        Outcome outcome = RunJob(c.kind, {});
        EXPECT_EQ(outcome.problems, L"");
        EXPECT_EQ(outcome.result, c.result);
        if (c.result == cw::kResultInvalidPath) {
            EXPECT_EQ(outcome.boxes.size(), 1u);
            if (!outcome.boxes.empty()) ExpectClosingMessage(outcome.boxes[0], IDS_INVALID_PATH, "closing message");
            EXPECT_TRUE(ReadFile(archive) == std::vector<std::uint8_t>({'O', 'L', 'D'}));
            EXPECT_EQ(FilesIn(target, L"*.tmp").size(), 0u);
            EXPECT_FALSE(Exists(destination + L"\\a.txt"));
        } else {
            EXPECT_EQ(outcome.boxes.size(), 0u);
            EXPECT_TRUE(ArchiveContents(archive) == kBothFiles) << "archive does not hold both files";
        }
    }
}

}  // namespace
