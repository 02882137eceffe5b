// Times browsing a folder of many files in the file list: Browse plus the
// first paint (which looks icons and types up for the rows on screen only),
// against the system's own listing of the same folder ("cmd /c dir") in the
// same run. Run under Wine by bench/file_list_bench.sh; never a test.
//
//   file_list_bench.exe <folder> [rounds]
//
// The folder is filled with 5,000 files first when it holds fewer. Prints
// one line per round: "<rows> <clear ms> <browse+paint ms> <dir ms>", the
// clear being that of the previous round's rows.
#include <windows.h>
#include <commctrl.h>
#include <ole2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "file_list_view.h"
#include "handles.h"
#include "process.h"

namespace {

constexpr int kFiles = 5000;

double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(to.QuadPart - from.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

LARGE_INTEGER Now() {
  LARGE_INTEGER t;
  ::QueryPerformanceCounter(&t);
  return t;
}

bool FillFolder(const std::wstring& folder) {
  ::CreateDirectoryW(folder.c_str(), nullptr);
  for (int i = 0; i < kFiles; ++i) {
    const std::wstring path = folder + L"\\file " + std::to_wstring(i) + (i % 3 == 0 ? L".txt" : L".dat");
    fw::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file) return false;
    DWORD written = 0;
    const char data[16] = "cordwain bench";
    ::WriteFile(file.get(), data, static_cast<DWORD>(i % 16), &written, nullptr);
  }
  return true;
}

double TimeDir(const std::wstring& folder) {
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  const std::wstring line = fw::CommandLine(cmd, L"/c dir " + fw::QuoteArgument(folder) + L" > NUL");
  const LARGE_INTEGER start = Now();
  fw::UniqueHandle process;
  DWORD error = 0;
  if (!fw::StartHidden(cmd, line, &process, &error)) return -1.0;
  ::WaitForSingleObject(process.get(), INFINITE);
  return Milliseconds(start, Now());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: file_list_bench.exe <folder> [rounds]\n");
    return 2;
  }
  const std::wstring folder = argv[1];
  const int rounds = argc > 2 ? std::max(1, _wtoi(argv[2])) : 3;
  if (!FillFolder(folder)) {
    std::fprintf(stderr, "file_list_bench: cannot fill the folder (error %lu)\n", ::GetLastError());
    return 1;
  }
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  // The list registers as a drop target, as in the program, which needs OLE.
  if (FAILED(::OleInitialize(nullptr))) return 1;
  HWND parent = ::CreateWindowExW(0, L"STATIC", L"file list bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 600,
                                  400, nullptr, nullptr, nullptr, nullptr);
  if (parent == nullptr) return 1;
  int status = 0;
  {
    cw::FileListView list;
    if (!list.Create(parent, 100)) {
      status = 1;
    } else {
      ::MoveWindow(list.hwnd(), 0, 0, 580, 360, TRUE);
      for (int round = 0; round < rounds; ++round) {
        // The rows of the round before go first, timed apart.
        const LARGE_INTEGER clearing = Now();
        list.Clear();
        const double clear = Milliseconds(clearing, Now());
        const LARGE_INTEGER start = Now();
        list.Browse(folder);
        ::UpdateWindow(list.hwnd());
        const double browse = Milliseconds(start, Now());
        const double dir = TimeDir(folder);
        std::printf("%d %.1f %.1f %.1f\n", list.rowCount(), clear, browse, dir);
      }
    }
  }
  ::DestroyWindow(parent);
  ::OleUninitialize();
  return status;
}
