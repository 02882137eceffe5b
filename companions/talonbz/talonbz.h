// talonbz.h - the device library's exported interface: five undecorated
// C functions, caller-cleans (cdecl), looked up by name.
//
//   int  InitLibrary(HWND window)          1 when the device folder is there
//   int  GetDeviceInfo(void* block)        fills the 44-byte info block; 1 on success
//   int  ReadData(void* data, int index, int count)
//   int  WriteData(void* data, int index, int count)
//   void ExitLibrary(void)
//
// ReadData and WriteData move the 512 bytes of device data (index 0,
// count 1: the library keeps one block; anything else returns 0). ReadData
// returns 1 with the data, or with 512 zero bytes when the device holds no
// valid copy (fresh device, damaged copies); 0 when the device cannot be
// read. WriteData returns 1 once the new copy is durable on the device.
// Where and how the data is kept: device_slots.h.
//
// Info block (44 bytes, little-endian), from what the system reports of
// the volume that holds the device folder:
//
//   offset  size  field
//   0       4     block size (44)
//   4       4     bus type (the storage property query's; 0 unknown, 7 USB)
//   8       8     total size of the volume in bytes
//   16      4     volume serial number
//   20      4     flags: kInfoRemovableMedia, kInfoHasData
//   24      20    device serial number, ASCII, cut to 19 characters, zero-padded
#pragma once

#include <cstddef>
#include <cstdint>

namespace talonbz {

constexpr std::size_t kInfoBlockSize = 44;
constexpr std::size_t kInfoBusTypeOffset = 4;
constexpr std::size_t kInfoTotalBytesOffset = 8;
constexpr std::size_t kInfoVolumeSerialOffset = 16;
constexpr std::size_t kInfoFlagsOffset = 20;
constexpr std::size_t kInfoSerialOffset = 24;
constexpr std::size_t kInfoSerialSize = 20;

constexpr std::uint32_t kInfoRemovableMedia = 1u << 0;  // the device reports removable media
constexpr std::uint32_t kInfoHasData = 1u << 1;         // a valid copy of the device data exists

// Name of the record file in the device folder.
constexpr const wchar_t* kRecordFileName = L"TALONBZ.REC";

}  // namespace talonbz
