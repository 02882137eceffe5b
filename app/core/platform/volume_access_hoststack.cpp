// The volume module's backend under Wine: the storage stand-in's control
// channel carries volume and filter control codes, letter queries and
// removals, and the volume information and label of its own drives (Wine
// knows nothing of the FAT volume behind a drive link); drive type and free
// space stay with the system's calls.
#include <algorithm>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control_client.h"
#include "volume_access.h"
#include "wine_drive.h"

namespace cw {
namespace {

constexpr char kPortFile[] = "C:\\hoststack.port";

// The status of a failed request as the thread's last error.
void SetStatusError(std::int32_t status) {
  using StatusToError = ULONG(WINAPI*)(LONG);
  static const auto convert = reinterpret_cast<StatusToError>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError")));
  ::SetLastError(convert != nullptr ? convert(status) : ERROR_GEN_FAILURE);
}

std::wstring FromUtf8(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return {};
  const char* text = reinterpret_cast<const char*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text, size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text, size, wide.data(), n);
  if (const std::size_t end = wide.find(L'\0'); end != std::wstring::npos) wide.resize(end);
  return wide;
}

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

char NarrowLetter(wchar_t letter) { return static_cast<char>(letter & 0x7F); }

// One connection, used by the user-interface thread and, at the exit
// event, by the watcher thread: every request holds the lock.
class Channel {
 public:
  bool Connect() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!client_.Connect(kPortFile)) return false;
    const hoststack::ControlReply hello = client_.Hello();
    return hello.status == 0 && hello.information == hoststack::control::kProtocolVersion;
  }
  template <typename Request>
  hoststack::ControlReply Call(Request request) {
    std::lock_guard<std::mutex> hold(lock_);
    return request(client_);
  }

  // Wine answers volume queries only for drives its mount manager knows:
  // each drive of the stand-in is defined there once it is shown (after
  // the key hand-over), and again when `letter` names it after its label
  // changed, so that every program of the prefix sees the current label.
  void DefineShownDrives(char again = 0) {
    std::lock_guard<std::mutex> hold(lock_);
    const hoststack::ControlReply drives = client_.LogicalDrives();
    if (drives.status != 0) return;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      if ((drives.information & (1u << (letter - 'A'))) == 0) {
        defined_.erase(letter);
        continue;
      }
      if (defined_.count(letter) != 0 && letter != again) continue;
      if (hoststack::DefineShownDrive(client_, letter)) defined_.insert(letter);
    }
  }
  // The drive of `letter` is gone: its definition goes too, whichever
  // program of the prefix made it (after a crash of the main program the
  // watchdog removes the drive).
  void Forget(char letter) {
    std::lock_guard<std::mutex> hold(lock_);
    defined_.erase(letter);
    hoststack::RemoveWineDrive(letter);
  }

 private:
  std::mutex lock_;
  hoststack::ControlClient client_;
  std::set<char> defined_;  // drives defined with Wine's mount manager
};

bool Answer(const hoststack::ControlReply& reply, void* output, DWORD outputSize, DWORD* returned) {
  if (reply.status != 0) {
    SetStatusError(reply.status);
    if (returned != nullptr) *returned = 0;
    return false;
  }
  const std::size_t n = std::min<std::size_t>(reply.data.size(), outputSize);
  if (n > 0 && output != nullptr) std::memcpy(output, reply.data.data(), n);
  if (returned != nullptr) *returned = static_cast<DWORD>(n);
  return true;
}

class ChannelVolume : public DeviceHandle {
 public:
  ChannelVolume(Channel* channel, char letter) : channel_(channel), letter_(letter) {}
  bool Control(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
               DWORD* returned) override {
    const auto reply = channel_->Call([&](hoststack::ControlClient& c) {
      return c.VolumeControl(letter_, code, input, inputSize, outputSize);
    });
    return Answer(reply, output, outputSize, returned);
  }

 private:
  Channel* channel_;
  char letter_;
};

class ChannelFilter : public DeviceHandle {
 public:
  explicit ChannelFilter(Channel* channel) : channel_(channel) {}
  bool Control(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
               DWORD* returned) override {
    const auto reply = channel_->Call(
        [&](hoststack::ControlClient& c) { return c.FilterControl(code, input, inputSize, outputSize); });
    // A drive the stand-in held shows once the filter holds its key.
    if (reply.status == 0) channel_->DefineShownDrives();
    return Answer(reply, output, outputSize, returned);
  }

 private:
  Channel* channel_;
};

class HoststackVolumeAccess : public VolumeAccess {
 public:
  explicit HoststackVolumeAccess(std::unique_ptr<VolumeAccess> system) : system_(std::move(system)) {}
  bool Connect() { return channel_.Connect(); }

  std::unique_ptr<DeviceHandle> OpenVolume(wchar_t letter) override {
    // A volume exists while its letter resolves to a device.
    std::wstring device;
    if (!QueryLetter(letter, &device)) return nullptr;
    return std::make_unique<ChannelVolume>(&channel_, NarrowLetter(letter));
  }
  std::unique_ptr<DeviceHandle> OpenVolumeForQuery(wchar_t letter) override {
    // The stand-in's drives answer through it (a USB disk says so); the
    // others are the system's.
    if (Ours(letter)) return OpenVolume(letter);
    return system_->OpenVolumeForQuery(letter);
  }
  std::unique_ptr<DeviceHandle> OpenDevice(const std::wstring& path) override {
    if (_wcsicmp(path.c_str(), L"\\\\.\\FeCordwain") == 0) return std::make_unique<ChannelFilter>(&channel_);
    return system_->OpenDevice(path);
  }
  bool DefineLetter(wchar_t, const std::wstring&) override {
    // Letters of the stand-in are defined by mounting through it.
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  bool RemoveLetter(wchar_t letter) override {
    const auto reply = channel_.Call([&](hoststack::ControlClient& c) { return c.RemoveLetter(NarrowLetter(letter)); });
    if (!Answer(reply, nullptr, 0, nullptr)) return false;
    channel_.Forget(NarrowLetter(static_cast<wchar_t>(::towupper(letter))));
    // The mount tool also named the letter in Wine's object name space, so
    // that programs list the drive; that name goes with the drive.
    const wchar_t name[3] = {letter, L':', L'\0'};
    ::DefineDosDeviceW(DDD_REMOVE_DEFINITION, name, nullptr);
    return true;
  }
  bool QueryLetter(wchar_t letter, std::wstring* device) override {
    const auto reply = channel_.Call([&](hoststack::ControlClient& c) { return c.QueryLetter(NarrowLetter(letter)); });
    if (!Answer(reply, nullptr, 0, nullptr)) return false;
    *device = FromUtf8(reply.data);
    return true;
  }
  DWORD LogicalDrives() override {
    const auto reply = channel_.Call([](hoststack::ControlClient& c) { return c.LogicalDrives(); });
    const DWORD ours = reply.status == 0 ? reply.information : 0;
    return system_->LogicalDrives() | ours;
  }
  UINT DriveType(wchar_t letter) override { return system_->DriveType(letter); }
  bool QueryVolume(wchar_t letter, VolumeInformation* info) override {
    if (!Ours(letter)) return system_->QueryVolume(letter, info);
    const auto reply = channel_.Call([&](hoststack::ControlClient& c) { return c.QueryVolume(NarrowLetter(letter)); });
    if (!Answer(reply, nullptr, 0, nullptr)) return false;
    const std::vector<std::uint8_t>& d = reply.data;
    constexpr std::size_t kFixed = 16;  // serial, maximum component length, flags, name size
    const std::uint32_t nameSize = d.size() >= kFixed ? hoststack::control::Get32(d.data() + 12) : 0;
    if (d.size() < kFixed || nameSize > d.size() - kFixed) {
      ::SetLastError(ERROR_INVALID_DATA);
      return false;
    }
    info->serial = hoststack::control::Get32(d.data());
    info->maxComponentLength = hoststack::control::Get32(d.data() + 4);
    info->flags = hoststack::control::Get32(d.data() + 8);
    info->fileSystem = FromUtf8({d.begin() + kFixed, d.begin() + kFixed + nameSize});
    info->label = FromUtf8({d.begin() + kFixed + nameSize, d.end()});
    return true;
  }
  bool SetLabel(wchar_t letter, const std::wstring& label) override {
    if (!Ours(letter)) return system_->SetLabel(letter, label);
    const auto reply =
        channel_.Call([&](hoststack::ControlClient& c) { return c.SetLabel(NarrowLetter(letter), ToUtf8(label)); });
    if (!Answer(reply, nullptr, 0, nullptr)) return false;
    channel_.DefineShownDrives(NarrowLetter(static_cast<wchar_t>(::towupper(letter))));
    return true;
  }
  bool FreeSpace(const std::wstring& path, std::uint64_t* freeBytes, std::uint64_t* totalBytes) override {
    return system_->FreeSpace(path, freeBytes, totalBytes);
  }

 private:
  // Whether the stand-in holds the drive of `letter`.
  bool Ours(wchar_t letter) {
    const auto reply = channel_.Call([](hoststack::ControlClient& c) { return c.LogicalDrives(); });
    const wchar_t upper = static_cast<wchar_t>(::towupper(letter));
    return reply.status == 0 && upper >= L'A' && upper <= L'Z' && (reply.information & (1u << (upper - L'A'))) != 0;
  }

  std::unique_ptr<VolumeAccess> system_;
  Channel channel_;
};

}  // namespace

std::unique_ptr<VolumeAccess> ConnectHoststackVolumeAccess() {
  auto access = std::make_unique<HoststackVolumeAccess>(MakeWin32VolumeAccess());
  if (!access->Connect()) return nullptr;
  return access;
}

}  // namespace cw
