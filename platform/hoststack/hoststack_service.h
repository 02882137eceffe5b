// hoststack_service.h - the hoststack's running state: the storage stack,
// the FUSE mount of each mounted volume with its drive-letter link in the
// Wine prefix, and the control channel on the loopback interface.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "boot_device.h"
#include "control_protocol.h"
#include "file_requests.h"
#include "fuse_front.h"
#include "storage_stack.h"

namespace cw::hoststack {

struct ServiceOptions {
  // Wine prefix whose dosdevices get the drive-letter links and whose
  // drive_c gets the port file; empty: no links, no port file there.
  std::string winePrefix;
  // Folder for the FUSE mount points ("<runtimeDir>/<letter>").
  std::string runtimeDir;
  // Port file written besides (or instead of) the prefix's one.
  std::string portFile;
};

class HostStackService {
 public:
  explicit HostStackService(ServiceOptions options) : options_(std::move(options)) {}
  ~HostStackService();
  HostStackService(const HostStackService&) = delete;
  HostStackService& operator=(const HostStackService&) = delete;

  // Loads the drivers, opens the control channel, draws its secret and
  // writes the port file(s), readable by their owner only.
  NTSTATUS Start();
  // Closes the channel, then for every volume: FUSE mount, link, write
  // back, dismount, close the image; unloads the drivers; removes the port
  // file. Safe to call more than once.
  void Stop();

  // Binds `imagePath` (absolute host path, or "X:\..." of the prefix) to
  // disk `device`, mounts its volume as `letter`, shows it through FUSE at
  // `mountPoint` (or the runtime folder's) and links the letter. A
  // `readOnly` image must exist; its volume and FUSE mount are read-only.
  // A `held` volume is shown only once the filter holds a key for it with
  // encryption on, or once it is released (see control::kMountHeld).
  // A `usb` image is served as a USB disk (see control::kMountUsb).
  NTSTATUS MountImage(int device, char letter, uint64_t createSize, bool readOnly,
                      const std::string& imagePath, const std::string& mountPoint = "", bool held = false,
                      bool usb = false);
  // Pulls the USB disk of `letter` out (see control::kMountUsb).
  NTSTATUS RemoveDevice(char letter);
  // Shows a held volume without waiting for the filter.
  NTSTATUS ReleaseVolume(char letter);
  // A filter control request; a held volume whose letter the filter now
  // serves with a key, encryption on, is shown to the prefix.
  NTSTATUS FilterControl(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                         std::vector<uint8_t>* output, uint32_t* information);
  // Takes away FUSE mount and link and dismounts the volume of `letter`;
  // the letter stays bound to its disk until RemoveLetter or the image is closed.
  NTSTATUS DismountLetter(char letter);
  NTSTATUS VolumeControl(char letter, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                         std::vector<uint8_t>* output, uint32_t* information, uint32_t processId);
  NTSTATUS RemoveLetter(char letter);
  NTSTATUS Format(char letter, bool quick, const std::function<bool(uint32_t)>& progress);
  // The serial, limits, file-system name and label of a letter's volume in
  // the layout of the kQueryVolume reply; setting its label.
  NTSTATUS QueryVolume(char letter, std::vector<uint8_t>* reply);
  NTSTATUS SetLabel(char letter, const std::string& label);

  StorageStack& Stack() { return stack_; }
  std::mutex& Lock() { return lock_; }
  uint16_t Port() const { return port_; }
  int DeviceOfLetter(char letter) const;
  // Control connections being served; a closed connection leaves the
  // count once its process bookkeeping is done.
  size_t ConnectionCount();
  // The stand-in process of a Windows process with connections open, or 0.
  uint32_t StandInProcessId(uint32_t clientProcess);

 private:
  NTSTATUS OpenRoot(char letter, ACCESS_MASK access, std::unique_ptr<VolumeFile>* root);
  struct Volume {
    char letter = 0;  // 0: no letter bound
    bool imageOpen = false;
    bool readOnly = false;
    bool locked = false;
    bool held = false;  // shown only once keyed or released
    bool usb = false;   // a USB disk
    std::string usbSerial;  // its serial number, from its image's host path
    // The USB disk whose volume holds this disk's image, or -1: such an
    // image is read and written through that volume in the stack.
    int carrier = -1;
    std::string mountPoint;  // as asked for; empty: the runtime folder's
    std::unique_ptr<FuseMount> fuse;
    std::string link;  // dosdevices link made for the letter
    // The boot sector shown to Wine's mount manager while the volume is
    // shown; null where no loop device could be bound.
    std::unique_ptr<BootDevice> boot;
  };
  void RemoveStaleMounts();
  NTSTATUS Unmount(int device);
  NTSTATUS MountVolume(int device);
  NTSTATUS Show(int device);
  // Where the stack mounts the drive of `letter` when no mount point was
  // given: in the runtime folder, named by the letter.
  std::string RuntimeMountPoint(char letter) const { return options_.runtimeDir + "/" + letter; }
  // The storage property query of a USB disk.
  NTSTATUS QueryUsbProperty(const Volume& v, const std::vector<uint8_t>& input, uint32_t outputSize,
                            std::vector<uint8_t>* output, uint32_t* information);
  // The boot sector Wine is shown for the mounted volume of `device`, and
  // the disk's length in bytes.
  bool ShownSector(int device, BootSector* sector, uint64_t* diskSize = nullptr);
  void ShowKeyedVolumes();
  std::string HostPathOf(const std::string& imagePath) const;
  // Whether `hostPath` lies on one of the prefix's drives.
  bool OnPrefixDrive(const std::string& hostPath) const;
  // The USB disk whose shown volume holds `hostPath` (followed through
  // every link; a new file's folder must exist), with the path below that
  // volume's root ("/folder/name"); -1 when none does.
  int CarryingUsbDisk(const std::string& hostPath, std::string* pathInVolume) const;
  // Dismounts and closes the disks whose images lie on USB disk `device`.
  NTSTATUS TakeDownCarried(int device);
  // A Windows process with connections open, as a process of the stand-in.
  struct ClientProcess {
    uint32_t standInId = 0;
    int connections = 0;
  };
  uint32_t NewStandInProcessId();
  void Serve();
  void ReapFinishedWorkers();
  void ServeConnection(int socket);

  ServiceOptions options_;
  StorageStack stack_;
  std::mutex lock_;
  std::array<Volume, kDiskDevices> volumes_{};
  uint32_t keyedSlots_ = 0;  // drive indexes the filter was given a key for
  // By the client's own process id; both guarded by lock_.
  std::map<uint32_t, ClientProcess> clientProcesses_;
  uint32_t nextStandInId_ = 0;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex connectionsLock_;
  std::set<int> connections_;
  std::vector<std::thread::id> finishedWorkers_;  // guarded by connectionsLock_
  std::list<std::thread> workers_;               // the acceptor's, then Stop's
  std::vector<std::string> portFiles_;
  std::array<uint8_t, control::kSecretSize> secret_{};  // the hello's; drawn at Start, wiped at Stop
  bool started_ = false;
};

}  // namespace cw::hoststack
