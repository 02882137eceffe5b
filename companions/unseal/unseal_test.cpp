// The self-extracting stub under Wine: an archive written behind a copy of
// UnsealU.dat is a program that, run on its own, asks for the password and
// the destination (a folder browser starting at its own folder) and
// restores the files there.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "archive_test_util.h"
#include "sealcore_test_util.h"

namespace {

constexpr int kPasswordEdit = 1001;  // the engine's password field

struct Search {
    DWORD pid;
    const wchar_t* title;  // nullptr: any dialog whose title differs from `except`
    const wchar_t* except;
    HWND found;
};

BOOL CALLBACK FindProc(HWND hwnd, LPARAM param) {
    auto* s = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    if (pid != s->pid || !::IsWindowVisible(hwnd)) return TRUE;
    wchar_t cls[64] = {}, title[256] = {};
    ::GetClassNameW(hwnd, cls, 64);
    ::GetWindowTextW(hwnd, title, 256);
    if (std::wstring(cls) != L"#32770") return TRUE;
    if (s->title != nullptr ? std::wstring(title) == s->title : std::wstring(title) != s->except) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

HWND WaitForDialogOf(DWORD pid, const wchar_t* title, const wchar_t* except = L"") {
    for (int i = 0; i < 1000; ++i) {
        Search s{pid, title, except, nullptr};
        ::EnumWindows(FindProc, reinterpret_cast<LPARAM>(&s));
        if (s.found) return s.found;
        ::Sleep(20);
    }
    return nullptr;
}

struct Stub {
    PROCESS_INFORMATION pi{};
    bool Start(const std::wstring& program, const std::wstring& arguments, const std::wstring& folder) {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        std::wstring command = L"\"" + program + L"\" " + arguments;
        return ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                                &si, &pi) != FALSE;
    }
    // Waits for the end; returns the exit code (the job's result), or 259
    // (still active) after ending a stub that did not finish.
    LONG Finish() {
        if (::WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 259);
        ::WaitForSingleObject(pi.hProcess, 5000);
        DWORD code = 259;
        ::GetExitCodeProcess(pi.hProcess, &code);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        return static_cast<LONG>(code);
    }
};

bool AnswerPassword(DWORD pid, const wchar_t* password) {
    HWND dialog = WaitForDialogOf(pid, L"Confirm Password");
    if (!dialog) return false;
    ::Sleep(200);  // let the dialog finish starting before it is typed into
    ::SendMessageW(::GetDlgItem(dialog, kPasswordEdit), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(password));
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return true;
}

class UnsealTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring here(self, std::wcsrchr(self, L'\\') + 1);
        stub = cw::testing::ReadFile(here + CW_STUB_NAME);
        ASSERT_GT(stub.size(), 1024u) << "stub not built";
        ASSERT_EQ(stub[0], 'M');
        ASSERT_EQ(stub[1], 'Z');
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        folder = std::wstring(temp) + L"unseal_test_" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(folder.c_str(), nullptr);
        archive = folder + L"\\BackUp_20051231.exe";
        cw::testing::WriteFile(archive,
                               cw::testing::BuildArchive({{u"Docs\\a.bin", a}, {u"b.txt", b}}, u"stub-pass", stub));
    }
    void TearDown() override {
        for (const wchar_t* name : {L"\\out\\Docs\\a.bin", L"\\out\\b.txt", L"\\BackUp_20051231.exe"}) {
            ::SetFileAttributesW((folder + name).c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW((folder + name).c_str());
        }
        ::RemoveDirectoryW((folder + L"\\out\\Docs").c_str());
        ::RemoveDirectoryW((folder + L"\\out").c_str());
        ::RemoveDirectoryW(folder.c_str());
    }
    std::vector<std::uint8_t> stub;
    std::wstring folder, archive;
    const std::vector<std::uint8_t> a = cw::testing::PatternBytes(30000, 1), b = cw::testing::PatternBytes(7, 2);
};

TEST_F(UnsealTest, RestoresTheArchiveAppendedToItself) {
    std::wstring out = folder + L"\\out";
    Stub run;
    ASSERT_TRUE(run.Start(archive, L"/d \"" + out + L"\"", folder));
    EXPECT_TRUE(AnswerPassword(run.pi.dwProcessId, L"stub-pass")) << "no password dialog";
    EXPECT_EQ(run.Finish(), 0) << "job result";
    EXPECT_TRUE(cw::testing::ReadFile(out + L"\\Docs\\a.bin") == a);
    EXPECT_TRUE(cw::testing::ReadFile(out + L"\\b.txt") == b);
}

TEST_F(UnsealTest, AsksForTheDestinationWithAFolderBrowserAndCancelWritesNothing) {
    Stub run;
    ASSERT_TRUE(run.Start(archive, L"", folder));
    EXPECT_TRUE(AnswerPassword(run.pi.dwProcessId, L"stub-pass")) << "no password dialog";
    HWND browser = WaitForDialogOf(run.pi.dwProcessId, nullptr, L"Confirm Password");
    EXPECT_NE(browser, nullptr) << "no folder browser";
    for (int i = 0; i < 50 && browser != nullptr && ::IsWindow(browser); ++i) {
        ::PostMessageW(browser, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        ::Sleep(100);
    }
    EXPECT_EQ(run.Finish(), -2) << "job result";
    EXPECT_TRUE(cw::testing::ReadFile(folder + L"\\b.txt").empty());
}

}  // namespace
