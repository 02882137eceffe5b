// control_client.cpp - the control channel's client side.
#include "control_client.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "md5.h"

namespace cw::hoststack {

namespace {

using namespace control;

#ifdef _WIN32
using SocketLength = int;
void CloseSocket(uintptr_t s) { closesocket(static_cast<SOCKET>(s)); }
#else
using SocketLength = socklen_t;
void CloseSocket(int s) { close(s); }
#endif

// Each integer of a frame goes out as four little-endian bytes, for example 0x45 becomes 45 00 00
// 00.
void Append32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  Put32(b, v);
  out->insert(out->end(), b, b + 4);
}

// Nothing is appended for a zero size, so a caller may pass a null pointer with size 0, as
// VolumeControl does when there is no input.
void AppendBytes(std::vector<uint8_t>* out, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (size != 0) out->insert(out->end(), p, p + size);
}

// The reply every call returns once the channel has failed: status kChannelBroken, information 0
// and no data.
ControlReply Broken() {
  ControlReply r;
  r.status = kChannelBroken;
  return r;
}

// Accepts either case and returns -1 for anything else, including the zero that ends the text,
// which stops the secret's scan.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "<port>\n<secret in hex>\n"; false unless the file has that form.
bool ReadPortFile(const std::string& path, unsigned long* port, uint8_t* secret) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  // Zero-filled, with one byte kept for the terminator; a full file is only 71 bytes, so 127 are
  // enough: "65535\n" (6), then 64 hex digits and a newline.
  char text[128] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  char* end = nullptr;
  *port = std::strtoul(text, &end, 10);
  bool ok = end != text && *port != 0 && *port <= 65535 && *end == '\n';
  const char* hex = ok ? end + 1 : text;
  // Each byte takes two digits, high first; the low digit is read only when the high one is valid,
  // so a short secret stops at the terminator and never reads past it.
  for (size_t i = 0; ok && i < kSecretSize; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = high < 0 ? -1 : HexDigit(hex[2 * i + 1]);
    ok = low >= 0;
    if (ok) secret[i] = static_cast<uint8_t>(high << 4 | low);
  }
  // After the 64 digits the line must end there; a 65th digit fails the file.
  ok = ok && (hex[2 * kSecretSize] == '\n' || hex[2 * kSecretSize] == '\r' || hex[2 * kSecretSize] == 0);
  // The text copy is always wiped; a partly filled secret is wiped too when the file is rejected.
  SecureWipe(text, sizeof text);
  if (!ok) SecureWipe(secret, kSecretSize);
  return ok;
}

}  // namespace

#ifdef _WIN32
ControlClient::ControlClient() : processId_(GetCurrentProcessId()) {}
#else
ControlClient::ControlClient() : processId_(static_cast<uint32_t>(getpid())) {}
#endif

ControlClient::~ControlClient() { Close(); }

// The secret is wiped even with no socket open, so a failed Connect leaves nothing behind;
// WSACleanup runs only with an open socket, matching the WSAStartup that preceded it.
void ControlClient::Close() {
  SecureWipe(secret_.data(), secret_.size());
  if (socket_ == kNoSocket) return;
  CloseSocket(socket_);
  socket_ = kNoSocket;
#ifdef _WIN32
  WSACleanup();
#endif
}

// Close comes first, so any earlier connection and secret are dropped. Each failure path below
// undoes what it has already set up and wipes the secret before it returns false.
bool ControlClient::Connect(const std::string& portFile) {
  Close();
  unsigned long port = 0;
  if (!ReadPortFile(portFile, &port, secret_.data())) return false;
#ifdef _WIN32
  // The socket library stays loaded for the rest of the process: a library
  // using this client may be unloaded and loaded again (a format library
  // is, once per format), and the socket library must not go with it.
  static const bool pinned = [] {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"ws2_32.dll", &module) != FALSE;
  }();
  (void)pinned;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    SecureWipe(secret_.data(), secret_.size());
    return false;
  }
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    WSACleanup();
    SecureWipe(secret_.data(), secret_.size());
    return false;
  }
#else
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    SecureWipe(secret_.data(), secret_.size());
    return false;
  }
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), static_cast<SocketLength>(sizeof address)) != 0) {
    CloseSocket(static_cast<Socket>(s));
#ifdef _WIN32
    WSACleanup();
#endif
    SecureWipe(secret_.data(), secret_.size());
    return false;
  }
  // Requests are small and each call waits for its reply, so Nagle's coalescing would only delay
  // each exchange.
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Set before Hello, because SendFrame refuses to send while socket_ is kNoSocket.
  socket_ = static_cast<Socket>(s);
  // The hello is the connection's first request: it ties the connection
  // to the client's process.
  if (Hello().status != 0) {
    // A refused hello leaves a socket that the hoststack closes, so it is dropped here along with
    // the secret.
    Close();
    return false;
  }
  return true;
}

// The size prefix and the payload go out as one buffer. send may take only part of it, so the loop
// goes on until everything is sent; a result of 0 or less fails the frame.
bool ControlClient::SendFrame(const std::vector<uint8_t>& payload) {
  if (socket_ == kNoSocket) return false;
  std::vector<uint8_t> frame;
  Append32(&frame, static_cast<uint32_t>(payload.size()));
  AppendBytes(&frame, payload.data(), payload.size());
  size_t sent = 0;
  bool ok = true;
  while (ok && sent < frame.size()) {
    const auto n = send(socket_, reinterpret_cast<const char*>(frame.data() + sent),
                        static_cast<int>(frame.size() - sent), 0);
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  // The copy may hold the secret (a hello) or a key (an attach record).
  SecureWipe(frame.data(), frame.size());
  return ok;
}

// Reads exactly the 4-byte size, then exactly that many bytes. recv returning 0 (peer closed) or
// an error fails. A size under 8 cannot hold status and information, and one over kMaxFrame (1
// MiB) is refused before any allocation.
bool ControlClient::ReceiveReply(ControlReply* reply) {
  auto receive = [this](uint8_t* p, size_t size) {
    while (size > 0) {
      const auto n = recv(socket_, reinterpret_cast<char*>(p), static_cast<int>(size), 0);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  };
  uint8_t header[4];
  if (!receive(header, 4)) return false;
  const uint32_t size = Get32(header);
  if (size < 8 || size > kMaxFrame) return false;
  std::vector<uint8_t> payload(size);
  if (!receive(payload.data(), size)) return false;
  reply->status = static_cast<int32_t>(Get32(payload.data()));
  reply->information = Get32(payload.data() + 4);
  reply->data.assign(payload.begin() + 8, payload.end());
  return true;
}

// Exactly one reply per request. Any channel failure closes the connection, so Connected() turns
// false and every later call fails at once with kChannelBroken until Connect runs again.
ControlReply ControlClient::Call(const std::vector<uint8_t>& payload) {
  ControlReply reply;
  if (!SendFrame(payload) || !ReceiveReply(&reply)) {
    Close();
    return Broken();
  }
  return reply;
}

// Payload: command, process id and the 32-byte secret, 40 bytes in all; it is wiped after use
// because it holds the secret.
ControlReply ControlClient::Hello() {
  std::vector<uint8_t> p;
  Append32(&p, kHello);
  Append32(&p, processId_);
  AppendBytes(&p, secret_.data(), secret_.size());
  ControlReply reply = Call(p);
  SecureWipe(p.data(), p.size());
  return reply;
}

ControlReply ControlClient::MountImage(int device, char letter, uint64_t createSize, bool readOnly,
                                       const std::string& path, bool held) {
  // For example, readOnly and held together give flags 1 | 2 = 3.
  return Mount(device, letter, createSize, (readOnly ? kMountReadOnly : 0) | (held ? kMountHeld : 0), path);
}

ControlReply ControlClient::MountUsbDisk(int device, char letter, uint64_t createSize, const std::string& path) {
  return Mount(device, letter, createSize, kMountUsb, path);
}

// The fixed part is 28 bytes (six u32 and the u64 createSize); the path follows it without a
// terminator. The letter goes as a u32 of its byte, so 'E' is sent as 0x45.
ControlReply ControlClient::Mount(int device, char letter, uint64_t createSize, uint32_t flags,
                                  const std::string& path) {
  std::vector<uint8_t> p;
  Append32(&p, kMountImage);
  Append32(&p, static_cast<uint32_t>(device));
  Append32(&p, static_cast<uint8_t>(letter));
  uint8_t size[8];
  Put64(size, createSize);
  AppendBytes(&p, size, 8);
  Append32(&p, flags);
  Append32(&p, static_cast<uint32_t>(path.size()));
  AppendBytes(&p, path.data(), path.size());
  return Call(p);
}

// outputSize comes before inputSize, as the protocol's table lays out; the reply's information
// gives how many output bytes came back.
ControlReply ControlClient::VolumeControl(char letter, uint32_t code, const void* input, uint32_t inputSize,
                                          uint32_t outputSize) {
  std::vector<uint8_t> p;
  Append32(&p, kVolumeControl);
  Append32(&p, static_cast<uint8_t>(letter));
  Append32(&p, code);
  Append32(&p, outputSize);
  Append32(&p, inputSize);
  AppendBytes(&p, input, inputSize);
  return Call(p);
}

ControlReply ControlClient::FilterControl(uint32_t code, const void* input, uint32_t inputSize,
                                          uint32_t outputSize) {
  std::vector<uint8_t> p;
  Append32(&p, kFilterControl);
  Append32(&p, code);
  Append32(&p, outputSize);
  Append32(&p, inputSize);
  AppendBytes(&p, input, inputSize);
  return Call(p);
}

ControlReply ControlClient::QueryLetter(char letter) {
  std::vector<uint8_t> p;
  Append32(&p, kQueryLetter);
  Append32(&p, static_cast<uint8_t>(letter));
  return Call(p);
}

ControlReply ControlClient::LogicalDrives() {
  std::vector<uint8_t> p;
  Append32(&p, kLogicalDrives);
  return Call(p);
}

ControlReply ControlClient::RemoveLetter(char letter) {
  std::vector<uint8_t> p;
  Append32(&p, kRemoveLetter);
  Append32(&p, static_cast<uint8_t>(letter));
  return Call(p);
}

ControlReply ControlClient::RemoveDevice(char letter) {
  std::vector<uint8_t> p;
  Append32(&p, kRemoveDevice);
  Append32(&p, static_cast<uint8_t>(letter));
  return Call(p);
}

ControlReply ControlClient::ReleaseVolume(char letter) {
  std::vector<uint8_t> p;
  Append32(&p, kReleaseVolume);
  Append32(&p, static_cast<uint8_t>(letter));
  return Call(p);
}

ControlReply ControlClient::QueryVolume(char letter) {
  std::vector<uint8_t> p;
  Append32(&p, kQueryVolume);
  Append32(&p, static_cast<uint8_t>(letter));
  return Call(p);
}

ControlReply ControlClient::SetLabel(char letter, const std::string& label) {
  std::vector<uint8_t> p;
  Append32(&p, kSetLabel);
  Append32(&p, static_cast<uint8_t>(letter));
  Append32(&p, static_cast<uint32_t>(label.size()));
  AppendBytes(&p, label.data(), label.size());
  return Call(p);
}

// The exchange is not a single call: progress frames (status kStatusProgress) each get a u32
// answer, and any other status ends the loop as the result. Without a callback every progress
// frame is answered 1. Any send or receive failure closes the connection.
ControlReply ControlClient::Format(char letter, bool quick, const std::function<bool(uint32_t)>& progress) {
  std::vector<uint8_t> p;
  Append32(&p, kFormat);
  Append32(&p, static_cast<uint8_t>(letter));
  Append32(&p, quick ? 1 : 0);
  if (!SendFrame(p)) {
    Close();
    return Broken();
  }
  for (;;) {
    ControlReply reply;
    if (!ReceiveReply(&reply)) {
      Close();
      return Broken();
    }
    if (reply.status != kStatusProgress) return reply;
    const bool goOn = !progress || progress(reply.information);
    std::vector<uint8_t> answer;
    Append32(&answer, goOn ? 1 : 0);
    if (!SendFrame(answer)) {
      Close();
      return Broken();
    }
  }
}

}  // namespace cw::hoststack
