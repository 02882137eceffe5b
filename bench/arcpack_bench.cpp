// Whole-area backup and restore through Arcpack.DLL's two exports, as the
// main program calls them, timed from inside the Windows process. Driven by
// bench/arcpack_bench.sh, which sets the corpus up and runs the peers.
//
//   arcpack_bench.exe <area folder> <backup folder> <restore folder>
//
// Backs the area up, restores it into the (empty) restore folder, then
// restores it again over the now full folder. Prints one line:
// "backup <s> restore <s> over <s> peak <bytes>", the peak being the
// process's peak working set over the three calls.
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>

using ExportFn = int(__cdecl*)(const wchar_t*, const wchar_t*, const std::uint8_t*);

namespace {

double Now() {
    LARGE_INTEGER frequency, counter;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: arcpack_bench <area> <backups> <restore into>\n");
        return 2;
    }
    HMODULE library = ::LoadLibraryW(L"Arcpack.DLL");
    if (library == nullptr) {
        std::fprintf(stderr, "Arcpack.DLL did not load: %lu\n", ::GetLastError());
        return 1;
    }
    auto compress = reinterpret_cast<ExportFn>(reinterpret_cast<void*>(::GetProcAddress(library, "bkCompress")));
    auto extract = reinterpret_cast<ExportFn>(reinterpret_cast<void*>(::GetProcAddress(library, "bkExtract")));
    int status = 1;
    if (compress == nullptr || extract == nullptr) {
        std::fprintf(stderr, "Arcpack.DLL lacks an export\n");
    } else {
        const std::uint8_t verifier[16] = {0x35, 0x01, 0x57, 0x07, 0x03, 0x52, 0x0c, 0x06};
        double start = Now();
        int backup = compress(argv[1], argv[2], verifier);
        double backupSeconds = Now() - start;
        start = Now();
        int restore = backup == 0 ? extract(argv[2], argv[3], verifier) : backup;
        double restoreSeconds = Now() - start;
        start = Now();
        if (restore == 0) restore = extract(argv[2], argv[3], verifier);
        double overSeconds = Now() - start;
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
        if (backup != 0 || restore != 0) {
            std::fprintf(stderr, "bkCompress gave %d, bkExtract %d\n", backup, restore);
        } else {
            std::printf("backup %.3f restore %.3f over %.3f peak %lu\n", backupSeconds, restoreSeconds, overSeconds,
                        static_cast<unsigned long>(counters.PeakWorkingSetSize));
            status = 0;
        }
    }
    ::FreeLibrary(library);
    return status;
}
