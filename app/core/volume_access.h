// The one way the program reaches volumes, drive letters and the drivers'
// control devices.
//
// Two backends serve it: the system's own calls (Windows) and the storage
// stand-in's control channel (under Wine, when the stand-in answers). One is
// chosen at start-up; the callers never know which. Every call that fails
// leaves the reason as the thread's last error, so callers report it with
// ReportErrorCode(::GetLastError()) whatever the backend.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace cw {

// An open volume device ("\\.\X:") or control device ("\\.\FeCordwain").
// Closed when destroyed.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // A control code with an input and an output buffer (either may be empty).
  virtual bool Control(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
                       DWORD* returned) = 0;
  bool Control(DWORD code, const void* input = nullptr, DWORD inputSize = 0) {
    DWORD returned = 0;
    return Control(code, input, inputSize, nullptr, 0, &returned);
  }
  bool Lock();
  bool Unlock();
  bool Dismount();
};

struct VolumeInformation {
  std::wstring label;
  std::wstring fileSystem;
  DWORD serial = 0;
  DWORD maxComponentLength = 0;
  DWORD flags = 0;
};

class VolumeAccess {
 public:
  virtual ~VolumeAccess() = default;

  // The volume device of drive letter `letter` (read and write, shared,
  // unbuffered). Null on failure.
  virtual std::unique_ptr<DeviceHandle> OpenVolume(wchar_t letter) = 0;
  // The same device opened for queries only (read access, shared). The
  // read-and-write open unless a backend has a narrower one.
  virtual std::unique_ptr<DeviceHandle> OpenVolumeForQuery(wchar_t letter) { return OpenVolume(letter); }
  // A named control device such as L"\\\\.\\FeCordwain". Null on failure.
  virtual std::unique_ptr<DeviceHandle> OpenDevice(const std::wstring& path) = 0;

  // DOS device X: pointing at `target` (a device name), and its removal.
  virtual bool DefineLetter(wchar_t letter, const std::wstring& target) = 0;
  virtual bool RemoveLetter(wchar_t letter) = 0;
  // The device name that X: resolves to.
  virtual bool QueryLetter(wchar_t letter, std::wstring* device) = 0;
  // Bit i set when drive letter 'A' + i exists.
  virtual DWORD LogicalDrives() = 0;
  // DRIVE_* of "X:\".
  virtual UINT DriveType(wchar_t letter) = 0;
  virtual bool QueryVolume(wchar_t letter, VolumeInformation* info) = 0;
  virtual bool SetLabel(wchar_t letter, const std::wstring& label) = 0;
  // Bytes free for the caller and the volume's total size.
  virtual bool FreeSpace(const std::wstring& path, std::uint64_t* freeBytes, std::uint64_t* totalBytes) = 0;
};

// The system's own calls.
std::unique_ptr<VolumeAccess> MakeWin32VolumeAccess();

// The storage stand-in's control channel ("C:\hoststack.port"), with the
// system's calls for what Wine serves itself; null when nobody answers.
std::unique_ptr<VolumeAccess> ConnectHoststackVolumeAccess();

// Chooses the backend once: the stand-in's when running under Wine and it
// answers, otherwise the system's calls; later calls keep the first choice.
void SelectVolumeBackend();
// The chosen backend (the Win32 one until a choice was made).
VolumeAccess& Volumes();
// Replaces the backend (tests); returns the previous one, which the caller
// restores before `access` is destroyed.
VolumeAccess* SetVolumes(VolumeAccess* access);

// Whether the disk behind drive `letter` is on the USB bus: its volume
// device answers the storage property query (device property, standard
// query) with bus type 7. Any failure counts as not USB.
bool IsUsbVolume(wchar_t letter);

// "\\.\X:" and "X:\".
std::wstring VolumeDevicePath(wchar_t letter);
std::wstring RootPath(wchar_t letter);
inline wchar_t DriveLetter(int driveIndex) { return static_cast<wchar_t>(L'A' + driveIndex); }

}  // namespace cw
