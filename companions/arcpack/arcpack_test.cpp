// Arcpack.DLL under Wine through its two exports, on a real folder tree:
// backup, damage, restore; and every refusal leaves the area untouched.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sealcore_test_util.h"
#include "ui_driver.h"

namespace {

using namespace cw::testing;
namespace ui = fw::testing;

using ExportFn = int(__cdecl*)(const wchar_t*, const wchar_t*, const std::uint8_t*);

constexpr int kCancelled = -2, kNoBackup = -3, kWrongVerifier = -4, kDamaged = -5, kFileFailure = -6;
constexpr int kPhaseText = 1001;  // the progress window's phase line
constexpr std::uint8_t kVerifier[16] = {0x35, 0x01, 0x57, 0x07, 0x03, 0x52, 0x0c, 0x06};
constexpr std::uint8_t kOtherVerifier[16] = {0x35, 0x01, 0x57, 0x07, 0x03, 0x52, 0x0c, 0x07};
const std::string kSample = "Meeting notes: sample-7731 of the quarterly ledger";

struct Library {
    HMODULE module = ::LoadLibraryW(L"Arcpack.DLL");
    ~Library() {
        if (module) ::FreeLibrary(module);
    }
    ExportFn Get(const char* name) {
        return reinterpret_cast<ExportFn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    }
};

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(size);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Every folder and file below root with its contents ("<folder>" for a
// folder) and whether it is read-only.
using Snapshot = std::map<std::wstring, std::pair<std::vector<std::uint8_t>, bool>>;

void Collect(const std::wstring& root, const std::wstring& relative, Snapshot& out) {
    for (const std::wstring& name : FilesIn(root + relative, L"*")) {
        if (name == L"." || name == L"..") continue;
        std::wstring path = relative + L"\\" + name;
        DWORD attributes = ::GetFileAttributesW((root + path).c_str());
        bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            out[path] = {Bytes("<folder>"), readOnly};
            Collect(root, path, out);
        } else {
            out[path] = {ReadFile(root + path), readOnly};
        }
    }
}

Snapshot Take(const std::wstring& root) {
    Snapshot s;
    Collect(root, L"", s);
    return s;
}

// Names where two snapshots differ, for the failure message.
std::string Differences(const Snapshot& expected, const Snapshot& actual) {
    std::string out;
    auto note = [&](const std::wstring& name, const char* what) {
        out += Narrow(name) + " " + what + "; ";
    };
    for (const auto& [name, value] : expected) {
        auto it = actual.find(name);
        if (it == actual.end()) note(name, "missing");
        else if (it->second != value) note(name, "differs");
    }
    for (const auto& [name, value] : actual) {
        if (!expected.count(name)) note(name, "extra");
    }
    return out;
}

bool Contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class ArcpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, library.module) << "Arcpack.DLL did not load: " << ::GetLastError();
        compress = library.Get("bkCompress");
        extract = library.Get("bkExtract");
        ASSERT_NE(nullptr, compress);
        ASSERT_NE(nullptr, extract);
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        base = TempFolder((L"arcpack_" + std::wstring(test.begin(), test.end())).c_str());
        area = base + L"\\area";
        backups = base + L"\\backups";
        ::CreateDirectoryW(area.c_str(), nullptr);
        ::CreateDirectoryW(backups.c_str(), nullptr);
    }
    void TearDown() override { RemoveTree(base); }

    void Folder(const wchar_t* name) { ASSERT_TRUE(::CreateDirectoryW((area + L"\\" + name).c_str(), nullptr)); }
    void File(const wchar_t* name, const std::vector<std::uint8_t>& data) { WriteFile(area + L"\\" + name, data); }

    void MakeTree(std::size_t bigSize = 1536 * 1024) {
        Folder(L"Docs");
        Folder(L"Docs\\Deep");
        Folder(L"Photos");
        Folder(L"Empty folder");
        File(L"Docs\\ledger.txt", Bytes(kSample));
        File(L"Docs\\Deep\\notes.txt", Bytes(std::string(70000, 'n') + kSample));
        File(L"Photos\\big.bin", RandomBytes(bigSize, 7));
        File(L"empty.txt", {});
        File(L"read-only.txt", Bytes("kept read-only"));
        ::SetFileAttributesW((area + L"\\read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    }

    // Deletes and changes things the way a user's mistakes would.
    void Damage() {
        ::DeleteFileW((area + L"\\Docs\\ledger.txt").c_str());
        RemoveTree(area + L"\\Docs\\Deep");
        std::vector<std::uint8_t> big = ReadFile(area + L"\\Photos\\big.bin");
        for (std::size_t i = 0; i < big.size(); i += 4096) big[i] ^= 0x5A;
        File(L"Photos\\big.bin", big);
        ::DeleteFileW((area + L"\\empty.txt").c_str());
        Folder(L"empty.txt");  // a folder where a file was
        File(L"empty.txt\\inside.txt", Bytes("in the way"));
    }

    int Compress(const std::uint8_t* verifier = kVerifier) { return compress(area.c_str(), backups.c_str(), verifier); }
    int Extract(const std::uint8_t* verifier = kVerifier) { return extract(backups.c_str(), area.c_str(), verifier); }

    // Runs call while a message box is awaited and answered with OK.
    ui::MessageBoxSeen WithMessageBox(const std::function<void()>& call) {
        ui::MessageBoxSeen seen;
        std::thread driver([&] { seen = ui::AnswerMessageBox(IDOK, 20000); });
        call();
        driver.join();
        return seen;
    }

    // Runs call while the progress window is awaited until it shows phase,
    // then cancelled.
    bool CancelledAt(const std::wstring& phase, const std::function<void()>& call) {
        bool pressed = false;
        std::thread driver([&] {
            for (int i = 0; i < 2000 && !pressed; ++i) {
                HWND window = ui::WaitForWindow(L"#32770", L"Cordwain backup", 50);
                if (window != nullptr && ui::ItemText(window, kPhaseText) == phase) {
                    ui::PressButton(window, IDCANCEL);
                    pressed = true;
                }
                if (!pressed) ::Sleep(5);
            }
        });
        call();
        driver.join();
        return pressed;
    }

    std::wstring BackupFile() const { return backups + L"\\Cordwain.cwa"; }

    Library library;
    ExportFn compress = nullptr, extract = nullptr;
    std::wstring base, area, backups;
};

TEST_F(ArcpackTest, BackupThenDamageThenRestoreGivesTheAreaBack) {
    MakeTree();
    Snapshot original = Take(area);
    ASSERT_EQ(0, Compress());
    ASSERT_TRUE(Exists(BackupFile()));
    EXPECT_FALSE(Exists(BackupFile() + L".part"));

    Damage();
    Folder(L"Photos\\2026");
    File(L"Photos\\2026\\new.jpg", Bytes("made after the backup"));
    File(L"Docs\\added later.txt", Bytes("made after the backup"));
    File(L"added later.txt", Bytes("made after the backup"));
    ASSERT_NE(original, Take(area));
    ASSERT_EQ(0, Extract());

    // What was made after the backup is the user's and stays, in folders
    // the restore replaced as well as beside them.
    Snapshot expected = original;
    expected[L"\\added later.txt"] = {Bytes("made after the backup"), false};
    expected[L"\\Docs\\added later.txt"] = {Bytes("made after the backup"), false};
    expected[L"\\Photos\\2026"] = {Bytes("<folder>"), false};
    expected[L"\\Photos\\2026\\new.jpg"] = {Bytes("made after the backup"), false};
    Snapshot restored = Take(area);
    EXPECT_EQ(expected, restored) << Differences(expected, restored);
    EXPECT_FALSE(Exists(area + L"\\~cwarea.restore"));
    EXPECT_FALSE(Exists(area + L"\\~cwarea.previous"));
}

TEST_F(ArcpackTest, BackupFolderInsideTheAreaIsLeftOut) {
    MakeTree();
    Snapshot original = Take(area);
    Folder(L"Backups");
    const std::wstring inside = area + L"\\Backups\\Cordwain";
    ASSERT_TRUE(::CreateDirectoryW(inside.c_str(), nullptr));
    // The second backup finds the first one in the area.
    ASSERT_EQ(0, compress(area.c_str(), inside.c_str(), kVerifier));
    const std::vector<std::uint8_t> first = ReadFile(inside + L"\\Cordwain.cwa");
    ASSERT_EQ(0, compress(area.c_str(), inside.c_str(), kVerifier));
    const std::vector<std::uint8_t> backup = ReadFile(inside + L"\\Cordwain.cwa");
    ASSERT_FALSE(backup.empty());
    ASSERT_NE(first, backup);

    Damage();
    ASSERT_EQ(0, extract(inside.c_str(), area.c_str(), kVerifier));
    // The backup neither holds itself nor is replaced by what it held.
    Snapshot expected = original;
    expected[L"\\Backups"] = {Bytes("<folder>"), false};
    expected[L"\\Backups\\Cordwain"] = {Bytes("<folder>"), false};
    expected[L"\\Backups\\Cordwain\\Cordwain.cwa"] = {backup, false};
    Snapshot restored = Take(area);
    EXPECT_EQ(expected, restored) << Differences(expected, restored);
}

TEST_F(ArcpackTest, BackupHoldsNoFileContentOrNameInPlain) {
    MakeTree();
    ASSERT_EQ(0, Compress());
    std::vector<std::uint8_t> backup = ReadFile(BackupFile());
    ASSERT_FALSE(backup.empty());
    const std::vector<std::uint8_t> samples[] = {
        Bytes(kSample),
        Bytes("sample-7731"),
        Bytes("kept read-only"),
        Bytes(std::string(64, 'n')),
        std::vector<std::uint8_t>(RandomBytes(64, 7)),  // the start of big.bin
        Bytes(std::string("l\0e\0d\0g\0e\0r\0", 12)),   // a file name, UTF-16LE
        Bytes("ledger"),
    };
    for (const auto& sample : samples) {
        EXPECT_FALSE(Contains(backup, sample)) << "found in plain: " << std::string(sample.begin(), sample.end());
    }
}

TEST_F(ArcpackTest, WrongVerifierRefusesAndChangesNothing) {
    MakeTree();
    ASSERT_EQ(0, Compress());
    Damage();
    Snapshot damaged = Take(area);
    int result = 0;
    ui::MessageBoxSeen box = WithMessageBox([&] { result = Extract(kOtherVerifier); });
    EXPECT_EQ(kWrongVerifier, result);
    EXPECT_NE(std::wstring::npos, box.text.find(L"another backup password")) << Narrow(box.text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONEXCLAMATION), box.icon);
    Snapshot after = Take(area);
    EXPECT_EQ(damaged, after) << Differences(damaged, after);
}

TEST_F(ArcpackTest, TruncatedOrAlteredBackupRefusesAndChangesNothing) {
    MakeTree();
    ASSERT_EQ(0, Compress());
    const std::vector<std::uint8_t> good = ReadFile(BackupFile());
    Damage();
    Snapshot damaged = Take(area);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    auto flipped = [&](std::size_t at) {
        std::vector<std::uint8_t> v = good;
        v[at] ^= 0x20;
        return v;
    };
    const Case cases[] = {
        {"cut in half", {good.begin(), good.begin() + good.size() / 2}},
        {"last byte missing", {good.begin(), good.end() - 1}},
        {"header only", {good.begin(), good.begin() + 68}},
        {"byte changed in the header", flipped(50)},
        {"byte changed in the data", flipped(good.size() / 2)},
        {"byte changed in the tag", flipped(good.size() - 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(BackupFile(), c.bytes);
        int result = 0;
        ui::MessageBoxSeen box = WithMessageBox([&] { result = Extract(); });
        EXPECT_EQ(kDamaged, result);
        EXPECT_NE(std::wstring::npos, box.text.find(L"damaged")) << Narrow(box.text);
        EXPECT_EQ(static_cast<UINT>(MB_ICONSTOP), box.icon);
        Snapshot after = Take(area);
        EXPECT_EQ(damaged, after) << Differences(damaged, after);
    }
}

TEST_F(ArcpackTest, MissingBackupOrPasswordIsRefused) {
    MakeTree();
    Snapshot before = Take(area);
    int result = 0;
    ui::MessageBoxSeen box = WithMessageBox([&] { result = Extract(); });
    EXPECT_EQ(kNoBackup, result);
    EXPECT_NE(std::wstring::npos, box.text.find(L"No backup was found")) << Narrow(box.text);

    const std::uint8_t unset[16] = {};
    box = WithMessageBox([&] { result = Compress(unset); });
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(Exists(BackupFile()));
    box = WithMessageBox([&] { result = compress(area.c_str(), backups.c_str(), nullptr); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ(before, Take(area));
}

TEST_F(ArcpackTest, CancelledRestoreLeavesTheAreaAsItWas) {
    MakeTree(24 << 20);
    ASSERT_EQ(0, Compress());
    Damage();
    Snapshot damaged = Take(area);
    int result = 0;
    ASSERT_TRUE(CancelledAt(L"Restoring the files...", [&] { result = Extract(); }));
    EXPECT_EQ(kCancelled, result);
    Snapshot after = Take(area);
    EXPECT_EQ(damaged, after) << Differences(damaged, after);
}

TEST_F(ArcpackTest, CancelledBackupKeepsTheEarlierBackup) {
    MakeTree(24 << 20);
    ASSERT_EQ(0, Compress());
    const std::vector<std::uint8_t> earlier = ReadFile(BackupFile());
    int result = 0;
    ASSERT_TRUE(CancelledAt(L"Backing up the area...", [&] { result = Compress(); }));
    EXPECT_EQ(kCancelled, result);
    EXPECT_TRUE(earlier == ReadFile(BackupFile()));
    EXPECT_FALSE(Exists(BackupFile() + L".part"));
}

TEST_F(ArcpackTest, RestoreFailingPartWayPutsTheAreaBack) {
    MakeTree();
    ASSERT_EQ(0, Compress());
    Damage();
    Snapshot damaged = Take(area);
    // A file held open without sharing cannot be moved aside: the restore
    // fails at read-only.txt, the last entry at the root in name order,
    // after every other one was put in place.
    HANDLE held = ::CreateFileW((area + L"\\read-only.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    int result = 0;
    ui::MessageBoxSeen box = WithMessageBox([&] { result = Extract(); });
    ::CloseHandle(held);
    EXPECT_EQ(kFileFailure, result);
    EXPECT_NE(std::wstring::npos, box.text.find(L"left as it was")) << Narrow(box.text);
    Snapshot after = Take(area);
    EXPECT_EQ(damaged, after) << Differences(damaged, after);
    EXPECT_FALSE(Exists(area + L"\\~cwarea.restore"));
    EXPECT_FALSE(Exists(area + L"\\~cwarea.previous"));
}

}  // namespace
