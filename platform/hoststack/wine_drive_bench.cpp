// wine_drive_bench.exe - the four jobs of the drive benchmark through a
// drive letter, as a Windows program under Wine sees it. Run by
// bench/wine_drive_bench.sh.
//
//   wine_drive_bench.exe <letter>: <MiB> on|off|folder [seconds]
//
// With on or off the letter is a hoststack drive that vd.exe has just
// mounted on a new image: the program formats it through the control
// channel, with "on" switches the encryption filter on and attaches it to
// the drive with a sector key, and at the end unmounts as the main program
// does (lock, close image, dismount, remove the letter, detach). With
// "folder" the letter is any folder mapped as a drive (a peer file system),
// used as it is.
//
// The jobs, each with a new handle:
//   seqwrite   <MiB> MiB in 1 MiB pieces, flushed and closed in the timing
//   seqread    the file in 1 MiB pieces, every byte checked
//   randread   4 KiB at random 4 KiB offsets for <seconds> s (default 10),
//              every byte checked
//   randwrite  4 KiB at random 4 KiB offsets for <seconds> s, then flushed
//              and closed in the timing; the bytes written are those the
//              file already holds there, so a last full read checks it all
// Time spent checking is left out. Between jobs on a hoststack drive the
// program waits until the stack has released the file.
// Prints one line: "seqwrite <MiB/s> seqread <MiB/s> randread <MiB/s>
// randwrite <MiB/s>". Exit code 0 on success.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control_client.h"
#include "fd_disk.h"
#include "fe_filter.h"

namespace {

// The attach record as the main program sends it: the driver's 32 bytes,
// the key field widened to 255.
constexpr size_t kAttachRecordSize = 4 + 4 + 4 + 4 + 255;
constexpr DWORD kChunk = 1 << 20;
constexpr DWORD kSmall = 4096;

class HandleHolder {
 public:
  explicit HandleHolder(HANDLE h) : h_(h) {}
  ~HandleHolder() { Close(); }
  HandleHolder(const HandleHolder&) = delete;
  HandleHolder& operator=(const HandleHolder&) = delete;
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return h_; }
  bool Close() {
    if (h_ == INVALID_HANDLE_VALUE) return true;
    const bool ok = CloseHandle(h_) != FALSE;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

double Now() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The file's bytes at `offset` (a multiple of 4): each 32-bit word a hash
// of its position, so any range can be made and checked on its own.
void FillAt(uint8_t* data, size_t length, uint64_t offset) {
  for (size_t i = 0; i < length; i += 4) {
    uint32_t x = static_cast<uint32_t>((offset + i) / 4) * 2654435761u + 12345u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    std::memcpy(data + i, &x, 4);
  }
}

// A small generator for the random offsets (the same sequence every run).
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
};

bool Fail(const char* what, DWORD error) {
  std::fprintf(stderr, "wine_drive_bench: %s (error %lu)\n", what, error);
  return false;
}

bool Write(const std::wstring& path, uint32_t mib, double* seconds) {
  std::vector<uint8_t> piece(kChunk);
  double making = 0;  // time spent making the data, not writing
  const double start = Now();
  HandleHolder file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  if (!file.Valid()) return Fail("the file could not be created", GetLastError());
  for (uint32_t i = 0; i < mib; ++i) {
    const double makeStart = Now();
    FillAt(piece.data(), kChunk, uint64_t{i} * kChunk);
    making += Now() - makeStart;
    DWORD written = 0;
    if (!WriteFile(file.Get(), piece.data(), kChunk, &written, nullptr) || written != kChunk) {
      return Fail("write failed", GetLastError());
    }
  }
  if (!FlushFileBuffers(file.Get())) return Fail("flush failed", GetLastError());
  if (!file.Close()) return Fail("close failed", GetLastError());
  *seconds = Now() - start - making;
  return true;
}

bool Read(const std::wstring& path, uint32_t mib, double* seconds) {
  std::vector<uint8_t> piece(kChunk), expected(kChunk);
  double checking = 0;  // time spent comparing, not reading
  const double start = Now();
  HandleHolder file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return Fail("the file could not be opened", GetLastError());
  for (uint32_t i = 0; i < mib; ++i) {
    DWORD got = 0;
    if (!ReadFile(file.Get(), piece.data(), kChunk, &got, nullptr) || got != kChunk) {
      return Fail("read failed or came short", GetLastError());
    }
    const double checkStart = Now();
    FillAt(expected.data(), kChunk, uint64_t{i} * kChunk);
    if (std::memcmp(piece.data(), expected.data(), kChunk) != 0) {
      std::fprintf(stderr, "wine_drive_bench: MiB %u read back differs from what was written\n", i);
      return false;
    }
    checking += Now() - checkStart;
  }
  file.Close();
  *seconds = Now() - start - checking;
  return true;
}

// Random 4 KiB reads or writes for `duration` seconds; *mibPerSecond gets
// the rate. Writes put back the bytes the file holds at that place and end
// with a flush and close inside the timing.
bool RandomJob(const std::wstring& path, uint32_t mib, double duration, bool write, double* mibPerSecond) {
  std::vector<uint8_t> block(kSmall), expected(kSmall);
  const uint32_t blocks = mib * (kChunk / kSmall);
  double aside = 0;  // making or checking data
  uint64_t done = 0;
  Random random;
  const double start = Now();
  HandleHolder file(CreateFileW(path.c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                write ? 0 : FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) return Fail("the file could not be opened", GetLastError());
  for (;;) {
    const uint64_t offset = uint64_t{random.Next() % blocks} * kSmall;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file.Get(), at, nullptr, FILE_BEGIN)) return Fail("seek failed", GetLastError());
    DWORD moved = 0;
    if (write) {
      const double makeStart = Now();
      FillAt(block.data(), kSmall, offset);
      aside += Now() - makeStart;
      if (!WriteFile(file.Get(), block.data(), kSmall, &moved, nullptr) || moved != kSmall) {
        return Fail("random write failed", GetLastError());
      }
    } else {
      if (!ReadFile(file.Get(), block.data(), kSmall, &moved, nullptr) || moved != kSmall) {
        return Fail("random read failed or came short", GetLastError());
      }
      const double checkStart = Now();
      FillAt(expected.data(), kSmall, offset);
      if (std::memcmp(block.data(), expected.data(), kSmall) != 0) {
        std::fprintf(stderr, "wine_drive_bench: 4 KiB at %llu read back wrong\n", static_cast<unsigned long long>(offset));
        return false;
      }
      aside += Now() - checkStart;
    }
    done += kSmall;
    if ((done / kSmall) % 64 == 0 && Now() - start - aside >= duration) break;
  }
  if (write && !FlushFileBuffers(file.Get())) return Fail("flush failed", GetLastError());
  if (!file.Close()) return Fail("close failed", GetLastError());
  *mibPerSecond = static_cast<double>(done) / (1 << 20) / (Now() - start - aside);
  return true;
}

// Waits until the storage stack has no file open on the drive (the release
// of a closed file reaches it shortly after the close).
bool WaitUntilReleased(cw::hoststack::ControlClient& c, char letter) {
  for (int i = 0; i < 500; ++i) {
    if (c.VolumeControl(letter, cw::hoststack::control::kFsctlLockVolume, nullptr, 0, 0).status == 0) {
      c.VolumeControl(letter, cw::hoststack::control::kFsctlUnlockVolume, nullptr, 0, 0);
      return true;
    }
    Sleep(10);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc != 4 && argc != 5) || std::strlen(argv[1]) != 2 || argv[1][1] != ':' ||
      (std::strcmp(argv[3], "on") != 0 && std::strcmp(argv[3], "off") != 0 && std::strcmp(argv[3], "folder") != 0)) {
    std::fprintf(stderr, "usage: wine_drive_bench.exe <letter>: <MiB> on|off|folder [seconds]\n");
    return 2;
  }
  const char letter = static_cast<char>(argv[1][0] & ~0x20);
  const uint32_t mib = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const bool folder = std::strcmp(argv[3], "folder") == 0;
  const bool encrypt = std::strcmp(argv[3], "on") == 0;
  const double duration = argc == 5 ? std::strtod(argv[4], nullptr) : 10.0;
  if (letter < 'A' || letter > 'Z' || mib == 0 || mib > 1024 || !(duration > 0 && duration <= 600)) {
    std::fprintf(stderr, "wine_drive_bench: a letter A to Z, 1 to 1024 MiB and 1 to 600 s\n");
    return 2;
  }
  const std::wstring path = std::wstring(1, static_cast<wchar_t>(letter)) + L":\\bench.bin";
  double figures[4] = {};
  if (folder) {
    double writeSeconds = 0, readSeconds = 0, checkSeconds = 0;
    bool ok = Write(path, mib, &writeSeconds) && Read(path, mib, &readSeconds) &&
              RandomJob(path, mib, duration, false, &figures[2]) && RandomJob(path, mib, duration, true, &figures[3]) &&
              Read(path, mib, &checkSeconds);
    DeleteFileW(path.c_str());
    if (!ok) return 1;
    std::printf("seqwrite %.1f seqread %.1f randread %.1f randwrite %.1f\n", mib / writeSeconds, mib / readSeconds,
                figures[2], figures[3]);
    return 0;
  }
  const uint32_t driveIndex = static_cast<uint32_t>(letter - 'A');

  cw::hoststack::ControlClient c;
  if (!c.Connect("C:\\hoststack.port")) {
    std::fprintf(stderr, "wine_drive_bench: no storage stack answers on C:\\hoststack.port\n");
    return 1;
  }
  cw::hoststack::ControlReply r = c.Format(letter, true, nullptr);
  if (r.status != 0) {
    std::fprintf(stderr, "wine_drive_bench: format failed (status 0x%08lX)\n", static_cast<unsigned long>(r.status));
    return 1;
  }
  // vd.exe holds the drive until the filter holds its key; without
  // encryption it is shown at once.
  if (!encrypt && c.ReleaseVolume(letter).status != 0) {
    std::fprintf(stderr, "wine_drive_bench: the drive could not be shown\n");
    return 1;
  }
  if (encrypt) {
    std::vector<uint8_t> record(kAttachRecordSize, 0);
    FilterAttachRecord attach{};
    attach.driveIndex = driveIndex;
    attach.keyPresent = 1;
    const char key[] = "qz7mlt4";  // the product's sector key: 7 characters, zeros after
    std::memcpy(attach.key, key, sizeof key - 1);
    std::memcpy(record.data(), &attach, sizeof attach);
    r = c.FilterControl(IOCTL_FILTER_ENABLE, nullptr, 0, 0);
    if (r.status == 0) {
      r = c.FilterControl(IOCTL_FILTER_ATTACH_DRIVE, record.data(), static_cast<uint32_t>(record.size()), 0);
    }
    if (r.status == 0) r = c.FilterControl(IOCTL_FILTER_IS_ATTACHED, &driveIndex, 4, 4);
    if (r.status != 0 || r.data.size() != 4 || r.data[0] != 1) {
      std::fprintf(stderr, "wine_drive_bench: the filter could not be attached (status 0x%08lX)\n",
                   static_cast<unsigned long>(r.status));
      return 1;
    }
  }

  double writeSeconds = 0, readSeconds = 0, checkSeconds = 0;
  auto released = [&] {
    if (WaitUntilReleased(c, letter)) return true;
    std::fprintf(stderr, "wine_drive_bench: the file stayed open in the storage stack\n");
    return false;
  };
  bool ok = Write(path, mib, &writeSeconds) && released() && Read(path, mib, &readSeconds) && released() &&
            RandomJob(path, mib, duration, false, &figures[2]) && released() &&
            RandomJob(path, mib, duration, true, &figures[3]) && released() && Read(path, mib, &checkSeconds) &&
            released();

  // Unmount in the main program's order, whatever happened above.
  c.VolumeControl(letter, cw::hoststack::control::kFsctlLockVolume, nullptr, 0, 0);
  c.VolumeControl(letter, IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, 0);
  c.VolumeControl(letter, cw::hoststack::control::kFsctlDismountVolume, nullptr, 0, 0);
  c.RemoveLetter(letter);
  if (encrypt) c.FilterControl(IOCTL_FILTER_DETACH_DRIVE, &driveIndex, 4, 0);
  if (!ok) return 1;
  std::printf("seqwrite %.1f seqread %.1f randread %.1f randwrite %.1f\n", mib / writeSeconds, mib / readSeconds,
              figures[2], figures[3]);
  return 0;
}
