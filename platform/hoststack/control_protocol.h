// control_protocol.h - the hoststack's control channel: a TCP connection on
// the loopback interface whose port the hoststack writes into a port file
// (kPortFileName in the Wine prefix's drive_c, i.e. "C:\hoststack.port" for
// programs in the prefix). The file holds two lines: the port as decimal
// text and the channel's secret, kSecretSize random bytes as lowercase
// hexadecimal. It is readable by its owner only, so only the programs of
// the prefix's owner can present the secret.
//
// Every message is a frame: a little-endian u32 payload size, then the
// payload. A request payload starts with the u32 command; a reply payload
// is an i32 NTSTATUS, a u32 information field and the reply's data.
// Integers are little-endian; names are UTF-8.
//
//   command            request fields after the command      reply data
//   kHello             u32 process id, secret (kSecretSize)   - (information: kProtocolVersion)
//   kMountImage        u32 device, u32 letter, u64 createSize, u32 flags
//                      (kMountReadOnly, kMountHeld), u32 pathSize, path
//                      ("X:\..." of the prefix, or an absolute host path;
//                      either way on one of the prefix's drives)  -
//   kVolumeControl     u32 letter, u32 code, u32 outputSize,
//                      u32 inputSize, input                   output (information bytes)
//   kFilterControl     u32 code, u32 outputSize, u32 inputSize,
//                      input                                  output (information bytes)
//   kQueryLetter       u32 letter                             device name; once the drive
//                                                             is shown, a NUL and the
//                                                             host path of its root, and
//                                                             where it has one, a NUL and
//                                                             the host block device that
//                                                             holds its boot sector
//   kFormat            u32 letter, u32 quick                  - (see below)
//   kLogicalDrives     -                                      - (information: bit i = 'A' + i)
//   kRemoveLetter      u32 letter                             -
//   kQueryVolume       u32 letter                             u32 serial, u32 maxComponentLength,
//                                                             u32 flags, u32 fsNameSize, fsName,
//                                                             label (the rest)
//   kSetLabel          u32 letter, u32 labelSize, label       -
//   kReleaseVolume     u32 letter                             - (see kMountHeld)
//   kRemoveDevice      u32 letter                             - (see kMountUsb)
//
// kHello: the first request of every connection; it carries the secret
// of the port file. Any other first request, and any hello whose secret
// is missing or wrong, is answered with STATUS_ACCESS_DENIED and the
// connection is closed, before anything is carried out. A client names the
// process it runs in (its Windows process id) in the hello. All
// connections that name the same process belong to one process of the
// kernel stand-in, which ends when the last of them closes; a connection
// whose hello names process 0 is a process of its own, ending with it. A
// later hello may repeat the connection's process id (or name 0), never
// change it (STATUS_INVALID_PARAMETER).
//
// kFormat: while the format runs the hoststack sends progress frames with
// status kStatusProgress and the percentage as information; the client
// answers each with a frame holding a u32, 1 to go on or 0 to stop. The
// last frame carries the result (STATUS_CANCELLED when stopped).
#pragma once

#include <cstddef>
#include <cstdint>

namespace cw::hoststack::control {

constexpr uint32_t kProtocolVersion = 2;
constexpr const char* kPortFileName = "hoststack.port";
constexpr uint32_t kMaxFrame = 1u << 20;
constexpr size_t kSecretSize = 32;

enum Command : uint32_t {
  kHello = 1,
  kMountImage = 2,
  kVolumeControl = 3,
  kFilterControl = 4,
  kQueryLetter = 5,
  kFormat = 6,
  kLogicalDrives = 7,
  kRemoveLetter = 8,
  kQueryVolume = 9,
  kSetLabel = 10,
  kReleaseVolume = 11,
  kRemoveDevice = 12,
};

// What kQueryVolume reports besides the serial and the label: the figures
// the platform's FAT32 file system gives.
constexpr uint32_t kFatMaxComponentLength = 255;
constexpr uint32_t kFatVolumeFlags = 0x00000006;  // case-preserved names, Unicode on disk
constexpr const char* kFatFileSystemName = "FAT32";

constexpr int32_t kStatusProgress = 0x00000103;  // STATUS_PENDING

// kMountImage flags. A held volume is mounted in the stack, where the
// filter can attach to its letter, but programs of the prefix see no
// drive (no FUSE mount, no drive link) until the filter is attached to
// it with a key and encryption is on, or kReleaseVolume publishes it
// without the filter. The hold comes back whenever the volume is mounted
// again (after a format), since the filter goes with the old volume.
constexpr uint32_t kMountReadOnly = 1u << 0;
constexpr uint32_t kMountHeld = 1u << 1;
// A USB disk: the storage property query on its letter answers a device
// descriptor with bus type kBusTypeUsb (other drives leave the query to
// their disk device), and kRemoveDevice pulls it out: the volume goes
// without asking (FUSE mount and link with it), the image is closed and
// the letter unbound. Other drives refuse kRemoveDevice.
constexpr uint32_t kMountUsb = 1u << 2;

// The storage property query and the parts of its device descriptor
// (STORAGE_DEVICE_DESCRIPTOR) the stand-in fills in.
constexpr uint32_t kIoctlStorageQueryProperty = 0x002D1400;
constexpr uint32_t kStorageDeviceProperty = 0;
constexpr uint32_t kPropertyStandardQuery = 0;
constexpr size_t kDescriptorRemovableOffset = 10;
constexpr size_t kDescriptorVendorOffset = 12;    // offsets of the four strings
constexpr size_t kDescriptorProductOffset = 16;
constexpr size_t kDescriptorRevisionOffset = 20;
constexpr size_t kDescriptorSerialOffset = 24;
constexpr size_t kDescriptorBusTypeOffset = 28;
constexpr size_t kDescriptorFixedSize = 36;  // up to the raw properties
constexpr uint32_t kBusTypeUsb = 7;

// Volume requests the hoststack carries out itself; other codes on a
// letter go to its disk device.
constexpr uint32_t kFsctlLockVolume = 0x00090018;
constexpr uint32_t kFsctlUnlockVolume = 0x0009001C;
constexpr uint32_t kFsctlDismountVolume = 0x00090020;

inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint64_t Get64(const uint8_t* p) { return uint64_t{Get32(p)} | uint64_t{Get32(p + 4)} << 32; }

// Compares two secrets in a time that does not depend on where they differ.
inline bool SecretsEqual(const uint8_t* a, const uint8_t* b) {
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < kSecretSize; ++i) difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

}  // namespace cw::hoststack::control
