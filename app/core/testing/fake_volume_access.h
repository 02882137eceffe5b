// Test support: a volume backend in memory. It records every call as a line
// ("Z: open", "Z: lock", "Z: close image", "remove Z:", "filter attach", ...)
// with the input of each control code, fails the calls named in `failing`
// with ERROR_ACCESS_DENIED, and is the program's backend while it exists.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "volume_access.h"

namespace cw::testing {

class FakeVolumes : public VolumeAccess {
 public:
  struct Call {
    std::wstring what;
    std::vector<std::uint8_t> input;
    DWORD tick = 0;  // GetTickCount when it was made
  };

  FakeVolumes() : previous_(SetVolumes(this)) {}
  ~FakeVolumes() override { SetVolumes(previous_); }
  FakeVolumes(const FakeVolumes&) = delete;
  FakeVolumes& operator=(const FakeVolumes&) = delete;

  std::vector<Call> calls;
  std::set<std::wstring> failing;
  DWORD drives = 0;
  std::map<wchar_t, std::wstring> letters;           // QueryLetter
  std::map<wchar_t, VolumeInformation> volumes;      // QueryVolume, SetLabel
  UINT driveType = DRIVE_FIXED;
  std::uint64_t freeBytes = 0;  // FreeSpace of any path
  std::uint64_t totalBytes = 0;

  std::vector<std::wstring> Names() const {
    std::vector<std::wstring> names;
    for (const Call& c : calls) names.push_back(c.what);
    return names;
  }
  // A device that records its control codes under `name`.
  std::unique_ptr<DeviceHandle> Device(const std::wstring& name) { return std::make_unique<Handle>(this, name); }

  std::unique_ptr<DeviceHandle> OpenVolume(wchar_t letter) override {
    const std::wstring name{letter, L':'};
    if (!Record(name + L" open")) return nullptr;
    return Device(name);
  }
  std::unique_ptr<DeviceHandle> OpenDevice(const std::wstring& path) override {
    if (!Record(L"open " + path)) return nullptr;
    return Device(path);
  }
  bool DefineLetter(wchar_t letter, const std::wstring& target) override {
    if (!Record(std::wstring(L"define ") + letter + L":")) return false;
    letters[letter] = target;
    return true;
  }
  bool RemoveLetter(wchar_t letter) override {
    if (!Record(std::wstring(L"remove ") + letter + L":")) return false;
    letters.erase(letter);
    return true;
  }
  bool QueryLetter(wchar_t letter, std::wstring* device) override {
    auto it = letters.find(letter);
    if (it == letters.end()) {
      ::SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    *device = it->second;
    return true;
  }
  DWORD LogicalDrives() override { return drives; }
  UINT DriveType(wchar_t) override { return driveType; }
  bool QueryVolume(wchar_t letter, VolumeInformation* info) override {
    auto it = volumes.find(letter);
    if (it == volumes.end()) {
      ::SetLastError(ERROR_NOT_READY);
      return false;
    }
    *info = it->second;
    return true;
  }
  bool SetLabel(wchar_t letter, const std::wstring& label) override {
    if (!Record(std::wstring(L"label ") + letter + L":")) return false;
    volumes[letter].label = label;
    return true;
  }
  bool FreeSpace(const std::wstring&, std::uint64_t* freeOut, std::uint64_t* totalOut) override {
    *freeOut = freeBytes;
    *totalOut = totalBytes;
    return true;
  }

 private:
  class Handle : public DeviceHandle {
   public:
    Handle(FakeVolumes* owner, std::wstring name) : owner_(owner), name_(std::move(name)) {}
    bool Control(DWORD code, const void* input, DWORD inputSize, void*, DWORD, DWORD* returned) override {
      if (returned != nullptr) *returned = 0;
      const auto* bytes = static_cast<const std::uint8_t*>(input);
      return owner_->Record(name_ + L" " + CodeName(code),
                            std::vector<std::uint8_t>(bytes, bytes == nullptr ? bytes : bytes + inputSize));
    }

   private:
    FakeVolumes* owner_;
    std::wstring name_;
  };

  static std::wstring CodeName(DWORD code) {
    switch (code) {
      case FSCTL_LOCK_VOLUME: return L"lock";
      case FSCTL_UNLOCK_VOLUME: return L"unlock";
      case FSCTL_DISMOUNT_VOLUME: return L"dismount";
      case 0x8000E004: return L"close image";
      case 0x8000E014: return L"watch process";
      case 0x8708000C: return L"enable";
      case 0x87080010: return L"disable";
      case 0x870800C4: return L"attach";
      case 0x870800CC: return L"detach";
      default: return L"code " + std::to_wstring(code);
    }
  }

  bool Record(const std::wstring& what, std::vector<std::uint8_t> input = {}) {
    calls.push_back({what, std::move(input), ::GetTickCount()});
    if (failing.count(what) != 0) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    return true;
  }

  VolumeAccess* previous_;
};

}  // namespace cw::testing
