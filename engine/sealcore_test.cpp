// Windows-side tests of Sealcore.DLL: the exports are loaded by name from
// the built library and driven through their dialogs from a second thread,
// as a user would.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive_test_util.h"
#include "progress_text.h"
#include "resource.h"
#include "sealcore_api.h"
#include "sealcore_test_util.h"
#include "ui_driver.h"

namespace {

namespace ui = fw::testing;
using namespace cw::testing;

// Loads the library in its default member initializer, so each test fixture gets its own load and
// its own FreeLibrary at destruction. A failed load leaves module null; SetUp asserts on that
// before any export is used.
struct Library {
    HMODULE module = ::LoadLibraryW(L"Sealcore.DLL");
    ~Library() {
        if (module) ::FreeLibrary(module);
    }
    template <typename T>
    T Get(const char* name) {
        // GetProcAddress returns a generic procedure pointer; the cast goes through void* to reach
        // the export's own function type. A missing export yields null, which SetUp and the
        // ExtractEmpty test check before calling.
        return reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    }
};

class SealcoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT in SetUp ends the test before its body runs, so no test calls through a null
        // export.
        ASSERT_NE(lib.module, nullptr) << "Sealcore.DLL not loaded";
        compress = lib.Get<CompressProc>("Compress");
        extract = lib.Get<ExtractProc>("Extract");
        ASSERT_NE(compress, nullptr);
        ASSERT_NE(extract, nullptr);
        // The test name is widened one char to one wchar_t. This gives each test its own temporary
        // folder under root, and TearDown removes that whole tree.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root = TempFolder(std::wstring(name.begin(), name.end()).c_str());
    }
    void TearDown() override { RemoveTree(root); }

    void Compress(const std::vector<std::wstring>& sources, const std::wstring& archive) {
        std::vector<const wchar_t*> items;
        for (const auto& s : sources) items.push_back(s.c_str());
        // The list holds only pointers into the caller's strings, so `sources` must stay alive
        // until the export returns, which the const reference guarantees. The export is expected
        // to return 0 even in the failing-backup cases, where the failure shows only as a closing
        // message.
        CwStringList list{static_cast<uint32_t>(items.size()), items.data()};
        EXPECT_EQ(compress(&list, archive.c_str()), 0);
    }

    // Backs up with the password and expects no closing message.
    void BackUp(const std::vector<std::wstring>& sources, const std::wstring& archive) {
        // The job lambda calls the export; the driver lambda answers its dialogs and appends any
        // mismatch to the string it is given. Every test expects that collected string to stay
        // empty.
        std::wstring problems;
        RunDriven([&] { Compress(sources, archive); },
                  [&](std::wstring& p) { AnswerBackupPassword(kPassword, kPassword, p); }, problems);
        EXPECT_EQ(problems, L"");
    }

    // Declared before the export pointers, so the library is loaded before SetUp reads them and
    // outlives every call made through them.
    Library lib;
    CompressProc compress = nullptr;
    ExtractProc extract = nullptr;
    std::wstring root;
};

TEST_F(SealcoreTest, BackupThenRestoreThroughTheDialogs) {
    // The source tree mixes a nested file, a file directly in Photos, a file beside the folder and
    // an empty folder, so one backup covers several path depths.
    std::wstring src = root + L"\\src", photos = src + L"\\Photos";
    ::CreateDirectoryW(src.c_str(), nullptr);
    ::CreateDirectoryW(photos.c_str(), nullptr);
    ::CreateDirectoryW((photos + L"\\2005").c_str(), nullptr);
    ::CreateDirectoryW((photos + L"\\empty").c_str(), nullptr);
    // Three sizes with different seeds: 40000 and 16384 bytes for the folder files and 5 bytes for
    // the lone file. Each restored file is compared with its own pattern.
    const auto a = cw::testing::PatternBytes(40000, 1), b = cw::testing::PatternBytes(16384, 2),
               c = cw::testing::PatternBytes(5, 3);
    WriteFile(photos + L"\\2005\\a.jpg", a);
    WriteFile(photos + L"\\b.txt", b);
    WriteFile(src + L"\\report.doc", c);
    ::SetFileAttributesW((src + L"\\report.doc").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    ::SetFileAttributesW((photos + L"\\b.txt").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    // A stub beside the test program, where the engine looks for it.
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // Keeps everything up to and including the last backslash, so exeFolder ends in a separator
    // and "Cordwain" is appended without one.
    std::wstring exeFolder(self, std::wcsrchr(self, L'\\') + 1);
    ::CreateDirectoryW((exeFolder + L"Cordwain").c_str(), nullptr);
    // The stub's bytes are what the archive must begin with. It is removed again after the backup,
    // so later tests run without it.
    const auto stub = cw::testing::PatternBytes(700, 4);
    WriteFile(exeFolder + L"Cordwain\\UnsealU.dat", stub);

    std::wstring archive = root + L"\\BackUp_20051231.exe";
    // Photos is given with a trailing backslash, and a nonexistent file is listed too. The backup
    // must still return 0 and leave the password dialog as the only one answered.
    BackUp({photos + L"\\", src + L"\\report.doc", src + L"\\missing.txt"}, archive);
    ::DeleteFileW((exeFolder + L"Cordwain\\UnsealU.dat").c_str());
    ::RemoveDirectoryW((exeFolder + L"Cordwain").c_str());

    std::vector<std::uint8_t> bytes = ReadFile(archive);
    ASSERT_GT(bytes.size(), stub.size());
    // std::equal compares only the first 700 bytes, so this checks the stub as a prefix; the size
    // assertion above keeps that read in range.
    EXPECT_TRUE(std::equal(stub.begin(), stub.end(), bytes.begin())) << "the stub comes first";
    EXPECT_EQ(FilesIn(root, L"*.tmp").size(), 0u) << "temporary file left";

    // Restore: a wrong password is refused and the dialog comes back.
    std::wstring dest = root + L"\\restored";
    std::wstring problems;
    RunDriven([&] { EXPECT_EQ(extract(archive.c_str(), dest.c_str()), 0); },
              [&](std::wstring& p) {
                  // The handle of the first dialog is not needed: after the wrong-password message
                  // is closed, the second AnswerRestorePassword answers the dialog as it comes
                  // back.
                  HWND first = AnswerRestorePassword(L"secret-2005", p);
                  ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK);
                  if (box.text != Expected(IDS_WRONG_PASSWORD)) p += L"wrong-password text: " + box.text + L";";
                  if (box.icon != MB_ICONEXCLAMATION) p += L"wrong-password icon;";
                  if (box.caption != L"Cordwain") p += L"caption " + box.caption + L";";
                  (void)first;
                  AnswerRestorePassword(kPassword, p);
              },
              problems);
    EXPECT_EQ(problems, L"");
    EXPECT_TRUE(ReadFile(dest + L"\\Photos\\2005\\a.jpg") == a);
    EXPECT_TRUE(ReadFile(dest + L"\\Photos\\b.txt") == b);
    EXPECT_TRUE(ReadFile(dest + L"\\report.doc") == c);
    EXPECT_FALSE(Exists(dest + L"\\Photos\\empty")) << "an empty folder leaves no trace";
    EXPECT_NE(::GetFileAttributesW((dest + L"\\report.doc").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_NE(::GetFileAttributesW((dest + L"\\Photos\\b.txt").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u)
        << "attributes of a file inside a folder";
    WIN32_FILE_ATTRIBUTE_DATA before, after;
    ::GetFileAttributesExW((photos + L"\\b.txt").c_str(), GetFileExInfoStandard, &before);
    ::GetFileAttributesExW((dest + L"\\Photos\\b.txt").c_str(), GetFileExInfoStandard, &after);
    // FILETIME halves are joined into 64-bit counts of 100-ns units. The absolute difference is
    // taken both ways round so the unsigned subtraction never wraps.
    ULARGE_INTEGER t0{{before.ftLastWriteTime.dwLowDateTime, before.ftLastWriteTime.dwHighDateTime}};
    ULARGE_INTEGER t1{{after.ftLastWriteTime.dwLowDateTime, after.ftLastWriteTime.dwHighDateTime}};
    // 20000000 units of 100 ns is 2 seconds, the granularity of DOS timestamps. A restored time
    // may therefore differ from the source by up to that much.
    EXPECT_LE((t0.QuadPart > t1.QuadPart ? t0.QuadPart - t1.QuadPart : t1.QuadPart - t0.QuadPart), 20000000ull)
        << "modification time kept to DOS precision";
}

TEST_F(SealcoreTest, BackupPasswordDialogRefusesEmptyAndDifferentPasswords) {
    std::wstring file = root + L"\\a.txt", archive = root + L"\\out.exe";
    WriteFile(file, cw::testing::PatternBytes(100, 1));
    std::wstring problems;
    RunDriven([&] { Compress({file}, archive); },
              [&](std::wstring& p) {
                  struct Step {
                      const wchar_t *first, *second;
                      UINT text;
                  };
                  // Both refusal cases show an exclamation message and leave the dialog open:
                  // first two empty fields, then "abc" against "abd". The next step answers the
                  // same dialog again.
                  const Step steps[] = {{L"", L"", IDS_ENTER_PASSWORD}, {L"abc", L"abd", IDS_PASSWORDS_DIFFER}};
                  HWND dialog = nullptr;
                  for (const Step& s : steps) {
                      dialog = AnswerBackupPassword(s.first, s.second, p);
                      ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK);
                      if (box.text != Expected(s.text)) p += L"text: " + box.text + L";";
                      if (box.icon != MB_ICONEXCLAMATION) p += L"icon;";
                  }
                  // Cancel goes to the dialog last answered; if no dialog was found the step is
                  // skipped, and the missing dialog is already reported through p.
                  if (dialog) ui::PressButton(dialog, IDCANCEL);
              },
              problems);
    EXPECT_EQ(problems, L"");
    EXPECT_FALSE(Exists(archive)) << "Cancel in the password dialog writes nothing";
    EXPECT_EQ(FilesIn(root, L"*.tmp").size(), 0u);
}

// Each failing job ends with its closing message: caption "Result", stop icon.
TEST_F(SealcoreTest, FailingBackupsShowTheirClosingMessage) {
    std::wstring empty = root + L"\\empty.txt", big = root + L"\\big.bin";
    // A zero-length file, which should end with the zero-bytes message.
    WriteFile(empty, {});
    // 4 GB without writing them: a sparse file's length is all that counts.
    {
        HANDLE h = ::CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        LARGE_INTEGER at;
        // 4294967296 is 2^32, one byte past what a 32-bit size can hold. Moving the pointer there
        // and setting the end makes the file that long without writing its data.
        at.QuadPart = 4294967296ll;
        ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
        ASSERT_TRUE(::SetEndOfFile(h));
        ::CloseHandle(h);
    }
    struct Case {
        std::vector<std::wstring> sources;
        std::wstring archive;
        UINT text;
    };
    // Two cases fail on the source (nothing to pack, too large) and two on the archive path. In
    // every case nothing may be written and no .tmp file may remain.
    const Case cases[] = {
        {{empty}, root + L"\\zero.exe", IDS_ZERO_BYTES},
        {{big}, root + L"\\big.exe", IDS_OVER_4GB},
        {{empty}, root + L"\\no such folder\\x.exe", IDS_INVALID_PATH},
        {{empty}, L"Q:\\x.exe", IDS_INVALID_PATH},  // a drive letter with no drive behind it
    };
    // problems is reset for each case, so a message is reported against the case that produced it.
    for (const Case& c : cases) {
        std::wstring problems;
        RunDriven([&] { Compress(c.sources, c.archive); },
                  [&](std::wstring& p) {
                      AnswerBackupPassword(kPassword, kPassword, p);
                      // The longer wait allows for the engine to examine the source before it
                      // fails; the password dialog has already been answered at this point.
                      ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK, 20000);
                      if (box.caption != L"Result") p += L"caption " + box.caption + L";";
                      if (box.text != Expected(c.text)) p += L"text " + box.text + L";";
                      if (box.icon != MB_ICONSTOP) p += L"icon;";
                  },
                  problems);
        EXPECT_EQ(problems, L"") << "message " << c.text;
        EXPECT_FALSE(Exists(c.archive)) << "message " << c.text;
        EXPECT_EQ(FilesIn(root, L"*.tmp").size(), 0u) << "message " << c.text;
    }
}

TEST_F(SealcoreTest, CancelDuringBackupKeepsTheOldArchiveAndLeavesNoTemporaryFile) {
    std::wstring file = root + L"\\big.bin", archive = root + L"\\out.exe";
    // 48 << 20 is 48 MiB of bytes from a linear congruential sequence, whose top byte is kept.
    // Data like this compresses poorly, so the job is still running when Cancel is pressed.
    std::vector<std::uint8_t> data(48 << 20);
    std::uint32_t x = 1;
    for (auto& byte : data) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    WriteFile(file, data);
    // A prior archive with known content. After Cancel it must still read "OLD", so a cancelled
    // job must leave the existing target untouched.
    WriteFile(archive, {'O', 'L', 'D'});
    std::wstring problems;
    RunDriven([&] { Compress({file}, archive); },
              [&](std::wstring& p) {
                  HWND pw = AnswerBackupPassword(kPassword, kPassword, p);
                  // The progress dialog is looked for only after the password dialog has closed.
                  // If none appears, the test reports it and returns without pressing anything.
                  ui::WaitForWindowGone(pw);
                  HWND progress = ui::WaitForWindow(L"#32770", L"Cordwain");
                  if (!progress) {
                      p += L"no progress dialog;";
                      return;
                  }
                  ui::PressButton(progress, IDCANCEL);
              },
              problems);
    EXPECT_EQ(problems, L"");
    EXPECT_TRUE(ReadFile(archive) == std::vector<std::uint8_t>({'O', 'L', 'D'}));
    EXPECT_EQ(FilesIn(root, L"*.tmp").size(), 0u);
}

// A file that cannot be opened is skipped. The files around it, a large
// one compressed while the small ones after it wait for their turn, go into
// the archive whole and in the order the folder lists them.
TEST_F(SealcoreTest, BackupSkipsAFileItCannotOpenAndKeepsTheOthersInOrder) {
    std::wstring src = root + L"\\src", archive = root + L"\\out.exe";
    ::CreateDirectoryW(src.c_str(), nullptr);
    // Seven files, from f0 to f6: 3 MiB first, then small ones, one of 0 bytes, and 1 MiB near the
    // end. f2.bin, 70000 bytes, is the one held open.
    const std::size_t sizes[] = {3 << 20, 100, 70000, 0, 5, 1 << 20, 20000};
    for (std::size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        WriteFile(src + L"\\f" + std::to_wstring(i) + L".bin",
                  cw::testing::PatternBytes(sizes[i], static_cast<std::uint32_t>(i + 10)));
    }
    const std::wstring lockedName = L"f2.bin";
    // Share mode 0 refuses every other open of f2.bin while this handle is live, so the engine
    // cannot read it during the backup. The handle is closed only after BackUp returns.
    HANDLE locked = ::CreateFileW((src + L"\\" + lockedName).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    BackUp({src}, archive);
    ::CloseHandle(locked);

    Contents expected;
    WIN32_FIND_DATAW fd;
    // FindFirstFileW/FindNextFileW give the order the folder lists its files. The expected
    // contents are built in that order, skipping the dot entries and the locked file.
    HANDLE find = ::FindFirstFileW((src + L"\\*").c_str(), &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do {
        std::wstring name = fd.cFileName;
        if (name != L"." && name != L".." && name != lockedName) {
            expected.emplace_back(name, ReadFile(src + L"\\" + name));
        }
    } while (::FindNextFileW(find, &fd));
    ::FindClose(find);
    // Seven files minus the locked one gives six.
    ASSERT_EQ(expected.size(), 6u);
    Contents actual = ArchiveContents(archive);
    EXPECT_EQ(actual.size(), expected.size());
    // The comparison covers names, bytes and order at once. A file dropped, truncated or moved out
    // of order by the large first file makes it fail.
    EXPECT_TRUE(actual == expected) << "archive differs from the files that could be opened, in folder order";
    EXPECT_EQ(FilesIn(root, L"*.tmp").size(), 0u);
}

TEST_F(SealcoreTest, ReplaceConfirmationNoToAllSkipsEveryExistingFile) {
    std::wstring src = root + L"\\docs";
    ::CreateDirectoryW(src.c_str(), nullptr);
    // Three 1000-byte files with seeds 0, 1 and 2; the backup is made first, then the destination
    // is filled with same-named files.
    for (int i = 0; i < 3; ++i) WriteFile(src + L"\\f" + std::to_wstring(i) + L".txt", cw::testing::PatternBytes(1000, i));
    std::wstring archive = root + L"\\b.exe";
    BackUp({src}, archive);
    ASSERT_TRUE(Exists(archive));
    std::wstring dest = root + L"\\dest";
    ::CreateDirectoryW(dest.c_str(), nullptr);
    ::CreateDirectoryW((dest + L"\\docs").c_str(), nullptr);
    // Each existing file holds "keep"; after the restore all three must still hold exactly that.
    for (int i = 0; i < 3; ++i) WriteFile(dest + L"\\docs\\f" + std::to_wstring(i) + L".txt", {'k', 'e', 'e', 'p'});

    std::wstring problems;
    int asked = 0;
    // The return value is not checked here; the outcome is judged by the dialogs seen and the
    // files left.
    RunDriven([&] { extract(archive.c_str(), dest.c_str()); },
              [&](std::wstring& p) {
                  AnswerRestorePassword(kPassword, p);
                  HWND replace = ui::WaitForWindow(L"#32770", L"Confirm File Replace", 20000);
                  if (!replace) {
                      p += L"no replace confirmation;";
                      return;
                  }
                  ++asked;
                  ::CheckDlgButton(replace, IDC_REPLACE_ALL, BST_CHECKED);
                  ui::PressButton(replace, IDCANCEL);  // "No"
                  ui::WaitForWindowGone(replace);
                  // A second confirmation within the short wait means the answer was not carried
                  // over. It is counted and reported, and `asked` must end at 1.
                  if (ui::WaitForWindow(L"#32770", L"Confirm File Replace", 1500)) {
                      ++asked;
                      p += L"asked again;";
                  }
              },
              problems);
    EXPECT_EQ(problems, L"");
    EXPECT_EQ(asked, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ReadFile(dest + L"\\docs\\f" + std::to_wstring(i) + L".txt") ==
                    std::vector<std::uint8_t>({'k', 'e', 'e', 'p'}))
            << "file " << i;
    }
}

// Each restored file ends with the stored attributes a file may carry, as
// if they had been set by name on it (the platform decides what "none"
// looks like: some keep the archive bit on every file), whatever a new file
// starts with.
TEST_F(SealcoreTest, RestoredFilesCarryTheStoredAttributes) {
    struct Case {
        const char16_t* name;
        std::uint32_t stored;
        DWORD settable;  // the part of `stored` a file may carry
    };
    const Case cases[] = {
        {u"archive.txt", FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
        {u"none.txt", 0, 0},
        {u"readonly.txt", FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY},
        {u"hidden.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {u"system.txt", FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_SYSTEM},
        {u"folder-bit.txt", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
    };
    std::vector<cw::testing::SourceFile> files;
    for (const Case& c : cases) files.push_back({c.name, cw::testing::PatternBytes(100, 1), c.stored});
    // The wide password is copied element by element into a UTF-16 string, the form BuildArchive
    // takes.
    const std::u16string pw(kPassword, kPassword + wcslen(kPassword));
    std::wstring archive = root + L"\\b.exe", dest = root + L"\\dest", reference = root + L"\\reference.txt";
    WriteFile(archive, cw::testing::BuildArchive(files, pw));
    std::wstring problems;
    RunDriven([&] { extract(archive.c_str(), dest.c_str()); },
              [&](std::wstring& p) { AnswerRestorePassword(kPassword, p); }, problems);
    EXPECT_EQ(problems, L"");
    for (const Case& c : cases) {
        std::wstring path = dest + L"\\" + std::wstring(c.name, c.name + std::char_traits<char16_t>::length(c.name));
        // A fresh reference file receives the settable attributes through the same call a user
        // would make. Whatever the platform then reports is the expected value, so a platform that
        // keeps the archive bit is allowed for. The reference is reset to normal before deletion,
        // since a read-only file cannot be deleted.
        WriteFile(reference, {'r'});
        ::SetFileAttributesW(reference.c_str(), c.settable);
        DWORD expected = ::GetFileAttributesW(reference.c_str());
        ::SetFileAttributesW(reference.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(reference.c_str());
        // For folder-bit.txt the stored value carries the directory bit, but only the archive bit
        // can be set on a file, so the restored file must match a reference with just that bit.
        EXPECT_EQ(::GetFileAttributesW(path.c_str()), expected) << std::string(path.begin(), path.end());
    }
}

// Every entry gets its folders, whatever the folders of the entry before it:
// names that share a start without sharing a folder ("a" and "aa"), a
// deeper and then a shallower folder, a file at the top in between.
TEST_F(SealcoreTest, RestoreMakesTheFoldersOfEveryEntry) {
    // Order matters: "aa" then "a" share a start but not a folder, a\b\c comes before the
    // shallower a\b, "top.txt" lies between, and "a\bc" sits beside "a\b". A restore that reused
    // the previous entry's folders would fail here.
    const char16_t* const names[] = {
        u"aa\\one.txt",  u"a\\two.txt",      u"a\\b\\c\\three.txt", u"a\\b\\four.txt", u"a\\bc\\five.txt",
        u"top.txt",     u"a\\b\\six.txt", u"b\\seven.txt",       u"ab\\eight.txt",
    };
    std::vector<cw::testing::SourceFile> files;
    // Seeds 1 to 9 give each entry distinct contents, so a file written under another's name is
    // caught.
    std::uint8_t seed = 1;
    for (const char16_t* name : names) files.push_back({name, cw::testing::PatternBytes(50, seed++)});
    const std::u16string pw(kPassword, kPassword + wcslen(kPassword));
    std::wstring archive = root + L"\\b.exe", dest = root + L"\\dest";
    WriteFile(archive, cw::testing::BuildArchive(files, pw));
    std::wstring problems;
    RunDriven([&] { extract(archive.c_str(), dest.c_str()); },
              [&](std::wstring& p) { AnswerRestorePassword(kPassword, p); }, problems);
    EXPECT_EQ(problems, L"");
    for (const cw::testing::SourceFile& f : files) {
        std::wstring path = dest + L"\\" + std::wstring(f.name.begin(), f.name.end());
        EXPECT_TRUE(ReadFile(path) == f.data) << std::string(path.begin(), path.end());
    }
}

// Restores of damaged or hostile archives end with their message and write
// nothing outside the destination.
TEST_F(SealcoreTest, FailingRestoresShowTheirClosingMessage) {
    std::wstring dest = root + L"\\dest";
    ::CreateDirectoryW(dest.c_str(), nullptr);
    const std::u16string pw(kPassword, kPassword + wcslen(kPassword));
    // dest + "\" + name is 260 characters: one too many.
    std::u16string longName(259 - dest.size(), u'n');
    auto corrupt = cw::testing::BuildArchive({{u"a.txt", cw::testing::PatternBytes(5000, 1)}}, pw);
    // The local header of the single entry is followed by its name and then its data. The XOR
    // flips bits at a fixed offset past the header, so the stored CRC no longer fits.
    corrupt[cw::kLocalHeaderSize + 10 + 3] ^= 0x55;  // damage the deflate data
    // A 10-byte entry declared as 1000 bytes in both headers; its CRC fits
    // the 10 bytes, so only the length shows that the stream ended early.
    auto shortStream = cw::testing::BuildArchive({{u"short.txt", cw::testing::PatternBytes(10, 2)}}, pw);
    {
        // The end record sits just before the trailer. Its 32-bit field at offset 16 is the start
        // of the central directory, as the ZIP layout defines.
        std::uint8_t* end = shortStream.data() + shortStream.size() - cw::kEndRecordSize - cw::kTrailerSize;
        // Offset 22 of the local header and offset 24 of the central header are the
        // uncompressed-size fields. Both are set to 1000, so the headers agree with each other but
        // not with the 10 bytes the stream yields.
        cw::PutLe32(shortStream.data() + 22, 1000);
        cw::PutLe32(shortStream.data() + cw::GetLe32(end + 16) + 24, 1000);
    }
    struct Case {
        const char* what;
        std::vector<std::uint8_t> archive;
        UINT text;
        std::wstring mustNotExist;
    };
    const Case cases[] = {
        {"escaping name", cw::testing::BuildArchive({{u"..\\evil.txt", {1, 2, 3}}}, pw), IDS_FILE_CORRUPTED,
         root + L"\\evil.txt"},
        {"damaged data", corrupt, IDS_FILE_CORRUPTED, dest + L"\\a.txt"},
        {"stream shorter than its entry", shortStream, IDS_FILE_CORRUPTED, dest + L"\\short.txt"},
        // Names the platform opens as devices: the archive is refused
        // before anything is written, the ordinary entry before them too.
        {"device names", cw::testing::BuildArchive({{u"first.txt", {1}}, {u"NUL", {2}}, {u"aux.log", {3}}}, pw),
         IDS_FILE_CORRUPTED, dest + L"\\first.txt"},
        {"device name in a folder", cw::testing::BuildArchive({{u"first.txt", {1}}, {u"d/COM1.txt", {2}}}, pw),
         IDS_FILE_CORRUPTED, dest + L"\\first.txt"},
        {"path too long", cw::testing::BuildArchive({{u"ok.txt", {1}}, {longName, {2}}}, pw), IDS_PATH_TOO_LONG,
         dest + L"\\" + std::wstring(longName.begin(), longName.end())},
        {"destination on no drive", cw::testing::BuildArchive({{u"x.txt", {1}}}, pw), IDS_INVALID_PATH,
         L"Q:\\dest\\x.txt"},
    };
    // Every case reuses the same archive path and destination. Files a case leaves behind, such as
    // ok.txt, stay for the cases after it.
    for (const Case& c : cases) {
        std::wstring archive = root + L"\\case.exe";
        WriteFile(archive, c.archive);
        std::wstring problems;
        // Only the invalid-path case restores to a drive letter with no drive, so the failure
        // comes from the destination rather than the archive.
        std::wstring target = c.text == IDS_INVALID_PATH ? L"Q:\\dest" : dest;
        RunDriven([&] { extract(archive.c_str(), target.c_str()); },
                  [&](std::wstring& p) {
                      AnswerRestorePassword(kPassword, p);
                      ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK, 20000);
                      if (box.caption != L"Result") p += L"caption " + box.caption + L";";
                      if (box.text != Expected(c.text)) p += L"text " + box.text + L";";
                      if (box.icon != MB_ICONSTOP) p += L"icon;";
                  },
                  problems);
        EXPECT_EQ(problems, L"") << c.what;
        EXPECT_FALSE(Exists(c.mustNotExist)) << c.what;
    }
    // ok.txt comes from the path-too-long case, where it precedes the long name. The entry before
    // a failure is written, unlike the device cases, which are refused before any writing.
    EXPECT_TRUE(Exists(dest + L"\\ok.txt")) << "files restored before the failure stay";
}

// Entries are read ahead of the files being written: a damaged entry in the
// middle still ends the restore where it lies, with the files before it in
// place and none after it, and only when it is restored: one the user
// passes over does not stop the job.
TEST_F(SealcoreTest, ADamagedEntryEndsTheRestoreOnlyWhenItIsRestored) {
    const std::u16string pw(kPassword, kPassword + wcslen(kPassword));
    const auto a = cw::testing::PatternBytes(40000, 1), b = cw::testing::PatternBytes(300000, 2),
               c = cw::testing::PatternBytes(5000, 3);
    std::vector<std::uint8_t> bytes = cw::testing::BuildArchive({{u"a.txt", a}, {u"b.bin", b}, {u"c.txt", c}}, pw);
    {
        // A byte in the middle of b.bin's data: the stream stays whole, the CRC does not fit.
        cw::MemoryFile in(bytes);
        // Reading the built archive back gives the second entry's offset, name length and
        // compressed size. These locate its data exactly.
        cw::ArchiveReader reader(in);
        const cw::ArchiveEntry& e = reader.entries()[1];
        // Local offset plus header plus name reaches b.bin's data, and half its compressed size
        // lands in the middle of it. One byte there is XORed with 0x5A.
        bytes[e.localOffset + cw::kLocalHeaderSize + e.nameBytes + e.compressedSize / 2] ^= 0x5A;
    }
    std::wstring archive = root + L"\\damaged.exe";
    WriteFile(archive, bytes);
    const std::vector<std::uint8_t> kept = {'k', 'e', 'e', 'p'};
    // false restores into an empty folder, where b.bin is restored and must fail. true pre-places
    // b.bin and answers No, so the damaged entry is never restored.
    for (bool passOver : {false, true}) {
        std::wstring dest = root + (passOver ? L"\\passed" : L"\\restored");
        ::CreateDirectoryW(dest.c_str(), nullptr);
        if (passOver) WriteFile(dest + L"\\b.bin", kept);
        std::wstring problems;
        RunDriven([&] { extract(archive.c_str(), dest.c_str()); },
                  [&](std::wstring& p) {
                      AnswerRestorePassword(kPassword, p);
                      if (passOver) {
                          HWND replace = ui::WaitForWindow(L"#32770", L"Confirm File Replace", 20000);
                          if (!replace) {
                              p += L"no replace confirmation;";
                              return;
                          }
                          ui::PressButton(replace, IDCANCEL);  // "No"
                      }
                      // With the pass-over the job must finish quietly, so a short wait suffices
                      // and any message found is reported. Otherwise the message is awaited longer
                      // and must be the corrupted-file text.
                      ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK, passOver ? 1500 : 20000);
                      if (passOver && box.hwnd != nullptr) p += L"unexpected message " + box.text + L";";
                      if (!passOver && box.text != Expected(IDS_FILE_CORRUPTED)) p += L"text " + box.text + L";";
                  },
                  problems);
        EXPECT_EQ(problems, L"") << "passed over: " << passOver;
        EXPECT_TRUE(ReadFile(dest + L"\\a.txt") == a) << "passed over: " << passOver;
        if (passOver) {
            EXPECT_TRUE(ReadFile(dest + L"\\b.bin") == kept);
            EXPECT_TRUE(ReadFile(dest + L"\\c.txt") == c) << "the job stopped at the entry passed over";
        } else {
            // Without the pass-over the job ends at b.bin: no partial b.bin remains and c.txt,
            // which comes after it, is never written.
            EXPECT_FALSE(Exists(dest + L"\\b.bin")) << "the damaged file is left";
            EXPECT_FALSE(Exists(dest + L"\\c.txt")) << "the job went on after the damaged entry";
        }
    }
}

// A folder of an entry's path that cannot be made (a file holds its name)
// ends the job with the system's error and its message; the files before
// it stay and none after it is written.
TEST_F(SealcoreTest, AFolderThatCannotBeMadeEndsTheRestoreWithItsMessage) {
    const std::u16string pw(kPassword, kPassword + wcslen(kPassword));
    const auto a = cw::testing::PatternBytes(3000, 1), b = cw::testing::PatternBytes(20, 2);
    std::wstring archive = root + L"\\folders.exe", dest = root + L"\\dest";
    WriteFile(archive, cw::testing::BuildArchive({{u"a.txt", a}, {u"sub\\x.txt", b}, {u"z.txt", b}}, pw));
    ::CreateDirectoryW(dest.c_str(), nullptr);
    // A file named "sub" in dest stops the folder for "sub\x.txt" from being made. a.txt before it
    // must be restored, z.txt after it must not, and the blocking file must keep its one byte.
    WriteFile(dest + L"\\sub", {'f'});
    std::wstring problems;
    RunDriven([&] { extract(archive.c_str(), dest.c_str()); },
              [&](std::wstring& p) {
                  AnswerRestorePassword(kPassword, p);
                  ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK, 20000);
                  if (box.caption != L"Result") p += L"caption " + box.caption + L";";
                  // The expected text is compared literally, including its trailing spaces.
                  if (box.text != L"System is not stable for doing job.   ") p += L"text " + box.text + L";";
              },
              problems);
    EXPECT_EQ(problems, L"");
    EXPECT_TRUE(ReadFile(dest + L"\\a.txt") == a);
    EXPECT_TRUE(ReadFile(dest + L"\\sub") == std::vector<std::uint8_t>({'f'}));
    EXPECT_FALSE(Exists(dest + L"\\z.txt")) << "the job went on";
}

// A name stored with forward slashes (as other ZIP writers store them)
// restores below the folders it names; the folders are made on the way.
TEST_F(SealcoreTest, RestoreMakesTheFoldersOfANameWithForwardSlashes) {
    const std::u16string pw(kPassword, kPassword + wcslen(kPassword));
    const auto a = cw::testing::PatternBytes(3000, 5), b = cw::testing::PatternBytes(20, 6);
    std::wstring archive = root + L"\\slashes.exe", dest = root + L"\\dest";
    // The second name begins with a backslash and uses a forward slash inside. It must still
    // restore under dest\Docs rather than at the root of the drive.
    WriteFile(archive, cw::testing::BuildArchive({{u"Docs/2005/a.txt", a}, {u"\\Docs/b.txt", b}}, pw));
    ::CreateDirectoryW(dest.c_str(), nullptr);
    // Set by the job thread when extract returns. The driver polls for a "Result" message in short
    // waits until then, so it closes any stray message and does not wait on its own.
    std::atomic<bool> finished{false};
    std::wstring problems;
    RunDriven(
        [&] {
            extract(archive.c_str(), dest.c_str());
            finished = true;
        },
        [&](std::wstring& p) {
            AnswerRestorePassword(kPassword, p);
            // No closing message is expected; one that comes is reported and closed.
            while (!finished) {
                if (ui::WaitForWindow(L"#32770", L"Result", 100) != nullptr) {
                    p += L"message " + ui::AnswerMessageBox(IDOK).text + L";";
                }
            }
        },
        problems);
    EXPECT_EQ(problems, L"");
    EXPECT_TRUE(ReadFile(dest + L"\\Docs\\2005\\a.txt") == a);
    EXPECT_TRUE(ReadFile(dest + L"\\Docs\\b.txt") == b);
}

// While the worker waits for the replace answer, the progress dialog shows
// the job as it stands; Abort ends the job without a closing message and
// leaves the existing file alone.
TEST_F(SealcoreTest, ProgressDialogShowsTheJobAndAbortInTheReplaceConfirmationEndsIt) {
    const std::u16string pw(kPassword, kPassword + wcslen(kPassword));
    std::wstring archive = root + L"\\b.exe", dest = root + L"\\dest";
    WriteFile(archive, cw::testing::BuildArchive({{u"docs\\a.txt", cw::testing::PatternBytes(5000000, 1)},
                                                  {u"docs\\b.txt", cw::testing::PatternBytes(1000000, 2)}},
                                                 pw));
    ::CreateDirectoryW(dest.c_str(), nullptr);
    ::CreateDirectoryW((dest + L"\\docs").c_str(), nullptr);
    WriteFile(dest + L"\\docs\\a.txt", {'k', 'e', 'e', 'p'});
    auto widen = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
    std::wstring problems;
    RunDriven([&] { extract(archive.c_str(), dest.c_str()); },
              [&](std::wstring& p) {
                  AnswerRestorePassword(kPassword, p);
                  HWND replace = ui::WaitForWindow(L"#32770", L"Confirm File Replace", 20000);
                  HWND progress = ui::WaitForWindow(L"#32770", L"Cordwain", 5000, replace);
                  if (!replace || !progress) {
                      p += L"dialogs missing;";
                      return;
                  }
                  struct Field {
                      int id;
                      std::wstring text;
                  };
                  // While the first entry awaits its answer, the progress dialog shows its name
                  // and size. The total is 5000000 + 1000000 = 6000000, and the count and
                  // remaining both read 2, since neither file is finished.
                  const Field fields[] = {
                      {IDC_HEADING, L"Decrypt"},
                      {IDC_SOURCE_NAME, L"a.txt"},
                      {IDC_FILE_SIZE, widen(cw::FormatSizeText(5000000))},
                      {IDC_TOTAL_SIZE, widen(cw::FormatSizeText(6000000))},
                      {IDC_FILE_COUNT, L"  2"},
                      {IDC_REMAIN, L"  2"},
                  };
                  for (const Field& f : fields) {
                      std::wstring seen = ui::ItemText(progress, f.id);
                      if (seen != f.text) p += L"control " + std::to_wstring(f.id) + L" shows '" + seen + L"';";
                  }
                  if (ui::ItemText(replace, IDC_REPLACE_ALL) != L"Replace all ") p += L"check box text;";
                  if (ui::ItemText(replace, IDC_EXISTING_NAME) != dest + L"\\docs\\a.txt") p += L"existing name;";
                  // Abort, unlike No, ends the whole job: docs\a.txt keeps "keep" and docs\b.txt,
                  // the next entry, is never written.
                  ui::PressButton(replace, IDABORT);
                  // No closing message follows an Abort.
                  ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK, 1500);
                  if (box.hwnd != nullptr) p += L"unexpected message " + box.text + L";";
              },
              problems);
    EXPECT_EQ(problems, L"");
    EXPECT_TRUE(ReadFile(dest + L"\\docs\\a.txt") == std::vector<std::uint8_t>({'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(Exists(dest + L"\\docs\\b.txt")) << "the job went on after Abort";
}

// The test program carries no archive, so no password can succeed. Either the wrong-password or
// the file-error message is accepted before the dialog is cancelled.
TEST_F(SealcoreTest, ExtractEmptyFromAProgramWithoutArchiveRefusesEveryPassword) {
    auto extractEmpty = lib.Get<ExtractEmptyProc>("ExtractEmpty");
    ASSERT_NE(extractEmpty, nullptr);
    std::wstring problems;
    RunDriven([&] {
                  EXPECT_EQ(extractEmpty(), 0);
                  // The library leaves no window class behind: it may be unloaded
                  // and loaded again elsewhere before the next call.
                  WNDCLASSW wc;
                  // Checked on the job thread after the export returns: the class must not remain
                  // registered under the library's module handle.
                  EXPECT_FALSE(::GetClassInfoW(lib.module, L"CwPercentBar", &wc));
              },
              [&](std::wstring& p) {
                  HWND dialog = AnswerRestorePassword(L"anything", p);
                  ui::MessageBoxSeen box = ui::AnswerMessageBox(IDOK);
                  if (box.text != Expected(IDS_WRONG_PASSWORD) && box.text != Expected(IDS_FILE_ERROR)) p += L"text;";
                  if (dialog) ui::PressButton(dialog, IDCANCEL);
              },
              problems);
    EXPECT_EQ(problems, L"");
}

}  // namespace
