// hoststack_main.cpp - the storage stack as a Linux program: loads the two
// drivers and the file system on the kernel stand-in, opens the control
// channel (port file in the Wine prefix and/or at --port-file) and serves
// until SIGINT, SIGTERM or SIGHUP. Then it writes everything back,
// detaches the filter, dismounts, closes the images and removes the FUSE
// mounts, the drive-letter links and the port files.
//
//   hoststack [--wine-prefix DIR] [--runtime-dir DIR] [--port-file PATH]
//             [--image PATH --mount DIR [--device N] [--letter X]
//              [--create-mib N] [--format] [--key-file PATH]]
//
// With --image it also mounts that image at start: --create-mib creates a
// missing image of that size, --format formats it (quick) first, and
// --key-file names a file holding the 16-byte SEED volume key, which
// switches encryption on for the drive.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fe_filter.h"
#include "hoststack_service.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: hoststack [--wine-prefix DIR] [--runtime-dir DIR] [--port-file PATH]\n"
               "                 [--image PATH --mount DIR [--device N] [--letter X]\n"
               "                  [--create-mib N] [--format] [--key-file PATH] [--read-only]]\n");
}

void Wipe(void* p, size_t n) {
  volatile auto* bytes = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *bytes++ = 0;
}

// Reads exactly 16 bytes of key; false otherwise.
bool ReadKey(const std::string& path, unsigned char key[16]) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char buffer[17];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  const bool ok = n == 16;
  if (ok) std::memcpy(key, buffer, 16);
  Wipe(buffer, sizeof buffer);
  return ok;
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return path;
  std::string result = std::string(cwd) + "/" + path;
  std::free(cwd);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cw::hoststack;
  ServiceOptions options;
  std::string image, mountPoint, keyFile;
  int device = 0;
  char letter = 'X';
  unsigned long long createMib = 0;
  bool format = false;
  bool readOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "hoststack: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--image") image = value("--image");
    else if (arg == "--mount") mountPoint = value("--mount");
    else if (arg == "--key-file") keyFile = value("--key-file");
    else if (arg == "--device") device = std::atoi(value("--device").c_str());
    else if (arg == "--letter") letter = static_cast<char>(std::toupper(static_cast<unsigned char>(value("--letter")[0])));
    else if (arg == "--create-mib") createMib = std::strtoull(value("--create-mib").c_str(), nullptr, 10);
    else if (arg == "--format") format = true;
    else if (arg == "--read-only") readOnly = true;
    else if (arg == "--wine-prefix") options.winePrefix = Absolute(value("--wine-prefix"));
    else if (arg == "--runtime-dir") options.runtimeDir = Absolute(value("--runtime-dir"));
    else if (arg == "--port-file") options.portFile = Absolute(value("--port-file"));
    else {
      Usage();
      return 2;
    }
  }
  if ((!image.empty() && mountPoint.empty()) || (readOnly && format) || device < 0 || device >= kDiskDevices ||
      letter < 'A' || letter > 'Z') {
    Usage();
    return 2;
  }
  if (options.runtimeDir.empty()) {
    options.runtimeDir = !options.winePrefix.empty() ? options.winePrefix + "/hoststack-mounts"
                                                     : "/tmp/cordwain-hoststack-" + std::to_string(getuid());
  }

  // Signals are taken by this thread alone (sigwait); every thread started
  // from here on inherits the block.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  HostStackService service(options);
  NTSTATUS status = service.Start();
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "hoststack: could not start (status 0x%08X)\n", static_cast<unsigned>(status));
    return 1;
  }
  int result = 0;
  if (!image.empty()) {
    std::lock_guard<std::mutex> guard(service.Lock());
    StorageStack& stack = service.Stack();
    const std::string hostImage = Absolute(image);
    if (format) {
      // Bound, formatted and then mounted as a fresh volume.
      status = stack.OpenImage(device, hostImage, createMib * 1024 * 1024);
      if (NT_SUCCESS(status)) status = stack.Format(device, true, nullptr);
      stack.CloseImage(device);
    }
    if (NT_SUCCESS(status)) {
      status = service.MountImage(device, letter, createMib * 1024 * 1024, readOnly, hostImage, mountPoint);
    }
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "hoststack: %s could not be mounted (status 0x%08X)\n", image.c_str(),
                   static_cast<unsigned>(status));
      result = 1;
    } else if (!keyFile.empty()) {
      FilterAttachRecord record{};
      record.driveIndex = static_cast<unsigned>(letter - 'A');
      record.keyPresent = 1;
      unsigned attached = 0;
      if (ReadKey(keyFile, record.key)) {
        stack.FilterControl(IOCTL_FILTER_ENABLE, nullptr, 0, nullptr, 0, nullptr);
        stack.FilterControl(IOCTL_FILTER_ATTACH_DRIVE, &record, sizeof record, nullptr, 0, nullptr);
        stack.FilterControl(IOCTL_FILTER_IS_ATTACHED, &record.driveIndex, 4, &attached, 4, nullptr);
      } else {
        std::fprintf(stderr, "hoststack: %s does not hold a 16-byte key\n", keyFile.c_str());
      }
      Wipe(&record, sizeof record);
      if (attached != 1) {
        // An image whose volume is not recognised (unformatted, or a boot
        // sector the file system refuses) leaves a raw drive, which no
        // filter is attached to: that is the cause worth telling.
        if (!stack.Mounted(device)) {
          std::fprintf(stderr, "hoststack: %s holds no volume that can be mounted (unformatted or damaged)\n",
                       image.c_str());
        } else {
          std::fprintf(stderr, "hoststack: the encryption filter is not on %c:\n", letter);
        }
        result = 1;
      }
    }
  }
  if (result == 0) {
    int signal = 0;
    sigwait(&stopSignals, &signal);
  }
  service.Stop();
  return result;
}
