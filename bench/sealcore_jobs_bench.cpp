// Backup and restore through Sealcore.DLL's real jobs, as the main program
// and the self-extracting stub call them: the exports loaded by name, the
// password dialog answered from a second thread, the progress dialog shown
// and run to its end. Driven by bench/sealcore_jobs_bench.sh, which builds
// the corpora and runs the peers.
//
//   sealcore_jobs_bench.exe backup <source folder> <archive>
//   sealcore_jobs_bench.exe restore <archive> <destination folder>
//       one job; prints "<seconds> <cpu seconds>": from the moment the
//       password dialog's OK is pressed until the export returns (the
//       user's typing is not the library's time), and the processor time
//       the process used meanwhile (user and kernel, all threads)
//   sealcore_jobs_bench.exe encipher <source folder> <destination folder>
//       copies the tree with every file enciphered the way a backup does it
//       (16,384-byte pieces, the data cipher keyed with the password), for
//       the peer that compresses without enciphering
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "resource.h"
#include "sealcore_api.h"
#include "ui_driver.h"

namespace {

namespace ui = fw::testing;

const wchar_t kPassword[] = L"Bench-2026";
constexpr std::size_t kPiece = 16384;

double ProcessorSeconds() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

double Now() {
    LARGE_INTEGER frequency, counter;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct Library {
    HMODULE module = ::LoadLibraryW(L"Sealcore.DLL");
    ~Library() {
        if (module != nullptr) ::FreeLibrary(module);
    }
    template <typename T>
    T Get(const char* name) const {
        return reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
    }
};

struct Timing {
    double seconds = -1;
    double processor = 0;
};

// Runs `call` while a second thread fills the password dialog titled
// `title` and presses OK. Returns the seconds from that press until `call`
// returned (negative when the dialog never came) and the processor time
// used meanwhile.
template <typename Call>
Timing TimeJob(const wchar_t* title, bool confirm, Call call) {
    std::atomic<double> pressedAt{-1.0}, processorAt{0.0};
    std::thread answer([&] {
        HWND dialog = ui::WaitForWindow(L"#32770", title, 20000);
        if (dialog == nullptr) return;
        ui::SetItemText(dialog, IDC_PASSWORD, kPassword);
        if (confirm) ui::SetItemText(dialog, IDC_CONFIRM, kPassword);
        processorAt = ProcessorSeconds();
        pressedAt = Now();
        ui::PressButton(dialog, IDOK);
    });
    call();
    Timing t;
    double end = Now(), processor = ProcessorSeconds();
    answer.join();
    if (pressedAt >= 0) {
        t.seconds = end - pressedAt;
        t.processor = processor - processorAt;
    }
    return t;
}

// Copies folder `from` to `to` with every file enciphered piece by piece.
bool EncipherTree(const Library& lib, const std::uint8_t* keys, const std::wstring& from, const std::wstring& to) {
    auto encrypt = lib.Get<DataCipherProc>("DataEncrypt");
    ::CreateDirectoryW(to.c_str(), nullptr);
    WIN32_FIND_DATAW fd;
    HANDLE find = ::FindFirstFileW((from + L"\\*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    std::vector<std::uint8_t> piece(kPiece);
    do {
        if (std::wcscmp(fd.cFileName, L".") == 0 || std::wcscmp(fd.cFileName, L"..") == 0) continue;
        std::wstring source = from + L"\\" + fd.cFileName, target = to + L"\\" + fd.cFileName;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ok = EncipherTree(lib, keys, source, target) && ok;
            continue;
        }
        HANDLE in = ::CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        HANDLE out = ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
            std::fwprintf(stderr, L"cannot copy %ls: %lu\n", source.c_str(), ::GetLastError());
            ok = false;
        } else {
            for (;;) {
                DWORD got = 0, put = 0;
                if (!::ReadFile(in, piece.data(), kPiece, &got, nullptr)) {
                    ok = false;
                    break;
                }
                encrypt(keys, piece.data(), static_cast<std::int32_t>(got));
                if (got != 0 && (!::WriteFile(out, piece.data(), got, &put, nullptr) || put != got)) {
                    ok = false;
                    break;
                }
                if (got < kPiece) break;
            }
        }
        if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    } while (::FindNextFileW(find, &fd));
    ::FindClose(find);
    return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: sealcore_jobs_bench backup|restore|encipher <from> <to>\n");
        return 2;
    }
    Library lib;
    if (lib.module == nullptr) {
        std::fprintf(stderr, "Sealcore.DLL did not load: %lu\n", ::GetLastError());
        return 1;
    }
    const std::wstring mode = argv[1], from = argv[2], to = argv[3];
    if (mode == L"encipher") {
        auto makeKeys = lib.Get<DataRoundKeyProc>("DataEncRoundKey");
        if (makeKeys == nullptr || lib.Get<DataCipherProc>("DataEncrypt") == nullptr) {
            std::fprintf(stderr, "Sealcore.DLL lacks the data cipher\n");
            return 1;
        }
        // The key a job makes: the password's first 16 bytes of UTF-16LE
        // text in a zero-filled buffer.
        wchar_t buffer[50] = {};
        std::wcsncpy(buffer, kPassword, 49);
        std::uint8_t key[16], keys[200] = {};
        std::memcpy(key, buffer, sizeof key);
        makeKeys(keys, key);
        return EncipherTree(lib, keys, from, to) ? 0 : 1;
    }
    Timing timing;
    if (mode == L"backup") {
        auto compress = lib.Get<CompressProc>("Compress");
        if (compress == nullptr) return 1;
        const wchar_t* items[] = {from.c_str()};
        CwStringList list{1, items};
        timing = TimeJob(L"Cordwain", true, [&] { compress(&list, to.c_str()); });
    } else if (mode == L"restore") {
        auto extract = lib.Get<ExtractProc>("Extract");
        if (extract == nullptr) return 1;
        timing = TimeJob(L"Confirm Password", false, [&] { extract(from.c_str(), to.c_str()); });
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    if (timing.seconds < 0) {
        std::fprintf(stderr, "the password dialog did not come\n");
        return 1;
    }
    std::printf("%.3f %.3f\n", timing.seconds, timing.processor);
    return 0;
}
