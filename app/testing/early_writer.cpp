// early_writer.cpp - a program of the prefix that writes to a drive the
// moment its letter appears, for the vault test: nothing written that early
// may lie plain in the area.
//
//   early_writer.exe <letter> <report file> <files>
//
// Waits up to 60 s for the letter, then writes "<letter>:\early<n>.bin"
// (n = 0, 1, ...), retrying a failed create after 1 ms and pausing 20 ms
// after each file written, until <files> files are written or 20 s have
// passed since the letter appeared. Each file holds EarlyWriterContent(n).
// The report lists the numbers of the files written completely, one a line.
// Exit code 0 when at least one file was written.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "early_writer.h"
#include "handles.h"

namespace {

constexpr DWORD kLetterWaitMs = 60000;
constexpr DWORD kWriteWindowMs = 20000;
constexpr DWORD kPauseMs = 20;

bool WriteWhole(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  fw::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file) return false;
  DWORD written = 0;
  return ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 || argv[1][0] < L'A' || argv[1][0] > L'Z') {
    std::fprintf(stderr, "usage: early_writer.exe <letter> <report file> <files>\n");
    return 2;
  }
  const wchar_t letter = argv[1][0];
  const int files = ::_wtoi(argv[3]);
  const DWORD bit = 1u << (letter - L'A');

  const DWORD waitStart = ::GetTickCount();
  while ((::GetLogicalDrives() & bit) == 0) {
    if (::GetTickCount() - waitStart > kLetterWaitMs) return 1;
    ::Sleep(1);
  }
  const DWORD appeared = ::GetTickCount();
  std::string report;
  int n = 0;
  while (n < files && ::GetTickCount() - appeared < kWriteWindowMs) {
    const std::wstring path = std::wstring(1, letter) + L":\\early" + std::to_wstring(n) + L".bin";
    if (!WriteWhole(path, cw::testing::EarlyWriterContent(n))) {
      ::Sleep(1);
      continue;
    }
    report += std::to_string(n) + "\n";
    ++n;
    ::Sleep(kPauseMs);
  }
  fw::UniqueHandle out(::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  if (!out || !::WriteFile(out.get(), report.data(), static_cast<DWORD>(report.size()), &written, nullptr)) return 1;
  return n > 0 ? 0 : 1;
}
