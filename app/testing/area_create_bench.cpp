// Times the creation of a security area as the size dialog does it: the
// image file created (sparse), mounted through the mount tool, formatted
// through the format library (FAT32, full format), then unmounted. Run
// under Wine with the storage stand-in by bench/area_create_bench.sh; never
// a test.
//
//   area_create_bench.exe <program folder> <MiB> [<MiB> ...]
//
// The program folder's work folder ("Cordwain\") must hold vd.exe. Prints
// one line per size: "<MiB> <create ms> <mount ms> <format ms> <total ms>".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_state.h"
#include "area_image.h"
#include "drive_table.h"
#include "record_store.h"
#include "volume_access.h"

namespace {

double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER frequency;
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(to.QuadPart - from.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: area_create_bench.exe <program folder> <MiB> [<MiB> ...]\n");
    return 2;
  }
  cw::App().SetProgramFolder(argv[1]);
  cw::SelectVolumeBackend();
  cw::DriveTable drives(cw::App(), cw::Record(), nullptr);
  const std::wstring image = cw::App().imagePath;

  for (int i = 2; i < argc; ++i) {
    const int mib = static_cast<int>(std::wcstol(argv[i], nullptr, 10));
    LARGE_INTEGER t0, t1, t2, t3;
    ::QueryPerformanceCounter(&t0);
    const int created = cw::CreateAreaImage(image, mib, cw::Record().record, {});
    ::QueryPerformanceCounter(&t1);
    if (created != cw::kImageCreated) {
      std::fprintf(stderr, "area_create_bench: %d MiB: the image was not created (%d)\n", mib, created);
      return 1;
    }
    const int drive = drives.Mount(image, 3);
    ::QueryPerformanceCounter(&t2);
    if (drive < 0) {
      std::fprintf(stderr, "area_create_bench: %d MiB: mount failed (%d)\n", mib, drive);
      ::DeleteFileW(image.c_str());
      return 1;
    }
    cw::Formatting().running = true;
    const int formatted = cw::FormatArea(drive);
    cw::Formatting().running = false;
    ::QueryPerformanceCounter(&t3);
    const int unmounted = drives.Unmount(drive, true);
    ::SetFileAttributesW(image.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(image.c_str());
    if (formatted != cw::kFormatDone || unmounted != 0) {
      std::fprintf(stderr, "area_create_bench: %d MiB: format %d, unmount %d\n", mib, formatted, unmounted);
      return 1;
    }
    std::printf("%d %.1f %.1f %.1f %.1f\n", mib, Milliseconds(t0, t1), Milliseconds(t1, t2), Milliseconds(t2, t3),
                Milliseconds(t0, t3));
    std::fflush(stdout);
  }
  return 0;
}
