// hoststack_service.cpp - volumes, letters, FUSE mounts and the control
// channel of the running hoststack.
#include "hoststack_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "control_protocol.h"
#include "disk_block_device.h"
#include "fd_disk.h"
#include "fe_filter.h"
#include "md5.h"
#include "nk_host.h"

namespace cw::hoststack {

namespace {

using namespace control;

constexpr NTSTATUS kStatusNoSuchDevice = static_cast<NTSTATUS>(0xC000000EL);
constexpr NTSTATUS kStatusUnrecognizedVolume = static_cast<NTSTATUS>(0xC000014FL);

// Stand-in process ids given to clients: above the stand-in's own
// (the system process and the default process of its threads).
constexpr uint32_t kFirstClientProcessId = 5000;
static_assert(kFirstClientProcessId > NK_SYSTEM_PROCESS_ID && kFirstClientProcessId > NK_DEFAULT_PROCESS_ID);

bool ReadExactly(int s, uint8_t* p, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(s, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadFrame(int s, std::vector<uint8_t>* payload) {
  uint8_t header[4];
  if (!ReadExactly(s, header, 4)) return false;
  const uint32_t size = Get32(header);
  if (size > kMaxFrame) return false;
  payload->resize(size);
  return size == 0 || ReadExactly(s, payload->data(), size);
}

bool SendReply(int s, NTSTATUS status, uint32_t information, const void* data, size_t size) {
  std::vector<uint8_t> frame(12 + size);
  Put32(frame.data(), static_cast<uint32_t>(8 + size));
  Put32(frame.data() + 4, static_cast<uint32_t>(status));
  Put32(frame.data() + 8, information);
  if (size != 0) std::memcpy(frame.data() + 12, data, size);
  size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = send(s, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

char UpperLetter(uint32_t value) {
  const char c = static_cast<char>(value);
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c;
}

bool ValidLetter(char c) { return c >= 'A' && c <= 'Z'; }

// Fills `out` from the system's random source; false when it gave less.
bool DrawRandom(uint8_t* out, size_t size) {
  while (size > 0) {
    const ssize_t n = getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes `text` to `path` readable and writable by its owner only. The
// file is created under a temporary name with mode 0600 from the start
// (the umask can only narrow that) and then renamed over `path`, so no
// other user ever finds it open to them and a reader sees all of it or
// nothing.
bool WriteOwnerOnlyFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

// `path` with every link followed, or empty when it does not exist.
std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string result = real;
  std::free(real);
  return result;
}

bool Within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

// A field reader over a request payload; every read checks the length.
class Fields {
 public:
  explicit Fields(const std::vector<uint8_t>& p) : p_(p) {}
  bool U32(uint32_t* v) {
    if (p_.size() - at_ < 4 || at_ > p_.size()) return false;
    *v = Get32(p_.data() + at_);
    at_ += 4;
    return true;
  }
  bool U64(uint64_t* v) {
    if (p_.size() < at_ + 8) return false;
    *v = Get64(p_.data() + at_);
    at_ += 8;
    return true;
  }
  bool Bytes(uint32_t size, std::vector<uint8_t>* out) {
    if (p_.size() < at_ || p_.size() - at_ < size) return false;
    out->assign(p_.begin() + static_cast<long>(at_), p_.begin() + static_cast<long>(at_ + size));
    at_ += size;
    return true;
  }
  bool AtEnd() const { return at_ == p_.size(); }

 private:
  const std::vector<uint8_t>& p_;
  size_t at_ = 0;
};

}  // namespace

HostStackService::~HostStackService() { Stop(); }

int HostStackService::DeviceOfLetter(char letter) const {
  for (int d = 0; d < kDiskDevices; ++d) {
    if (volumes_[d].letter != 0 && volumes_[d].letter == letter) return d;
  }
  return -1;
}

std::string HostStackService::HostPathOf(const std::string& imagePath) const {
  if (!imagePath.empty() && imagePath[0] == '/') return imagePath;
  if (imagePath.size() >= 3 && imagePath[1] == ':' && (imagePath[2] == '\\' || imagePath[2] == '/') &&
      !options_.winePrefix.empty()) {
    const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(imagePath[0])));
    std::string path = options_.winePrefix + "/dosdevices/" + drive + ":";
    for (size_t i = 2; i < imagePath.size(); ++i) path += imagePath[i] == '\\' ? '/' : imagePath[i];
    return path;
  }
  return "";
}

// What a program of the prefix could reach itself: a path on one of the
// prefix's drives ("<letter>:" links in its dosdevices folder, the
// stack's own volumes left out), compared once every link on the way is
// followed. A new image's folder must exist and its name be a plain name.
bool HostStackService::OnPrefixDrive(const std::string& hostPath) const {
  if (options_.winePrefix.empty() || hostPath.empty() || hostPath[0] != '/') return false;
  const size_t slash = hostPath.find_last_of('/');
  const std::string name = hostPath.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  std::string real = RealPath(hostPath);
  if (real.empty()) {
    const std::string folder = RealPath(slash == 0 ? "/" : hostPath.substr(0, slash));
    if (folder.empty()) return false;
    real = folder == "/" ? "/" + name : folder + "/" + name;
  }
  // An image inside one of the stack's own volumes is served by the stack
  // itself: on a USB disk (a drive of the prefix, see MountImage), never
  // inside a security area.
  for (const Volume& v : volumes_) {
    if (v.fuse != nullptr && Within(real, RealPath(v.fuse->MountPoint()))) return v.usb && !v.link.empty();
  }
  const std::string devices = options_.winePrefix + "/dosdevices";
  DIR* dir = opendir(devices.c_str());
  if (dir == nullptr) return false;
  bool reachable = false;
  while (dirent* entry = readdir(dir)) {
    const std::string drive = entry->d_name;
    if (drive.size() != 2 || drive[1] != ':' || drive[0] < 'a' || drive[0] > 'z') continue;
    const std::string link = devices + "/" + drive;
    bool ours = false;
    for (const Volume& v : volumes_) ours = ours || v.link == link;
    if (ours) continue;
    const std::string root = RealPath(link);
    if (!root.empty() && Within(real, root)) {
      reachable = true;
      break;
    }
  }
  closedir(dir);
  return reachable;
}

int HostStackService::CarryingUsbDisk(const std::string& hostPath, std::string* pathInVolume) const {
  if (hostPath.empty() || hostPath[0] != '/') return -1;
  const size_t slash = hostPath.find_last_of('/');
  std::string real = RealPath(hostPath);
  if (real.empty()) {
    const std::string folder = RealPath(slash == 0 ? "/" : hostPath.substr(0, slash));
    if (folder.empty()) return -1;
    real = folder + "/" + hostPath.substr(slash + 1);
  }
  for (int d = 0; d < kDiskDevices; ++d) {
    const Volume& v = volumes_[d];
    if (!v.usb || v.fuse == nullptr) continue;
    const std::string root = RealPath(v.fuse->MountPoint());
    if (root.empty() || real.size() <= root.size() + 1 || !Within(real, root)) continue;
    *pathInVolume = real.substr(root.size());
    return d;
  }
  return -1;
}

// A hoststack that was killed leaves its drive links in the prefix and its
// FUSE mounts without a server. Links into this runtime folder are removed
// and such mounts detached before anything new is mounted.
void HostStackService::RemoveStaleMounts() {
  if (options_.runtimeDir.empty()) return;
  const std::string prefix = options_.runtimeDir + "/";
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string point = RuntimeMountPoint(letter);
    std::ifstream mounts("/proc/mounts");
    std::string device, mounted, rest;
    while (mounts >> device >> mounted && std::getline(mounts, rest)) {
      if (mounted == point) umount2(point.c_str(), MNT_DETACH);
    }
    // Its loop device went with the process; the sector file stayed.
    unlink((point + ".boot").c_str());
    if (options_.winePrefix.empty()) continue;
    const std::string link = options_.winePrefix + "/dosdevices/" +
                             static_cast<char>(std::tolower(static_cast<unsigned char>(letter))) + ":";
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target).rfind(prefix, 0) == 0) unlink(link.c_str());
  }
}

NTSTATUS HostStackService::Start() {
  if (started_) return STATUS_SUCCESS;
  RemoveStaleMounts();
  NTSTATUS status = stack_.Start();
  if (!NT_SUCCESS(status)) return status;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "hoststack: control channel could not be opened: %s\n", std::strerror(errno));
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    stack_.Stop();
    return STATUS_UNSUCCESSFUL;
  }
  port_ = ntohs(address.sin_port);
  if (!options_.portFile.empty()) portFiles_.push_back(options_.portFile);
  if (!options_.winePrefix.empty()) portFiles_.push_back(options_.winePrefix + "/drive_c/" + kPortFileName);
  if (!DrawRandom(secret_.data(), secret_.size())) {
    std::fprintf(stderr, "hoststack: no random secret for the control channel: %s\n", std::strerror(errno));
    close(listener_);
    listener_ = -1;
    portFiles_.clear();
    stack_.Stop();
    return STATUS_UNSUCCESSFUL;
  }
  std::string text = std::to_string(port_) + "\n";
  static const char kHex[] = "0123456789abcdef";
  for (const uint8_t b : secret_) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  text += "\n";
  for (const std::string& file : portFiles_) {
    if (!WriteOwnerOnlyFile(file, text)) {
      std::fprintf(stderr, "hoststack: port file %s could not be written: %s\n", file.c_str(), std::strerror(errno));
    }
  }
  SecureWipe(text.data(), text.size());
  started_ = true;
  acceptor_ = std::thread([this] { Serve(); });
  return STATUS_SUCCESS;
}

void HostStackService::Stop() {
  if (!started_) return;
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(listener_);
  listener_ = -1;
  {
    std::lock_guard<std::mutex> guard(connectionsLock_);
    for (int s : connections_) shutdown(s, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  finishedWorkers_.clear();
  for (const std::string& file : portFiles_) std::remove(file.c_str());
  portFiles_.clear();
  SecureWipe(secret_.data(), secret_.size());
  std::lock_guard<std::mutex> guard(lock_);
  // Disks whose images lie on a USB disk go first, while their carrier is
  // still there.
  for (bool carried : {true, false}) {
    for (int d = 0; d < kDiskDevices; ++d) {
      if ((volumes_[d].carrier >= 0) != carried) continue;
      // Files still open are closed and written back through the filter
      // while it is attached; the dismount then takes the filter away with
      // the volume device.
      Unmount(d);
      if (volumes_[d].imageOpen && NT_SUCCESS(stack_.CloseImage(d))) volumes_[d].imageOpen = false;
      volumes_[d].letter = 0;
      volumes_[d].carrier = -1;
    }
  }
  stack_.Stop();
  started_ = false;
}

// Mounts the volume of `device` in the stack and, unless it is held,
// shows it to the prefix.
NTSTATUS HostStackService::MountVolume(int device) {
  Volume& v = volumes_[device];
  if (!options_.winePrefix.empty()) {
    const std::string link = options_.winePrefix + "/dosdevices/" +
                             static_cast<char>(std::tolower(static_cast<unsigned char>(v.letter))) + ":";
    struct stat st;
    if (lstat(link.c_str(), &st) == 0) return STATUS_OBJECT_NAME_COLLISION;  // the prefix uses the letter
  }
  NTSTATUS status = stack_.Mount(device, v.letter);
  if (!NT_SUCCESS(status) || v.held) return status;
  status = Show(device);
  if (!NT_SUCCESS(status)) stack_.Dismount(device);
  return status;
}

// Shows the mounted volume of `device` through FUSE and links its letter
// in the prefix; until then no program of the prefix can reach it.
NTSTATUS HostStackService::Show(int device) {
  Volume& v = volumes_[device];
  std::string mountPoint = v.mountPoint;
  if (mountPoint.empty()) {
    mkdir(options_.runtimeDir.c_str(), 0755);
    mountPoint = RuntimeMountPoint(v.letter);
  }
  mkdir(mountPoint.c_str(), 0755);
  v.fuse = FuseMount::Start(stack_, device, mountPoint, v.readOnly);
  if (v.fuse == nullptr) return STATUS_UNSUCCESSFUL;
  if (!options_.winePrefix.empty()) {
    const std::string link = options_.winePrefix + "/dosdevices/" +
                             static_cast<char>(std::tolower(static_cast<unsigned char>(v.letter))) + ":";
    if (symlink(mountPoint.c_str(), link.c_str()) != 0) {
      v.fuse.reset();
      return STATUS_OBJECT_NAME_COLLISION;
    }
    v.link = link;
    // Without a boot device Wine still serves the drive, as "NTFS".
    BootSector sector;
    uint64_t size = 0;
    if (!options_.runtimeDir.empty() && ShownSector(device, &sector, &size)) {
      v.boot = BootDevice::Create(RuntimeMountPoint(v.letter) + ".boot", sector, size);
    }
  }
  return STATUS_SUCCESS;
}

bool HostStackService::ShownSector(int device, BootSector* sector, uint64_t* diskSize) {
  std::unique_ptr<DiskBlockDevice> disk = DiskBlockDevice::Open(stack_.Disk(device));
  BootSector own{};
  if (disk == nullptr || !disk->ReadSectors(0, 1, own.data())) return false;
  if (diskSize != nullptr) *diskSize = disk->SectorCount() * kSectorSize;
  std::unique_ptr<VolumeFile> root;
  uint32_t serial = 0;
  std::string label;
  if (!NT_SUCCESS(OpenRoot(volumes_[device].letter, FILE_READ_ATTRIBUTES, &root)) ||
      !NT_SUCCESS(root->QueryLabel(&serial, &label))) {
    return false;
  }
  *sector = ShownBootSector(own, serial, label);
  return true;
}

// Shows every held volume whose letter the filter now serves with a key
// while encryption is on: from then on everything written to it is
// enciphered.
void HostStackService::ShowKeyedVolumes() {
  uint32_t enabled = 0;
  if (!NT_SUCCESS(stack_.FilterControl(IOCTL_FILTER_QUERY_ENABLED, nullptr, 0, &enabled, sizeof enabled, nullptr)) ||
      enabled == 0) {
    return;
  }
  for (int d = 0; d < kDiskDevices; ++d) {
    Volume& v = volumes_[d];
    if (!v.held || v.fuse != nullptr || v.letter == 0 || !stack_.Mounted(d)) continue;
    uint32_t index = static_cast<uint32_t>(v.letter - 'A');
    uint32_t attached = 0;
    if ((keyedSlots_ & (1u << index)) == 0 ||
        !NT_SUCCESS(stack_.FilterControl(IOCTL_FILTER_IS_ATTACHED, &index, sizeof index, &attached, sizeof attached,
                                         nullptr)) ||
        attached != 1) {
      continue;
    }
    const NTSTATUS status = Show(d);
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "hoststack: %c: could not be shown (status 0x%08X)\n", v.letter,
                   static_cast<unsigned>(status));
    }
  }
}

NTSTATUS HostStackService::FilterControl(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                                         std::vector<uint8_t>* output, uint32_t* information) {
  output->assign(outputSize, 0);
  ULONG_PTR info = 0;
  const NTSTATUS status =
      stack_.FilterControl(code, input.empty() ? nullptr : const_cast<uint8_t*>(input.data()),
                           static_cast<ULONG>(input.size()), output->empty() ? nullptr : output->data(), outputSize,
                           &info);
  *information = static_cast<uint32_t>(std::min<ULONG_PTR>(info, outputSize));
  output->resize(*information);
  if (NT_SUCCESS(status) && input.size() >= 4) {
    const uint32_t index = Get32(input.data());
    const uint32_t bit = index < 26 ? 1u << index : 0;
    // An attach record with keyPresent set (offset 12) loads a key.
    if (code == IOCTL_FILTER_ATTACH_DRIVE && input.size() >= 16 && Get32(input.data() + 12) != 0) keyedSlots_ |= bit;
    if (code == IOCTL_FILTER_DETACH_DRIVE) keyedSlots_ &= ~bit;
  }
  ShowKeyedVolumes();
  return status;
}

NTSTATUS HostStackService::ReleaseVolume(char letter) {
  const int device = DeviceOfLetter(letter);
  if (device < 0) return kStatusNoSuchDevice;
  Volume& v = volumes_[device];
  v.held = false;
  if (!stack_.Mounted(device) || v.fuse != nullptr) return STATUS_SUCCESS;
  return Show(device);
}

NTSTATUS HostStackService::Unmount(int device) {
  Volume& v = volumes_[device];
  if (!stack_.Mounted(device)) return STATUS_SUCCESS;
  // The filter goes with the volume: a volume mounted again on the letter
  // waits for a new key.
  if (ValidLetter(v.letter)) keyedSlots_ &= ~(1u << (v.letter - 'A'));
  // The letter goes before the mount: a program of the prefix that opens a
  // file on the drive meanwhile must find no drive, not the bare folder
  // beneath the mount, where what it wrote would lie in plain on the
  // host's disk.
  if (!v.link.empty()) {
    unlink(v.link.c_str());
    // Wine's mount manager leaves the device link ("<letter>::") of a
    // drive it no longer defines.
    if (v.boot != nullptr) {
      const std::string deviceLink = v.link + ":";
      char target[PATH_MAX];
      const ssize_t n = readlink(deviceLink.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == v.boot->Path()) unlink(deviceLink.c_str());
    }
    v.link.clear();
  }
  v.fuse.reset();
  // A mount point made in the runtime folder goes too, for a program that
  // kept its path (it stays while something still holds it mounted).
  if (v.mountPoint.empty() && !options_.runtimeDir.empty() && ValidLetter(v.letter)) {
    rmdir(RuntimeMountPoint(v.letter).c_str());
  }
  v.boot.reset();
  v.locked = false;
  return stack_.Dismount(device);
}

NTSTATUS HostStackService::MountImage(int device, char letter, uint64_t createSize, bool readOnly,
                                      const std::string& imagePath, const std::string& mountPoint, bool held,
                                      bool usb) {
  if (device < 0 || device >= kDiskDevices || !ValidLetter(letter)) return STATUS_INVALID_PARAMETER;
  if (DeviceOfLetter(letter) >= 0) return STATUS_OBJECT_NAME_COLLISION;
  Volume& v = volumes_[device];
  if (v.imageOpen || v.letter != 0) return STATUS_INVALID_DEVICE_REQUEST;
  const std::string hostPath = HostPathOf(imagePath);
  if (hostPath.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  // An image on a USB disk of this stack is opened through that disk's
  // volume in the stack, not through its FUSE mount: the image's sectors
  // then go volume -> file system -> USB disk -> its backing file, and no
  // request of the disk driver ever waits for a FUSE request loop of this
  // same process (which may itself be waiting for that disk).
  std::string pathInVolume;
  const int carrier = CarryingUsbDisk(hostPath, &pathInVolume);
  NTSTATUS status = carrier >= 0 ? stack_.OpenImageOnVolume(device, volumes_[carrier].letter, pathInVolume,
                                                            createSize, readOnly)
                                 : stack_.OpenImage(device, hostPath, createSize, readOnly);
  if (!NT_SUCCESS(status)) return status;
  v.carrier = carrier;
  v.imageOpen = true;
  v.readOnly = readOnly;
  v.held = held;
  v.usb = usb;
  v.usbSerial = usb ? Md5Hex(hostPath.data(), hostPath.size()).substr(0, 16) : std::string();
  v.mountPoint = mountPoint;
  v.letter = letter;
  status = MountVolume(device);
  // A new image holds no volume yet: the drive exists without one (as a
  // raw drive does) until it is formatted.
  if (status == kStatusUnrecognizedVolume) return STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) {
    stack_.CloseImage(device);
    v.imageOpen = false;
    v.letter = 0;
    v.usb = false;
    v.carrier = -1;
  }
  return status;
}

NTSTATUS HostStackService::TakeDownCarried(int device) {
  for (int d = 0; d < kDiskDevices; ++d) {
    Volume& carried = volumes_[d];
    if (carried.carrier != device) continue;
    NTSTATUS status = Unmount(d);
    if (NT_SUCCESS(status) && carried.imageOpen) status = stack_.CloseImage(d);
    if (!NT_SUCCESS(status)) return status;
    carried.imageOpen = false;
    carried.letter = 0;
    carried.carrier = -1;
  }
  return STATUS_SUCCESS;
}

NTSTATUS HostStackService::RemoveDevice(char letter) {
  const int device = DeviceOfLetter(letter);
  if (device < 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  Volume& v = volumes_[device];
  if (!v.usb) return STATUS_INVALID_DEVICE_REQUEST;
  // The disks whose images lie on it go with it.
  NTSTATUS status = TakeDownCarried(device);
  if (!NT_SUCCESS(status)) return status;
  // A disk pulled out does not wait for its files: what the file system
  // has not written back by now is lost, as on a real disk.
  status = Unmount(device);
  if (!NT_SUCCESS(status)) return status;
  status = stack_.CloseImage(device);
  if (!NT_SUCCESS(status)) return status;
  v.imageOpen = false;
  v.letter = 0;
  v.usb = false;
  v.usbSerial.clear();
  return STATUS_SUCCESS;
}

NTSTATUS HostStackService::QueryUsbProperty(const Volume& v, const std::vector<uint8_t>& input, uint32_t outputSize,
                                            std::vector<uint8_t>* output, uint32_t* information) {
  if (input.size() < 8) return STATUS_INVALID_PARAMETER;
  if (Get32(input.data()) != kStorageDeviceProperty || Get32(input.data() + 4) != kPropertyStandardQuery) {
    return STATUS_NOT_SUPPORTED;
  }
  // The descriptor, its four strings after the fixed part.
  std::vector<uint8_t> d(kDescriptorFixedSize, 0);
  const auto addString = [&d](size_t offsetField, const std::string& text) {
    Put32(d.data() + offsetField, static_cast<uint32_t>(d.size()));
    d.insert(d.end(), text.begin(), text.end());
    d.push_back(0);
  };
  addString(kDescriptorVendorOffset, "Cordwain");
  addString(kDescriptorProductOffset, "Stand-in USB Disk");
  addString(kDescriptorRevisionOffset, "1.0");
  addString(kDescriptorSerialOffset, v.usbSerial);
  Put32(d.data(), kDescriptorFixedSize + 4);  // version: the structure's size
  Put32(d.data() + 4, static_cast<uint32_t>(d.size()));
  d[kDescriptorRemovableOffset] = 1;
  Put32(d.data() + kDescriptorBusTypeOffset, kBusTypeUsb);
  // Like the system: at least the header (version and size), then as much
  // of the descriptor as fits.
  if (outputSize < 8) return STATUS_BUFFER_TOO_SMALL;
  d.resize(std::min<size_t>(d.size(), outputSize));
  *output = std::move(d);
  *information = static_cast<uint32_t>(output->size());
  return STATUS_SUCCESS;
}

NTSTATUS HostStackService::DismountLetter(char letter) {
  const int device = DeviceOfLetter(letter);
  if (device < 0) return kStatusNoSuchDevice;
  return Unmount(device);
}

NTSTATUS HostStackService::RemoveLetter(char letter) {
  const int device = DeviceOfLetter(letter);
  if (device < 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  const NTSTATUS status = Unmount(device);
  if (!NT_SUCCESS(status)) return status;
  volumes_[device].letter = 0;
  return STATUS_SUCCESS;
}

NTSTATUS HostStackService::VolumeControl(char letter, uint32_t code, const std::vector<uint8_t>& input,
                                         uint32_t outputSize, std::vector<uint8_t>* output,
                                         uint32_t* information, uint32_t processId) {
  *information = 0;
  output->clear();
  const int device = DeviceOfLetter(letter);
  if (device < 0) return kStatusNoSuchDevice;
  Volume& v = volumes_[device];
  switch (code) {
    case kFsctlLockVolume:
      if (stack_.Mounted(device) && stack_.OpenFileCount(device) != 0) return STATUS_ACCESS_DENIED;
      v.locked = true;
      return STATUS_SUCCESS;
    case kFsctlUnlockVolume:
      v.locked = false;
      return STATUS_SUCCESS;
    case kFsctlDismountVolume:
      return Unmount(device);
    case kIoctlStorageQueryProperty:
      if (v.usb) return QueryUsbProperty(v, input, outputSize, output, information);
      break;
    case IOCTL_VDISK_CLOSE_IMAGE: {
      // Everything is written back before the image goes away under the volume.
      NTSTATUS status = Unmount(device);
      if (!NT_SUCCESS(status)) return status;
      status = stack_.CloseImage(device);
      if (NT_SUCCESS(status)) v.imageOpen = false;
      return status;
    }
    default:
      break;
  }
  std::vector<uint8_t> in = input;
  if (code == IOCTL_VDISK_WATCH_PROCESS && in.size() >= 8) {
    // The client's event handle means nothing here (the event lives in a
    // Windows process): the watch is kept for the client's process, which
    // ends when its last connection does.
    std::memset(in.data() + 4, 0, 4);
  }
  output->assign(outputSize, 0);
  ULONG_PTR info = 0;
  NkSetCurrentProcess(processId);
  const NTSTATUS status = stack_.DiskControl(device, code, in.empty() ? nullptr : in.data(),
                                             static_cast<ULONG>(in.size()), output->empty() ? nullptr : output->data(),
                                             outputSize, &info);
  NkSetCurrentProcess(NK_DEFAULT_PROCESS_ID);
  if (code == IOCTL_VDISK_CLOSE_IMAGE && NT_SUCCESS(status)) v.imageOpen = false;
  *information = static_cast<uint32_t>(std::min<ULONG_PTR>(info, outputSize));
  output->resize(*information);
  return status;
}

NTSTATUS HostStackService::OpenRoot(char letter, ACCESS_MASK access, std::unique_ptr<VolumeFile>* root) {
  const int device = DeviceOfLetter(letter);
  if (device < 0) return kStatusNoSuchDevice;
  if (!stack_.Mounted(device)) return kStatusUnrecognizedVolume;
  VolumeFile* raw = nullptr;
  const NTSTATUS status = VolumeFile::Open(stack_.Disk(device), "\\", access, FILE_OPEN, FILE_DIRECTORY_FILE, 0, &raw);
  root->reset(raw);
  return status;
}

NTSTATUS HostStackService::QueryVolume(char letter, std::vector<uint8_t>* reply) {
  std::unique_ptr<VolumeFile> root;
  NTSTATUS status = OpenRoot(letter, FILE_READ_ATTRIBUTES, &root);
  uint32_t serial = 0;
  std::string label;
  if (NT_SUCCESS(status)) status = root->QueryLabel(&serial, &label);
  if (!NT_SUCCESS(status)) return status;
  const std::string fsName = kFatFileSystemName;
  reply->assign(16, 0);
  Put32(reply->data(), serial);
  Put32(reply->data() + 4, kFatMaxComponentLength);
  Put32(reply->data() + 8, kFatVolumeFlags);
  Put32(reply->data() + 12, static_cast<uint32_t>(fsName.size()));
  reply->insert(reply->end(), fsName.begin(), fsName.end());
  reply->insert(reply->end(), label.begin(), label.end());
  return status;
}

NTSTATUS HostStackService::SetLabel(char letter, const std::string& label) {
  std::unique_ptr<VolumeFile> root;
  // Changing the label writes to the volume: a read-only one refuses it.
  NTSTATUS status = OpenRoot(letter, FILE_READ_ATTRIBUTES | FILE_WRITE_DATA, &root);
  if (NT_SUCCESS(status)) status = root->SetLabel(label);
  root.reset();
  // Wine reads the new label from the boot device once the drive is
  // defined again.
  const int device = DeviceOfLetter(letter);
  BootSector sector;
  if (NT_SUCCESS(status) && device >= 0 && volumes_[device].boot != nullptr && ShownSector(device, &sector)) {
    volumes_[device].boot->Update(sector);
  }
  return status;
}

NTSTATUS HostStackService::Format(char letter, bool quick, const std::function<bool(uint32_t)>& progress) {
  const int device = DeviceOfLetter(letter);
  if (device < 0) return kStatusNoSuchDevice;
  Volume& v = volumes_[device];
  if (!v.imageOpen) return STATUS_NO_MEDIA_IN_DEVICE;
  if (v.readOnly) return STATUS_MEDIA_WRITE_PROTECTED;
  if (stack_.Mounted(device)) {
    if (stack_.OpenFileCount(device) != 0) return STATUS_ACCESS_DENIED;
    const NTSTATUS status = Unmount(device);
    if (!NT_SUCCESS(status)) return status;
  }
  const NTSTATUS status = stack_.Format(device, quick, progress);
  if (NT_SUCCESS(status)) {
    const NTSTATUS mounted = MountVolume(device);
    if (!NT_SUCCESS(mounted)) return mounted;
  }
  return status;
}

size_t HostStackService::ConnectionCount() {
  std::lock_guard<std::mutex> guard(connectionsLock_);
  return connections_.size();
}

uint32_t HostStackService::StandInProcessId(uint32_t clientProcess) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = clientProcesses_.find(clientProcess);
  return it != clientProcesses_.end() ? it->second.standInId : 0;
}

// A stand-in process id not given before; ids are never reused while the
// hoststack runs (the count would have to pass 2^32 first).
uint32_t HostStackService::NewStandInProcessId() {
  if (nextStandInId_ < kFirstClientProcessId) nextStandInId_ = kFirstClientProcessId;
  return nextStandInId_++;
}

void HostStackService::Serve() {
  while (!stopping_) {
    const int s = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stopping_) {
      close(s);
      break;
    }
    ReapFinishedWorkers();
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard<std::mutex> guard(connectionsLock_);
      connections_.insert(s);
    }
    workers_.emplace_back([this, s] { ServeConnection(s); });
  }
}

// Joins the threads of connections that have ended, so that a long run
// with many short connections does not pile up finished threads.
void HostStackService::ReapFinishedWorkers() {
  std::vector<std::thread::id> finished;
  {
    std::lock_guard<std::mutex> guard(connectionsLock_);
    finished.swap(finishedWorkers_);
  }
  for (const std::thread::id id : finished) {
    for (auto it = workers_.begin(); it != workers_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        workers_.erase(it);
        break;
      }
    }
  }
}

void HostStackService::ServeConnection(int s) {
  // The process the connection belongs to: its client's Windows process
  // when the hello names it (clientProcess), else one of its own. It is
  // 0 until a hello has presented the secret.
  uint32_t clientProcess = 0;
  uint32_t processId = 0;
  std::vector<uint8_t> payload;
  while (ReadFrame(s, &payload)) {
    Fields f(payload);
    uint32_t command = 0;
    if (!f.U32(&command)) break;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    uint32_t information = 0;
    std::vector<uint8_t> data;
    bool ok = true;
    uint32_t namedProcess = 0;
    if (command == kHello) {
      std::vector<uint8_t> presented;
      const bool valid = f.U32(&namedProcess) && f.Bytes(kSecretSize, &presented) && f.AtEnd() &&
                         SecretsEqual(presented.data(), secret_.data());
      SecureWipe(presented.data(), presented.size());
      SecureWipe(payload.data(), payload.size());
      if (!valid) {
        SendReply(s, STATUS_ACCESS_DENIED, 0, nullptr, 0);
        break;
      }
    } else if (processId == 0) {
      // Nothing is done for a connection that has not shown the secret.
      SendReply(s, STATUS_ACCESS_DENIED, 0, nullptr, 0);
      break;
    }
    if (processId == 0) {
      std::lock_guard<std::mutex> guard(lock_);
      if (namedProcess != 0) {
        ClientProcess& p = clientProcesses_[namedProcess];
        if (p.connections++ == 0) p.standInId = NewStandInProcessId();
        clientProcess = namedProcess;
        processId = p.standInId;
      } else {
        processId = NewStandInProcessId();
      }
    }
    switch (command) {
      case kHello:
        // A connection stays with the process it began with.
        if (namedProcess == 0 || namedProcess == clientProcess) {
          status = STATUS_SUCCESS;
          information = kProtocolVersion;
        }
        break;
      case kMountImage: {
        uint32_t device = 0, letter = 0, flags = 0, pathSize = 0;
        uint64_t createSize = 0;
        std::vector<uint8_t> path;
        if (f.U32(&device) && f.U32(&letter) && f.U64(&createSize) && f.U32(&flags) && f.U32(&pathSize) &&
            f.Bytes(pathSize, &path)) {
          std::lock_guard<std::mutex> guard(lock_);
          const std::string imagePath(path.begin(), path.end());
          // Only files a program of the prefix could reach itself.
          if (!OnPrefixDrive(HostPathOf(imagePath))) {
            status = STATUS_ACCESS_DENIED;
          } else {
            status = MountImage(static_cast<int>(device), UpperLetter(letter), createSize,
                                (flags & kMountReadOnly) != 0, imagePath, "", (flags & kMountHeld) != 0,
                                (flags & kMountUsb) != 0);
          }
        }
        break;
      }
      case kVolumeControl: {
        uint32_t letter = 0, code = 0, outputSize = 0, inputSize = 0;
        std::vector<uint8_t> input;
        if (f.U32(&letter) && f.U32(&code) && f.U32(&outputSize) && f.U32(&inputSize) && f.Bytes(inputSize, &input) &&
            outputSize <= kMaxFrame - 16) {
          std::lock_guard<std::mutex> guard(lock_);
          status = VolumeControl(UpperLetter(letter), code, input, outputSize, &data, &information, processId);
        }
        break;
      }
      case kFilterControl: {
        uint32_t code = 0, outputSize = 0, inputSize = 0;
        std::vector<uint8_t> input;
        if (f.U32(&code) && f.U32(&outputSize) && f.U32(&inputSize) && f.Bytes(inputSize, &input) &&
            outputSize <= kMaxFrame - 16) {
          std::lock_guard<std::mutex> guard(lock_);
          status = FilterControl(code, input, outputSize, &data, &information);
        }
        // The key in an attach record is not kept longer than needed.
        SecureWipe(input.data(), input.size());
        SecureWipe(payload.data(), payload.size());
        break;
      }
      case kReleaseVolume: {
        uint32_t letter = 0;
        if (f.U32(&letter)) {
          std::lock_guard<std::mutex> guard(lock_);
          status = ReleaseVolume(UpperLetter(letter));
        }
        break;
      }
      case kQueryLetter: {
        uint32_t letter = 0;
        if (f.U32(&letter)) {
          std::lock_guard<std::mutex> guard(lock_);
          const int device = DeviceOfLetter(UpperLetter(letter));
          if (device < 0) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
          } else {
            std::string name = "\\Device\\FdCordwain\\FdCordwain" + std::to_string(device);
            // Where the prefix's drive link leads, once the drive is shown.
            const Volume& v = volumes_[device];
            if (v.fuse != nullptr) name += '\0' + v.fuse->MountPoint();
            if (v.fuse != nullptr && v.boot != nullptr) name += '\0' + v.boot->Path();
            data.assign(name.begin(), name.end());
            information = static_cast<uint32_t>(data.size());
            status = STATUS_SUCCESS;
          }
        }
        break;
      }
      case kLogicalDrives: {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Volume& v : volumes_) {
          if (v.letter != 0) information |= 1u << (v.letter - 'A');
        }
        status = STATUS_SUCCESS;
        break;
      }
      case kRemoveLetter: {
        uint32_t letter = 0;
        if (f.U32(&letter)) {
          std::lock_guard<std::mutex> guard(lock_);
          status = RemoveLetter(UpperLetter(letter));
        }
        break;
      }
      case kRemoveDevice: {
        uint32_t letter = 0;
        if (f.U32(&letter)) {
          std::lock_guard<std::mutex> guard(lock_);
          status = RemoveDevice(UpperLetter(letter));
        }
        break;
      }
      case kQueryVolume: {
        uint32_t letter = 0;
        if (f.U32(&letter)) {
          std::lock_guard<std::mutex> guard(lock_);
          status = QueryVolume(UpperLetter(letter), &data);
          information = static_cast<uint32_t>(data.size());
        }
        break;
      }
      case kSetLabel: {
        uint32_t letter = 0, size = 0;
        std::vector<uint8_t> label;
        if (f.U32(&letter) && f.U32(&size) && f.Bytes(size, &label)) {
          std::lock_guard<std::mutex> guard(lock_);
          status = SetLabel(UpperLetter(letter), std::string(label.begin(), label.end()));
        }
        break;
      }
      case kFormat: {
        uint32_t letter = 0, quick = 0;
        if (f.U32(&letter) && f.U32(&quick)) {
          std::lock_guard<std::mutex> guard(lock_);
          status = Format(UpperLetter(letter), quick != 0, [&](uint32_t percent) {
            std::vector<uint8_t> answer;
            if (!SendReply(s, kStatusProgress, percent, nullptr, 0) || !ReadFrame(s, &answer) ||
                answer.size() < 4) {
              ok = false;  // the client is gone: stop
              return false;
            }
            return Get32(answer.data()) != 0;
          });
        }
        break;
      }
      default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    if (!ok || !SendReply(s, status, information, data.data(), data.size())) break;
  }
  // The process ends with its last connection: the disk driver then drops
  // a process watch it registered.
  {
    std::lock_guard<std::mutex> guard(lock_);
    bool ended = processId != 0;
    if (clientProcess != 0) {
      auto it = clientProcesses_.find(clientProcess);
      ended = --it->second.connections == 0;
      if (ended) clientProcesses_.erase(it);
    }
    if (ended) NkTerminateProcess(processId);
  }
  std::lock_guard<std::mutex> guard(connectionsLock_);
  connections_.erase(s);
  close(s);
  finishedWorkers_.push_back(std::this_thread::get_id());
}

}  // namespace cw::hoststack
