// The device library of removable-media mode (TalonBZ.DLL in the work
// folder): the wrappers of its InitLibrary and GetDeviceInfo exports, each
// looked up by name at every call. ReadData and WriteData are the record
// store's (record_store.h); ExitLibrary is the exit step's.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cw {

// Wrapper results besides 0 (success).
constexpr int kDeviceNoLibrary = -1;    // no library, or InitLibrary did not return 1
constexpr int kDeviceNoExport = -2;     // the export is missing
constexpr int kDeviceNoMemory = -3;     // the info block could not be allocated
constexpr int kDeviceInfoFailed = -4;   // GetDeviceInfo did not return 1

// Calls InitLibrary(window) of `library`: 0 when it returned 1,
// kDeviceNoLibrary without a library or on any other answer,
// kDeviceNoExport without the export.
int InitDeviceLibrary(HMODULE library, HWND window);

// Allocates the 44-byte device info block into `block` (zeroed) and has
// GetDeviceInfo fill it: 0, kDeviceNoMemory (no block), kDeviceNoLibrary,
// kDeviceNoExport or kDeviceInfoFailed. Once allocated the block stays, even
// when the library or the call fails.
int GetDeviceInfo(HMODULE library, std::vector<std::uint8_t>* block);

enum DeviceCall { kDeviceInitCall, kDeviceInfoCall };

// The stop message for a wrapper's result; empty when there is nothing to
// tell (only a missing export is worth one).
std::wstring DeviceFailureText(DeviceCall call, int result);

}  // namespace cw
