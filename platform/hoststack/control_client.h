// control_client.h - client of the hoststack's control channel, for Win32
// programs under Wine (Winsock) and for host tests (POSIX sockets).
// One connection per object; calls are synchronous and not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control_protocol.h"

namespace cw::hoststack {

struct ControlReply {
  int32_t status = 0;  // NTSTATUS, or kChannelBroken when the channel itself failed
  uint32_t information = 0;
  std::vector<uint8_t> data;
};

// Status when the channel itself failed (connection lost, bad frame).
constexpr int32_t kChannelBroken = static_cast<int32_t>(0xC000020Cu);  // STATUS_CONNECTION_DISCONNECTED

class ControlClient {
 public:
  // The client speaks for the calling process.
  ControlClient();
  // The client speaks for process `processId` (tests acting as several
  // Windows programs).
  explicit ControlClient(uint32_t processId) : processId_(processId) {}
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Reads the port and the channel's secret from `portFile`, connects to
  // 127.0.0.1 on that port and says hello with the secret and the
  // client's process id, so that the hoststack counts the connection to
  // that process; false when the file cannot be read or is malformed,
  // nobody answers (no hoststack running) or the hello is refused.
  bool Connect(const std::string& portFile);
  bool Connected() const { return socket_ != kNoSocket; }
  void Close();

  // Hello again with the secret and the client's process id;
  // information: the protocol version of the hoststack.
  ControlReply Hello();
  // `held`: the drive is shown to the prefix only once the filter holds a
  // key for it with encryption on, or once ReleaseVolume is asked.
  ControlReply MountImage(int device, char letter, uint64_t createSize, bool readOnly, const std::string& path,
                          bool held = false);
  ControlReply ReleaseVolume(char letter);
  // An image served as a USB disk, and its removal (see control::kMountUsb).
  ControlReply MountUsbDisk(int device, char letter, uint64_t createSize, const std::string& path);
  ControlReply RemoveDevice(char letter);
  ControlReply VolumeControl(char letter, uint32_t code, const void* input, uint32_t inputSize,
                             uint32_t outputSize);
  ControlReply FilterControl(uint32_t code, const void* input, uint32_t inputSize, uint32_t outputSize);
  ControlReply QueryLetter(char letter);
  ControlReply LogicalDrives();
  ControlReply RemoveLetter(char letter);
  // The volume of a letter: serial, limits, file-system name and label (see
  // control_protocol.h for the reply's layout).
  ControlReply QueryVolume(char letter);
  ControlReply SetLabel(char letter, const std::string& label);
  // `progress` gets each percentage; returning false stops the format.
  ControlReply Format(char letter, bool quick, const std::function<bool(uint32_t)>& progress);

 private:
#ifdef _WIN32
  using Socket = uintptr_t;
  static constexpr Socket kNoSocket = ~uintptr_t{0};
#else
  using Socket = int;
  static constexpr Socket kNoSocket = -1;
#endif
  ControlReply Mount(int device, char letter, uint64_t createSize, uint32_t flags, const std::string& path);
  bool SendFrame(const std::vector<uint8_t>& payload);
  bool ReceiveReply(ControlReply* reply);
  ControlReply Call(const std::vector<uint8_t>& payload);
  Socket socket_ = kNoSocket;
  uint32_t processId_ = 0;
  std::array<uint8_t, control::kSecretSize> secret_{};  // wiped at Close
};

}  // namespace cw::hoststack
