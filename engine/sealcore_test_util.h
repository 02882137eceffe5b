// sealcore_test_util.h - shared by the engine's Windows-side tests: scratch
// folders and files, the texts the user must see, and answering the job's
// dialogs from a second thread.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive_core.h"
#include "data_cipher.h"
#include "resource.h"
#include "ui_driver.h"

namespace cw::testing {

namespace ui = fw::testing;

inline const wchar_t kPassword[] = L"Secret-2005";

inline void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW fd;
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring path = folder + L"\\" + name;
            ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path);
            } else {
                ::DeleteFileW(path.c_str());
            }
        } while (::FindNextFileW(find, &fd));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(folder.c_str());
}

// A folder of its own for one test, empty: Wine hands out the same small
// process ids run after run, so a folder left by a run that was killed is
// cleared first.
inline std::wstring TempFolder(const wchar_t* name) {
    wchar_t base[MAX_PATH];
    ::GetTempPathW(MAX_PATH, base);
    std::wstring folder = std::wstring(base) + L"sealcore_" + name + L"_" + std::to_wstring(::GetCurrentProcessId());
    RemoveTree(folder);
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

inline void WriteFile(const std::wstring& path, const std::vector<std::uint8_t>& data) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    if (!data.empty()) ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr);
    ::CloseHandle(h);
}

inline std::vector<std::uint8_t> ReadFile(const std::wstring& path) {
    std::vector<std::uint8_t> data;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return data;
    LARGE_INTEGER size;
    ::GetFileSizeEx(h, &size);
    data.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    if (!data.empty()) ::ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &got, nullptr);
    ::CloseHandle(h);
    return data;
}

inline bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline std::vector<std::wstring> FilesIn(const std::wstring& folder, const wchar_t* pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE find = ::FindFirstFileW((folder + L"\\" + pattern).c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) return names;
    do names.push_back(fd.cFileName);
    while (::FindNextFileW(find, &fd));
    ::FindClose(find);
    return names;
}

// The texts the user must see, written out here rather than read from the
// library, so that a wrong string-table entry is caught.
inline std::wstring Expected(UINT id) {
    switch (id) {
    case IDS_ENTER_PASSWORD: return L"Please enter your password.   ";
    case IDS_PASSWORDS_DIFFER: return L"Two passwords do not match each other.    \n\nPlease  try again.   ";
    case IDS_WRONG_PASSWORD:
        return L"Wrong password. Check if the 'Caps Lock' is on. The password is case-sensitive.   ";
    case IDS_FILE_ERROR: return L"Error occurred while file processing.   ";
    case IDS_INVALID_PATH: return L"Invalid path was specified.   ";
    case IDS_NO_DISK_SPACE: return L"Not enough hard disk space.   ";
    case IDS_NO_DISK_SPACE_RETRY: return L"Not enough hard disk space.   \n\nCheck local disk size first.   ";
    case IDS_PATH_TOO_LONG:
        return L"Cannot complete the command because the file path is too long.   \n\nPlease make the file name "
               L"shorter or move the file to another folder with a shorter file path.   ";
    case IDS_FILE_CORRUPTED: return L"File was corrupted.   ";
    case IDS_ZERO_BYTES: return L"The sum of file size should be larger than zero bytes.   ";
    case IDS_OVER_4GB: return L"Selected files can not be backed up if the total size is larger than 4GB.  ";
    default: return L"?";
    }
}

using Contents = std::vector<std::pair<std::wstring, std::vector<std::uint8_t>>>;

// The files an archive holds, by the last part of their names, deciphered
// with the test password; empty when it cannot be read.
inline Contents ArchiveContents(const std::wstring& path) try {
    cw::PasswordBuffer password;
    const std::u16string text(kPassword, kPassword + std::wcslen(kPassword));
    password.Set(text.data(), text.size());
    std::uint8_t key[16], keys[64];
    password.Key(key);
    DataDecRoundKey(keys, key);
    cw::MemoryFile file(ReadFile(path));
    cw::ArchiveReader reader(file);
    Contents contents;
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
        const std::u16string& name = reader.entries()[i].name;
        cw::MemoryFile data;
        cw::UnpackEntry(reader, i, data, keys, nullptr);
        contents.emplace_back(std::wstring(name.begin() + (name.find_last_of(u'\\') + 1), name.end()),
                              std::move(data.bytes()));
    }
    return contents;
} catch (const std::exception&) {
    return {};
}

// Runs `call` on this thread while `drive` answers its windows from another.
// The driver's complaints come back as text, checked on this thread.
inline void RunDriven(const std::function<void()>& call, const std::function<void(std::wstring& problems)>& drive,
                      std::wstring& problems) {
    std::thread driver([&] { drive(problems); });
    call();
    driver.join();
}

// Fills the backup password dialog and presses OK; returns its window.
inline HWND AnswerBackupPassword(const wchar_t* first, const wchar_t* second, std::wstring& problems) {
    HWND dialog = ui::WaitForWindow(L"#32770", L"Cordwain");
    if (dialog == nullptr) {
        problems += L"no backup password dialog;";
        return nullptr;
    }
    ui::SetItemText(dialog, IDC_PASSWORD, first);
    ui::SetItemText(dialog, IDC_CONFIRM, second);
    ui::PressButton(dialog, IDOK);
    return dialog;
}

inline HWND AnswerRestorePassword(const wchar_t* password, std::wstring& problems) {
    HWND dialog = ui::WaitForWindow(L"#32770", L"Confirm Password");
    if (dialog == nullptr) {
        problems += L"no restore password dialog;";
        return nullptr;
    }
    ui::SetItemText(dialog, IDC_PASSWORD, password);
    ui::PressButton(dialog, IDOK);
    return dialog;
}

}  // namespace cw::testing
