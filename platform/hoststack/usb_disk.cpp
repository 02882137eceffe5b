// usb_disk.cpp - usbdisk.exe: plugs a USB disk of the storage stand-in in
// and pulls it out, for programs of the Wine prefix.
//
//   usbdisk insert X: IMAGE [SIZE_MIB]
//       Serves IMAGE (a path of the prefix, e.g. C:\usb.img) as a USB disk
//       on X:. A missing image is made SIZE_MIB large (64 unless given) and
//       formatted FAT32. The drive is then made known to Wine's mount
//       manager, so that volume queries on it work.
//   usbdisk remove X:
//       What a real removal does to the programs: every top-level window
//       of the prefix gets WM_DEVICECHANGE with DBT_DEVICEREMOVECOMPLETE
//       and a volume notification for X:, then the disk is pulled out,
//       with the drives whose images lay on it.
//       Only a USB disk of the stand-in can be removed.
//
// Exit code 0 on success, 1 on failure, 2 for a wrong command line.
#include <windows.h>
#include <dbt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "control_client.h"
#include "wine_drive.h"

namespace {

using cw::hoststack::ControlClient;
using cw::hoststack::ControlReply;
namespace control = cw::hoststack::control;

constexpr char kPortFile[] = "C:\\hoststack.port";
// The disk device of the stand-in that carries the USB disk; the vault
// itself uses 0 (run from a USB disk) and 3 (run from a fixed disk).
constexpr int kUsbDiskDevice = 1;
constexpr unsigned long long kDefaultSizeMib = 64;
// How long one window may take over the broadcast before it is skipped.
constexpr UINT kBroadcastTimeoutMs = 10000;

int Usage() {
  std::fprintf(stderr,
               "usage: usbdisk insert X: IMAGE [SIZE_MIB]\n"
               "       usbdisk remove X:\n");
  return 2;
}

std::string ToUtf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string narrow(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), n, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(n - 1));
  return narrow;
}

// "X:" or "x:" (a trailing backslash allowed); 0 otherwise.
char ParseLetter(const wchar_t* text) {
  const std::wstring s = text;
  if ((s.size() != 2 && !(s.size() == 3 && s[2] == L'\\')) || s[1] != L':') return 0;
  const wchar_t c = static_cast<wchar_t>(::towupper(s[0]));
  return c >= L'A' && c <= L'Z' ? static_cast<char>(c) : 0;
}

bool Failed(const char* what, const ControlReply& reply) {
  if (reply.status == 0) return false;
  std::fprintf(stderr, "usbdisk: %s failed (status 0x%08X)\n", what, static_cast<unsigned>(reply.status));
  return true;
}

bool IsUsbDisk(ControlClient& client, char letter) {
  const std::uint8_t query[12] = {};  // device property, standard query
  const ControlReply reply = client.VolumeControl(letter, control::kIoctlStorageQueryProperty, query, sizeof query,
                                                  static_cast<std::uint32_t>(control::kDescriptorFixedSize));
  return reply.status == 0 && reply.data.size() >= control::kDescriptorBusTypeOffset + 4 &&
         control::Get32(reply.data.data() + control::kDescriptorBusTypeOffset) == control::kBusTypeUsb;
}

int Insert(ControlClient& client, char letter, const wchar_t* image, unsigned long long sizeMib) {
  const bool fresh = ::GetFileAttributesW(image) == INVALID_FILE_ATTRIBUTES;
  if (Failed("serving the image", client.MountUsbDisk(kUsbDiskDevice, letter, fresh ? sizeMib << 20 : 0,
                                                      ToUtf8(image)))) {
    return 1;
  }
  if (fresh && Failed("formatting the new disk", client.Format(letter, true, [](std::uint32_t) { return true; }))) {
    client.RemoveDevice(letter);
    return 1;
  }
  if (!cw::hoststack::DefineShownDrive(client, letter)) {
    std::fprintf(stderr, "usbdisk: %c: is served, but Wine's mount manager did not take it\n", letter);
  }
  std::printf("usbdisk: %c: is a USB disk\n", letter);
  return 0;
}

struct Broadcast {
  DEV_BROADCAST_VOLUME volume;
  int windows;
};

BOOL CALLBACK SendRemoval(HWND window, LPARAM context) {
  auto* broadcast = reinterpret_cast<Broadcast*>(context);
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                        reinterpret_cast<LPARAM>(&broadcast->volume), SMTO_ABORTIFHUNG, kBroadcastTimeoutMs, &result);
  ++broadcast->windows;
  return TRUE;
}

int Remove(ControlClient& client, char letter) {
  if (!IsUsbDisk(client, letter)) {
    std::fprintf(stderr, "usbdisk: %c: is not a USB disk of the storage stand-in\n", letter);
    return 1;
  }
  Broadcast broadcast{};
  broadcast.volume.dbcv_size = sizeof broadcast.volume;
  broadcast.volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  broadcast.volume.dbcv_unitmask = 1u << (letter - 'A');
  ::EnumWindows(SendRemoval, reinterpret_cast<LPARAM>(&broadcast));
  const std::uint32_t before = client.LogicalDrives().information;
  if (Failed("pulling the disk out", client.RemoveDevice(letter))) return 1;
  // The disk, and the drives whose images lay on it and went with it, leave
  // Wine's mount manager too.
  const std::uint32_t gone = (before & ~client.LogicalDrives().information) | (1u << (letter - 'A'));
  for (char other = 'A'; other <= 'Z'; ++other) {
    if ((gone & (1u << (other - 'A'))) != 0) cw::hoststack::RemoveWineDrive(other);
  }
  std::printf("usbdisk: %c: removed; %d windows told\n", letter, broadcast.windows);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return Usage();
  const std::wstring command = argv[1];
  const char letter = ParseLetter(argv[2]);
  if (letter == 0) return Usage();
  const bool insert = command == L"insert" && (argc == 4 || argc == 5);
  const bool remove = command == L"remove" && argc == 3;
  if (!insert && !remove) return Usage();
  unsigned long long sizeMib = kDefaultSizeMib;
  if (insert && argc == 5) {
    wchar_t* end = nullptr;
    sizeMib = std::wcstoull(argv[4], &end, 10);
    if (end == argv[4] || *end != L'\0' || sizeMib == 0) return Usage();
  }

  ControlClient client;
  if (!client.Connect(kPortFile)) {
    std::fprintf(stderr, "usbdisk: the storage stand-in does not answer (no %s)\n", kPortFile);
    return 1;
  }
  return insert ? Insert(client, letter, argv[3], sizeMib) : Remove(client, letter);
}
