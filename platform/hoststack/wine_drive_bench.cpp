// wine_drive_bench.exe - sequential write and read of a large file through
// a hoststack drive letter, as a Windows program under Wine sees it. Run by
// bench/wine_drive_bench.sh after vd.exe mounted a new image on the letter.
//
//   wine_drive_bench.exe <letter>: <MiB> on|off
//
// Formats the drive through the control channel; with "on" switches the
// encryption filter on and attaches it to the drive with a sector key.
// Writes <MiB> MiB in 1 MiB pieces (flushed and closed within the timing),
// waits until the storage stack has released the file, reads it back with
// a new handle and checks every byte. Then unmounts as the main program
// does (lock, close image, dismount, remove the letter, detach).
// Prints one line: "write <MiB/s> read <MiB/s>". Exit code 0 on success.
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

// The bytes of piece `index`: differ from piece to piece and within one.
void FillPiece(std::vector<uint8_t>* piece, uint32_t index) {
  uint32_t x = index * 2654435761u + 12345u;
  for (size_t i = 0; i < piece->size(); i += 4) {
    x = x * 1664525u + 1013904223u;
    std::memcpy(piece->data() + i, &x, 4);
  }
}

bool Fail(const char* what, DWORD error) {
  std::fprintf(stderr, "wine_drive_bench: %s (error %lu)\n", what, error);
  return false;
}

bool Write(const std::wstring& path, uint32_t mib, double* seconds) {
  std::vector<uint8_t> piece(kChunk);
  const double start = Now();
  HandleHolder file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  if (!file.Valid()) return Fail("the file could not be created", GetLastError());
  for (uint32_t i = 0; i < mib; ++i) {
    FillPiece(&piece, i);
    DWORD written = 0;
    if (!WriteFile(file.Get(), piece.data(), kChunk, &written, nullptr) || written != kChunk) {
      return Fail("write failed", GetLastError());
    }
  }
  if (!FlushFileBuffers(file.Get())) return Fail("flush failed", GetLastError());
  if (!file.Close()) return Fail("close failed", GetLastError());
  *seconds = Now() - start;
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
    FillPiece(&expected, i);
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
  if (argc != 4 || std::strlen(argv[1]) != 2 || argv[1][1] != ':' ||
      (std::strcmp(argv[3], "on") != 0 && std::strcmp(argv[3], "off") != 0)) {
    std::fprintf(stderr, "usage: wine_drive_bench.exe <letter>: <MiB> on|off\n");
    return 2;
  }
  const char letter = static_cast<char>(argv[1][0] & ~0x20);
  const uint32_t mib = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const bool encrypt = std::strcmp(argv[3], "on") == 0;
  if (letter < 'A' || letter > 'Z' || mib == 0 || mib > 1024) {
    std::fprintf(stderr, "wine_drive_bench: a letter A to Z and 1 to 1024 MiB\n");
    return 2;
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

  const std::wstring path = std::wstring(1, static_cast<wchar_t>(letter)) + L":\\bench.bin";
  double writeSeconds = 0, readSeconds = 0;
  bool ok = Write(path, mib, &writeSeconds);
  if (ok && !WaitUntilReleased(c, letter)) {
    std::fprintf(stderr, "wine_drive_bench: the written file stayed open in the storage stack\n");
    ok = false;
  }
  if (ok) ok = Read(path, mib, &readSeconds);
  if (ok) ok = WaitUntilReleased(c, letter);

  // Unmount in the main program's order, whatever happened above.
  c.VolumeControl(letter, cw::hoststack::control::kFsctlLockVolume, nullptr, 0, 0);
  c.VolumeControl(letter, IOCTL_VDISK_CLOSE_IMAGE, nullptr, 0, 0);
  c.VolumeControl(letter, cw::hoststack::control::kFsctlDismountVolume, nullptr, 0, 0);
  c.RemoveLetter(letter);
  if (encrypt) c.FilterControl(IOCTL_FILTER_DETACH_DRIVE, &driveIndex, 4, 0);
  if (!ok) return 1;
  std::printf("write %.1f read %.1f\n", mib / writeSeconds, mib / readSeconds);
  return 0;
}
