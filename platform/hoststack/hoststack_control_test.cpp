// Tests of the hoststack's control channel, driven through the client
// library as the Windows-side programs use it: mounting an image as a
// drive of a Wine prefix, formatting with progress and cancel, the
// filter's control codes, the volume requests on "\\.\X:" and letter
// queries; and what a stop leaves behind (nothing). The processes behind
// the connections are checked on a service running in the test itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "control_client.h"
#include "fd_disk.h"
#include "hoststack_service.h"
#include "nk_host.h"
#include "test_support.h"

namespace cw::hoststack {
namespace {

constexpr int32_t kSuccess = 0;
constexpr int32_t kNoSuchDevice = static_cast<int32_t>(0xC000000Eu);
constexpr int32_t kAccessDenied = static_cast<int32_t>(0xC0000022u);
constexpr int32_t kCancelled = static_cast<int32_t>(0xC0000120u);
constexpr int32_t kNotFound = static_cast<int32_t>(0xC0000034u);

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::string data(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// A connection speaking the protocol frame by frame, for requests the
// client library never sends.
class RawConnection {
 public:
  explicit RawConnection(const std::string& portFile) {
    const int port = std::stoi(ReadFile(portFile));
    s_ = socket(AF_INET, SOCK_STREAM, 0);
    // A hoststack that never answers fails the test instead of hanging it.
    const timeval patience{10, 0};
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(s_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { close(s_); }
  bool Connected() const { return connected_; }
  // Sends one request; the reply's status, or -1 when no reply came.
  int32_t Request(const std::vector<uint8_t>& payload) { return Send(payload) ? Receive() : -1; }
  bool Send(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(4 + payload.size());
    control::Put32(frame.data(), static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    return send(s_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  // The next reply's status, or -1 when the connection ended instead.
  int32_t Receive() {
    uint8_t header[12];
    if (recv(s_, header, sizeof header, MSG_WAITALL) != sizeof header) return -1;
    std::vector<uint8_t> rest(control::Get32(header) - 8);
    if (!rest.empty() && recv(s_, rest.data(), rest.size(), MSG_WAITALL) != static_cast<ssize_t>(rest.size())) {
      return -1;
    }
    return static_cast<int32_t>(control::Get32(header + 4));
  }
  // Whether the hoststack has closed the connection (a reset when it left
  // a request of ours unread).
  bool ClosedByPeer() {
    uint8_t byte = 0;
    const ssize_t n = recv(s_, &byte, 1, MSG_WAITALL);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int s_ = -1;
  bool connected_ = false;
};

// A request of little-endian words, with `tail` bytes after them.
std::vector<uint8_t> Words(const std::vector<uint32_t>& words, const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> payload(4 * words.size());
  for (size_t i = 0; i < words.size(); ++i) control::Put32(payload.data() + 4 * i, words[i]);
  payload.insert(payload.end(), tail.begin(), tail.end());
  return payload;
}

// The secret of a port file (its second line, hexadecimal).
std::vector<uint8_t> SecretOf(const std::string& portFile) {
  const std::string text = ReadFile(portFile);
  const size_t line = text.find('\n');
  std::vector<uint8_t> secret;
  for (size_t i = line + 1; line != std::string::npos && i + 1 < text.size() && text[i] != '\n'; i += 2) {
    secret.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return secret;
}

class HostStackChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
    prefix = scratch.File("prefix");
    for (const std::string& d : {prefix, prefix + "/dosdevices", prefix + "/drive_c"}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    }
    ASSERT_EQ(symlink("../drive_c", (prefix + "/dosdevices/c:").c_str()), 0);
    portFile = prefix + "/drive_c/hoststack.port";
    StartProgram();
  }
  void StartProgram() {
    std::remove(portFile.c_str());
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string log = scratch.File("hoststack.log");
      FILE* f = std::freopen(log.c_str(), "w", stderr);
      (void)f;
      // No umask narrows what the program asks for its files.
      umask(0);
      execl(HOSTSTACK_PROGRAM, HOSTSTACK_PROGRAM, "--wine-prefix", prefix.c_str(), "--runtime-dir",
            runtimeDir().c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !client.Connect(portFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(client.Connected()) << "no control channel: " << ReadFile(scratch.File("hoststack.log"));
  }
  std::string runtimeDir() const { return scratch.File("mounts"); }
  void TearDown() override {
    client.Close();
    if (child > 0) StopProgram();
  }
  void StopProgram() {
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    child = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(scratch.File("hoststack.log"));
  }
  std::string Link(char letter) const { return prefix + "/dosdevices/" + static_cast<char>(letter - 'A' + 'a') + ":"; }

  test::ScratchDir scratch;
  std::string prefix, portFile;
  pid_t child = -1;
  ControlClient client;
};

TEST_F(HostStackChannel, MountFormatUseAndCloseADriveOfThePrefix) {
  EXPECT_EQ(client.Hello().information, control::kProtocolVersion);

  // A new image: the drive exists before it holds a volume.
  ControlReply r = client.MountImage(0, 'X', 40ull << 20, false, "C:\\vx.img");
  ASSERT_EQ(r.status, kSuccess);
  EXPECT_TRUE(Exists(prefix + "/drive_c/vx.img"));
  EXPECT_FALSE(Exists(Link('X'))) << "a drive without a volume has no link yet";
  r = client.QueryLetter('x');
  ASSERT_EQ(r.status, kSuccess);
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "\\Device\\FdCordwain\\FdCordwain0");
  EXPECT_EQ(client.LogicalDrives().information, 1u << ('X' - 'A'));

  std::vector<uint32_t> seen;
  r = client.Format('X', true, [&](uint32_t percent) {
    seen.push_back(percent);
    return true;
  });
  ASSERT_EQ(r.status, kSuccess);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100u);
  ASSERT_TRUE(Exists(Link('X')));

  // The volume as the platform's volume query shows it: the boot sector's
  // serial, FAT32, and the label once set (kept in the image).
  r = client.QueryVolume('X');
  ASSERT_EQ(r.status, kSuccess);
  ASSERT_GE(r.data.size(), 16u);
  const std::string image = ReadFile(prefix + "/drive_c/vx.img");
  ASSERT_GT(image.size(), 71u);
  EXPECT_EQ(control::Get32(r.data.data()), control::Get32(reinterpret_cast<const uint8_t*>(image.data()) + 67));
  EXPECT_EQ(control::Get32(r.data.data() + 4), 255u);
  EXPECT_EQ(std::string(r.data.begin() + 16, r.data.end()), "FAT32") << "no label on a fresh volume";
  ASSERT_EQ(client.SetLabel('X', "CWDISK").status, kSuccess);
  r = client.QueryVolume('X');
  ASSERT_EQ(r.status, kSuccess);
  EXPECT_EQ(std::string(r.data.begin() + 16, r.data.end()), "FAT32CWDISK");

  // Wine reads a drive's label and serial from two files in its root when
  // the drive is defined: the drive shows them, from the volume, unlisted.
  char serialText[16];
  std::snprintf(serialText, sizeof serialText, "%08X\n",
                control::Get32(reinterpret_cast<const uint8_t*>(image.data()) + 67));
  EXPECT_EQ(ReadFile(Link('X') + "/.windows-label"), "CWDISK\n");
  EXPECT_EQ(ReadFile(Link('X') + "/.windows-serial"), serialText);
  for (const auto& e : std::filesystem::directory_iterator(Link('X'))) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "listed: " << e.path();
  }
  EXPECT_EQ(open((Link('X') + "/.windows-label").c_str(), O_WRONLY), -1) << "the label file took a write";
  // The letter now names where its drive link leads and, where loop
  // devices can be bound, the block device through which Wine's mount
  // manager reads the volume's boot sector: FAT32, its serial, its label,
  // a new label as soon as it is set.
  r = client.QueryLetter('X');
  const std::string named(r.data.begin(), r.data.end());
  const std::string shown = std::string("\\Device\\FdCordwain\\FdCordwain0") + '\0' + runtimeDir() + "/X";
  ASSERT_EQ(named.substr(0, shown.size()), shown);
  const std::string bootDevice = named.size() > shown.size() + 1 ? named.substr(shown.size() + 1) : "";
  EXPECT_EQ(access("/dev/loop-control", R_OK | W_OK) == 0, !bootDevice.empty()) << "boot device: " << bootDevice;
  const auto bootSector = [&] {
    std::string sector(512, '\0');
    const int fd = open(bootDevice.c_str(), O_RDONLY);
    const ssize_t n = fd < 0 ? -1 : pread(fd, sector.data(), sector.size(), 0);
    if (fd >= 0) close(fd);
    sector.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return sector;
  };
  if (!bootDevice.empty()) {
    std::string sector = bootSector();
    ASSERT_EQ(sector.size(), 512u);
    EXPECT_EQ(sector.substr(82, 8), "FAT32   ");
    EXPECT_EQ(sector.substr(67, 4), image.substr(67, 4));
    EXPECT_EQ(sector.substr(71, 11), "CWDISK     ");
    ASSERT_EQ(client.SetLabel('X', "RENAMED").status, kSuccess);
    EXPECT_EQ(bootSector().substr(71, 11), "RENAMED    ");
    // Wine leaves its device link when the drive's definition goes.
    ASSERT_EQ(symlink(bootDevice.c_str(), (Link('X') + ":").c_str()), 0);
  }

  // The filter's control codes reach its control device.
  std::vector<uint8_t> record(271, 0);
  record[0] = 'X' - 'A';
  record[12] = 1;
  for (int i = 0; i < 16; ++i) record[16 + i] = static_cast<uint8_t>(i * 7 + 1);
  EXPECT_EQ(client.FilterControl(0x8708000C, nullptr, 0, 0).status, kSuccess);
  EXPECT_EQ(client.FilterControl(0x870800C4, record.data(), 271, 0).status, kSuccess);
  const uint32_t index = 'X' - 'A';
  r = client.FilterControl(0x870800D0, &index, 4, 4);
  ASSERT_EQ(r.status, kSuccess);
  ASSERT_EQ(r.data.size(), 4u);
  EXPECT_EQ(r.data[0], 1) << "filter not attached to X:";

  // A program of the prefix writes through the drive's link.
  { std::ofstream(Link('X') + "/Notes.txt") << "through the drive letter"; }
  EXPECT_EQ(ReadFile(Link('X') + "/NOTES.TXT"), "through the drive letter");

  // Lock is refused while a file is open on the drive.
  {
    std::ifstream held(Link('X') + "/Notes.txt");
    EXPECT_EQ(client.VolumeControl('X', control::kFsctlLockVolume, nullptr, 0, 0).status, kAccessDenied);
  }
  // The last handle's release reaches the file system shortly after close.
  int32_t locked = kAccessDenied;
  for (int i = 0; i < 100 && locked == kAccessDenied; ++i) {
    locked = client.VolumeControl('X', control::kFsctlLockVolume, nullptr, 0, 0).status;
    if (locked == kAccessDenied) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(locked, kSuccess);
  const uint8_t watch[8] = {0, 'X' - 'A', 0, 0, 0x44, 0, 0, 0};
  EXPECT_EQ(client.VolumeControl('X', 0x8000E014, watch, 8, 0).status, kSuccess);
  // Close image, then dismount and remove the letter, as at unmount.
  EXPECT_EQ(client.VolumeControl('X', 0x8000E004, nullptr, 0, 0).status, kSuccess);
  EXPECT_FALSE(Exists(Link('X'))) << "link left after the image was closed";
  // Nothing of the drive is left to write to: a program that kept the
  // mount's path would otherwise put its files, in plain, on the host's
  // disk beneath it.
  const std::string keptPath = runtimeDir() + "/X/kept-path.txt";
  const int stray = open(keptPath.c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_LT(stray, 0) << "a file was made where the drive was mounted";
  if (stray >= 0) close(stray);
  EXPECT_EQ(client.VolumeControl('X', control::kFsctlDismountVolume, nullptr, 0, 0).status, kSuccess);
  EXPECT_EQ(client.RemoveLetter('X').status, kSuccess);
  EXPECT_EQ(client.QueryLetter('X').status, kNotFound);
  EXPECT_EQ(client.LogicalDrives().information, 0u);
  EXPECT_FALSE(Exists(Link('X') + ":")) << "Wine's device link left behind";
  EXPECT_FALSE(Exists(runtimeDir() + "/X.boot")) << "boot sector file left behind";
  if (!bootDevice.empty()) {
    EXPECT_TRUE(bootSector().empty()) << "the loop device still holds the boot sector";
  }

  std::string report;
  EXPECT_EQ(test::FsckImage(prefix + "/drive_c/vx.img", &report), 0) << report;
  std::string data;
  ASSERT_EQ(test::McopyOut(prefix + "/drive_c/vx.img", "/Notes.txt", &data), 0);
  EXPECT_EQ(data.size(), 24u);
  EXPECT_NE(data, "through the drive letter") << "written after the filter attached: enciphered at rest";

  StopProgram();
  EXPECT_FALSE(Exists(portFile)) << "port file left behind";
}

// A work folder may be named in any language: the mount tool sends the
// image's host path (UTF-8, from Wine) or its Windows path, and the disk
// driver must open exactly that file, create it there when it is new and
// find it again at the next mount.
TEST_F(HostStackChannel, ImagesInFoldersNamedBeyondAsciiAreCreatedFormattedAndReopened) {
  struct Case {
    const char* what;
    std::string folder;  // below drive_c, as the host names it
    std::string file;
    std::string path;    // as the mount tool sends it
  };
  const Case cases[] = {
      {"a user folder with an accent, by its host path", "Users/José/Cordwain", "vx.img",
       prefix + "/drive_c/Users/José/Cordwain/vx.img"},
      {"an umlaut, by its Windows path", "Dokumente/Übung", "vx.img", "C:\\Dokumente\\Übung\\vx.img"},
      {"an accented image name", "Übung", "Tresor-äöü.img", "C:\\Übung\\Tresor-äöü.img"},
      {"Greek, beyond Latin-1", "Φάκελος", "vx.img", "C:\\Φάκελος\\vx.img"},
      {"CJK, by its host path", "文件夹", "映像.img", prefix + "/drive_c/文件夹/映像.img"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = prefix + "/drive_c/" + c.folder;
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    ControlReply r = client.MountImage(0, 'X', 40ull << 20, false, c.path);
    ASSERT_EQ(r.status, kSuccess) << std::hex << r.status;
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(folder)) entries.push_back(e.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{c.file}) << "the image was not made where it was asked for";
    ASSERT_EQ(client.Format('X', true, nullptr).status, kSuccess);
    { std::ofstream(Link('X') + "/Notes.txt") << c.what; }
    ASSERT_EQ(client.VolumeControl('X', 0x8000E004, nullptr, 0, 0).status, kSuccess);
    ASSERT_EQ(client.RemoveLetter('X').status, kSuccess);

    r = client.MountImage(0, 'X', 0, false, c.path);
    ASSERT_EQ(r.status, kSuccess) << std::hex << r.status;
    EXPECT_EQ(ReadFile(Link('X') + "/Notes.txt"), c.what);
    ASSERT_EQ(client.VolumeControl('X', 0x8000E004, nullptr, 0, 0).status, kSuccess);
    ASSERT_EQ(client.RemoveLetter('X').status, kSuccess);
    std::string report;
    EXPECT_EQ(test::FsckImage(folder + "/" + c.file, &report), 0) << report;
  }

  // A host folder whose name is no UTF-8 (a Latin-1 byte) has no Windows
  // name: the mount is refused, nothing is created and no letter is left.
  constexpr int32_t kIllegalCharacter = static_cast<int32_t>(0xC0000161u);
  const std::string latin1 = prefix + "/drive_c/Jos\xE9";
  ASSERT_EQ(mkdir(latin1.c_str(), 0755), 0);
  EXPECT_EQ(client.MountImage(0, 'X', 40ull << 20, false, latin1 + "/vx.img").status, kIllegalCharacter);
  EXPECT_TRUE(std::filesystem::is_empty(latin1));
  EXPECT_EQ(client.QueryLetter('X').status, kNotFound);
  EXPECT_EQ(client.LogicalDrives().information, 0u);
}

TEST_F(HostStackChannel, RequestsForLettersOrDevicesItDoesNotHoldAreRefused) {
  EXPECT_EQ(client.VolumeControl('Q', control::kFsctlLockVolume, nullptr, 0, 0).status, kNoSuchDevice);
  EXPECT_EQ(client.VolumeControl('Q', 0x8000E004, nullptr, 0, 0).status, kNoSuchDevice);
  EXPECT_EQ(client.RemoveLetter('Q').status, kNotFound);
  EXPECT_EQ(client.QueryVolume('Q').status, kNoSuchDevice);
  EXPECT_EQ(client.SetLabel('Q', "LABEL").status, kNoSuchDevice);
  EXPECT_NE(client.MountImage(7, 'Y', 40ull << 20, false, "C:\\a.img").status, kSuccess);
  EXPECT_NE(client.MountImage(0, '1', 40ull << 20, false, "C:\\a.img").status, kSuccess);
  // The prefix's own C: link is never taken over.
  EXPECT_NE(client.MountImage(1, 'C', 40ull << 20, false, "C:\\c.img").status, kSuccess);
  EXPECT_EQ(client.QueryLetter('C').status, kNotFound);
  char target[256] = {};
  ASSERT_GT(readlink(Link('C').c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../drive_c");
}

// Only the prefix owner's programs can read the port file, and every
// connection must show its secret before anything is done: a client of
// another user, without the secret or with a wrong one, is refused and cut
// off before its first command and changes nothing.
TEST_F(HostStackChannel, OnlyAClientShowingThePortFilesSecretIsServed) {
  struct stat st;
  ASSERT_EQ(stat(portFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the port file is open to other users (the program ran with umask 0)";
  const std::vector<uint8_t> secret = SecretOf(portFile);
  ASSERT_EQ(secret.size(), control::kSecretSize) << ReadFile(portFile);

  // A drive with the filter attached with a key, and a file on it.
  ASSERT_EQ(client.MountImage(0, 'X', 40ull << 20, false, "C:\\vx.img").status, kSuccess);
  ASSERT_EQ(client.Format('X', true, nullptr).status, kSuccess);
  std::vector<uint8_t> record(271, 0);
  record[0] = 'X' - 'A';
  record[12] = 1;
  record[16] = 0x5A;
  ASSERT_EQ(client.FilterControl(0x8708000C, nullptr, 0, 0).status, kSuccess);
  ASSERT_EQ(client.FilterControl(0x870800C4, record.data(), 271, 0).status, kSuccess);
  { std::ofstream(Link('X') + "/Kept.txt") << "kept"; }

  std::vector<uint8_t> wrong = secret;
  wrong.back() ^= 1;
  const std::vector<uint8_t> shortSecret(secret.begin(), secret.end() - 1);
  struct Preamble {
    const char* what;
    std::vector<uint8_t> hello;  // empty: the command comes first
  };
  const Preamble preambles[] = {
      {"no hello", {}},
      {"hello without a secret", Words({control::kHello, 0x1F4})},
      {"hello with a wrong secret", Words({control::kHello, 0x1F4}, wrong)},
      {"hello with a secret one byte short", Words({control::kHello, 0x1F4}, shortSecret)},
  };
  const std::string evil = "C:\\evil.img";
  struct Command {
    const char* what;
    std::vector<uint8_t> request;
  };
  const Command commands[] = {
      {"mount", Words({control::kMountImage, 1, 'Q', 40u << 20, 0, 0, static_cast<uint32_t>(evil.size())},
                      std::vector<uint8_t>(evil.begin(), evil.end()))},
      {"detach the filter", Words({control::kFilterControl, 0x870800CC, 0, 4, 'X' - 'A'})},
      {"encryption off", Words({control::kFilterControl, 0x87080010, 0, 0})},
      {"remove the letter", Words({control::kRemoveLetter, 'X'})},
      {"format", Words({control::kFormat, 'X', 1})},
  };
  for (const Preamble& p : preambles) {
    for (const Command& c : commands) {
      SCOPED_TRACE(std::string(p.what) + ", then " + c.what);
      RawConnection raw(portFile);
      ASSERT_TRUE(raw.Connected());
      // Both frames go at once: the command must not be carried out after
      // the refused hello either.
      if (!p.hello.empty()) {
        ASSERT_TRUE(raw.Send(p.hello));
      }
      ASSERT_TRUE(raw.Send(c.request));
      EXPECT_EQ(raw.Receive(), kAccessDenied);
      EXPECT_TRUE(raw.ClosedByPeer()) << "the connection stayed open after the refusal";
    }
  }

  EXPECT_FALSE(Exists(prefix + "/drive_c/evil.img"));
  EXPECT_EQ(client.LogicalDrives().information, 1u << ('X' - 'A'));
  const uint32_t index = 'X' - 'A';
  ControlReply r = client.FilterControl(0x870800D0, &index, 4, 4);
  ASSERT_EQ(r.data.size(), 4u);
  EXPECT_EQ(r.data[0], 1) << "the filter was detached";
  r = client.FilterControl(0x87080008, nullptr, 0, 4);
  ASSERT_EQ(r.data.size(), 4u);
  EXPECT_EQ(r.data[0], 1) << "encryption was switched off";
  EXPECT_EQ(ReadFile(Link('X') + "/Kept.txt"), "kept") << "the drive was formatted or removed";

  // The right secret is served on a raw connection just the same.
  RawConnection raw(portFile);
  EXPECT_EQ(raw.Request(Words({control::kHello, 0x1F4}, secret)), kSuccess);
  EXPECT_EQ(raw.Request(Words({control::kLogicalDrives})), kSuccess);
}

// A mount request names a file a program of the prefix could open itself
// through one of the prefix's drives, or nothing is opened or created.
TEST_F(HostStackChannel, ImagesOutsideThePrefixsDrivesAreRefused) {
  const std::string outside = scratch.File("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  { std::ofstream(outside + "/existing.img") << "not to be touched"; }
  ASSERT_EQ(symlink(outside.c_str(), (prefix + "/drive_c/out").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/existing.img").c_str(), (prefix + "/drive_c/linked.img").c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"a host path off every drive", outside + "/new.img"},
      {"a Windows path climbing above its drive", "C:\\..\\..\\outside\\new.img"},
      {"a folder link leading off the drives", "C:\\out\\new.img"},
      {"a file link leading off the drives", "C:\\linked.img"},
      {"a host path through a link leading off the drives", prefix + "/drive_c/out/new.img"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(client.MountImage(0, 'X', 40ull << 20, false, c.path).status, kAccessDenied);
    EXPECT_EQ(client.LogicalDrives().information, 0u);
  }
  EXPECT_FALSE(Exists(outside + "/new.img"));
  EXPECT_EQ(ReadFile(outside + "/existing.img"), "not to be touched");

  // On the drive itself the same request goes through.
  ASSERT_EQ(client.MountImage(0, 'X', 40ull << 20, false, "C:\\inside.img").status, kSuccess);
  EXPECT_TRUE(Exists(prefix + "/drive_c/inside.img"));
}

// A held drive (the mount tool's) is mounted where the filter can attach
// to it, but no program of the prefix can reach it until the filter holds
// its key with encryption on: the first thing written to it is enciphered.
TEST_F(HostStackChannel, AHeldDriveIsShownOnlyOnceTheFilterHoldsItsKey) {
  const auto shown = [&](char letter) {
    const std::string point = runtimeDir() + "/" + letter;
    std::ifstream mounts("/proc/mounts");
    std::string device, mounted, rest;
    bool fuse = false;
    while (mounts >> device >> mounted && std::getline(mounts, rest)) fuse = fuse || mounted == point;
    EXPECT_EQ(fuse, Exists(Link(letter))) << "FUSE mount and drive link disagree";
    return fuse || Exists(Link(letter));
  };
  const auto attach = [&](char letter, bool withKey) {
    std::vector<uint8_t> record(271, 0);
    record[0] = static_cast<uint8_t>(letter - 'A');
    record[12] = withKey ? 1 : 0;
    for (int i = 0; i < 7; ++i) record[16 + i] = static_cast<uint8_t>("qz7mlt4"[i]);
    return client.FilterControl(0x870800C4, record.data(), 271, 0).status;
  };
  enum Step { kEnable, kAttachWithoutKey, kAttachWithKey };
  struct Case {
    const char* what;
    std::vector<std::pair<Step, bool>> steps;  // each with whether the drive is shown after it
  };
  const Case cases[] = {
      {"attach with the key, then encryption on", {{kAttachWithKey, false}, {kEnable, true}}},
      {"encryption on, attach without a key, then with it",
       {{kEnable, false}, {kAttachWithoutKey, false}, {kAttachWithKey, true}}},
  };
  const std::string plain(4096, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(client.MountImage(0, 'X', 40ull << 20, false, "C:\\held.img", true).status, kSuccess);
    ASSERT_EQ(client.Format('X', true, nullptr).status, kSuccess);
    EXPECT_FALSE(shown('X')) << "a held drive was shown before the filter held its key";
    EXPECT_EQ(client.QueryVolume('X').status, kSuccess) << "the held volume is not mounted";
    for (const auto& [step, expected] : c.steps) {
      const int32_t status = step == kEnable ? client.FilterControl(0x8708000C, nullptr, 0, 0).status
                                             : attach('X', step == kAttachWithKey);
      ASSERT_EQ(status, kSuccess);
      EXPECT_EQ(shown('X'), expected) << "after step " << step;
    }
    { std::ofstream(Link('X') + "/First.txt") << plain; }
    EXPECT_EQ(ReadFile(Link('X') + "/First.txt"), plain);
    ASSERT_EQ(client.VolumeControl('X', 0x8000E004, nullptr, 0, 0).status, kSuccess);
    ASSERT_EQ(client.RemoveLetter('X').status, kSuccess);
    const uint32_t index = 'X' - 'A';
    client.FilterControl(0x870800CC, &index, 4, 0);
    client.FilterControl(0x87080010, nullptr, 0, 0);
    std::string data;
    ASSERT_EQ(test::McopyOut(prefix + "/drive_c/held.img", "/First.txt", &data), 0);
    EXPECT_EQ(data.size(), plain.size());
    EXPECT_EQ(data.find("pppppppppppppppp"), std::string::npos) << "the first write lies plain in the image";
    std::remove((prefix + "/drive_c/held.img").c_str());
  }

  // A format mounts a new volume, which the old filter does not serve: the
  // drive is held again until the key is handed over anew.
  ASSERT_EQ(client.MountImage(1, 'V', 40ull << 20, false, "C:\\again.img", true).status, kSuccess);
  ASSERT_EQ(client.Format('V', true, nullptr).status, kSuccess);
  ASSERT_EQ(client.FilterControl(0x8708000C, nullptr, 0, 0).status, kSuccess);
  ASSERT_EQ(attach('V', true), kSuccess);
  EXPECT_TRUE(shown('V'));
  ASSERT_EQ(client.Format('V', true, nullptr).status, kSuccess);
  EXPECT_FALSE(shown('V')) << "the formatted drive was shown without a filter on its new volume";
  ASSERT_EQ(attach('V', true), kSuccess);
  EXPECT_TRUE(shown('V'));

  // Released by its owner, a held drive is shown without any filter.
  ASSERT_EQ(client.MountImage(2, 'W', 40ull << 20, false, "C:\\free.img", true).status, kSuccess);
  EXPECT_EQ(client.ReleaseVolume('W').status, kSuccess);
  EXPECT_FALSE(shown('W')) << "a drive without a volume has nothing to show";
  ASSERT_EQ(client.Format('W', true, nullptr).status, kSuccess);
  EXPECT_TRUE(shown('W'));
  { std::ofstream(Link('W') + "/Free.txt") << "free"; }
  EXPECT_EQ(ReadFile(Link('W') + "/Free.txt"), "free");
  EXPECT_EQ(client.ReleaseVolume('Q').status, kNoSuchDevice);
}

TEST_F(HostStackChannel, CancelledFormatLeavesNoVolumeAndAKilledClientLeavesTheDriveUsable) {
  ASSERT_EQ(client.MountImage(2, 'V', 40ull << 20, false, "C:\\v.img").status, kSuccess);
  ControlReply r = client.Format('V', false, [](uint32_t percent) { return percent < 10; });
  EXPECT_EQ(r.status, kCancelled);
  EXPECT_FALSE(Exists(Link('V')));

  // A client that disappears in the middle of a format stops it; the
  // hoststack keeps serving the others.
  {
    ControlClient quitter;
    ASSERT_TRUE(quitter.Connect(portFile));
    bool first = true;
    quitter.Format('V', false, [&](uint32_t) {
      if (first) quitter.Close();
      first = false;
      return true;
    });
  }
  r = client.Format('V', true, nullptr);
  ASSERT_EQ(r.status, kSuccess) << std::hex << r.status;
  ASSERT_TRUE(Exists(Link('V')));
  { std::ofstream(Link('V') + "/after.txt") << "ok"; }
  EXPECT_EQ(ReadFile(Link('V') + "/after.txt"), "ok");
}

TEST_F(HostStackChannel, AfterAKilledHoststackTheNextOneClearsItsMountsAndLinks) {
  ASSERT_EQ(client.MountImage(0, 'K', 40ull << 20, false, "C:\\k.img").status, kSuccess);
  ASSERT_EQ(client.Format('K', true, nullptr).status, kSuccess);
  ASSERT_TRUE(Exists(Link('K')));
  EXPECT_EQ(access("/dev/loop-control", R_OK | W_OK) == 0, Exists(runtimeDir() + "/K.boot"));
  client.Close();
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  child = -1;

  StartProgram();
  EXPECT_FALSE(Exists(Link('K'))) << "the dead hoststack's link is still there";
  EXPECT_FALSE(Exists(runtimeDir() + "/K.boot")) << "the dead hoststack's boot sector file is still there";
  ASSERT_EQ(client.MountImage(0, 'K', 0, false, "C:\\k.img").status, kSuccess);
  { std::ofstream(Link('K') + "/again.txt") << "usable"; }
  EXPECT_EQ(ReadFile(Link('K') + "/again.txt"), "usable");
}

TEST_F(HostStackChannel, AReadOnlyImageIsServedForReadingAndStaysAsItWas) {
  constexpr int32_t kWriteProtected = static_cast<int32_t>(0xC00000A2u);
  const std::string image = prefix + "/drive_c/ro.img";
  EXPECT_NE(client.MountImage(0, 'R', 0, true, "C:\\ro.img").status, kSuccess) << "a missing image was made";
  EXPECT_FALSE(Exists(image));

  ASSERT_EQ(client.MountImage(0, 'R', 40ull << 20, false, "C:\\ro.img").status, kSuccess);
  ASSERT_EQ(client.Format('R', true, nullptr).status, kSuccess);
  { std::ofstream(Link('R') + "/Kept.txt") << "kept as it is"; }
  ASSERT_EQ(client.VolumeControl('R', 0x8000E004, nullptr, 0, 0).status, kSuccess);
  ASSERT_EQ(client.RemoveLetter('R').status, kSuccess);
  const std::string before = ReadFile(image);

  ASSERT_EQ(client.MountImage(1, 'S', 0, true, "C:\\ro.img").status, kSuccess);
  ASSERT_TRUE(Exists(Link('S')));
  EXPECT_EQ(ReadFile(Link('S') + "/KEPT.TXT"), "kept as it is");
  struct Case {
    const char* what;
    std::string path;
    int flags;
  };
  const Case cases[] = {
      {"new file", Link('S') + "/New.txt", O_WRONLY | O_CREAT},
      {"existing file for writing", Link('S') + "/Kept.txt", O_WRONLY},
      {"truncation", Link('S') + "/Kept.txt", O_RDONLY | O_TRUNC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = open(c.path.c_str(), c.flags, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EROFS);
    if (fd >= 0) close(fd);
  }
  EXPECT_NE(mkdir((Link('S') + "/Folder").c_str(), 0755), 0);
  EXPECT_NE(unlink((Link('S') + "/Kept.txt").c_str()), 0);
  EXPECT_EQ(client.Format('S', true, nullptr).status, kWriteProtected);
  EXPECT_EQ(ReadFile(Link('S') + "/Kept.txt"), "kept as it is") << "the refused format took the volume";

  EXPECT_EQ(client.VolumeControl('S', 0x8000E004, nullptr, 0, 0).status, kSuccess);
  EXPECT_EQ(client.RemoveLetter('S').status, kSuccess);
  EXPECT_TRUE(ReadFile(image) == before) << "the read-only image changed";
}

// A USB disk: the storage property query answers a removable device on
// bus 7 for it and leaves the other drives to their disk device; pulling
// it out takes its drive away at once, and only it.
TEST_F(HostStackChannel, AUsbDiskAnswersTheBusTypeQueryAndIsPulledOutAlone) {
  constexpr int32_t kInvalidDeviceRequest = static_cast<int32_t>(0xC0000010u);
  ASSERT_EQ(client.MountUsbDisk(1, 'U', 40ull << 20, "C:\\usb.img").status, kSuccess);
  ASSERT_EQ(client.Format('U', true, nullptr).status, kSuccess);
  ASSERT_EQ(client.MountImage(0, 'X', 40ull << 20, false, "C:\\vx.img").status, kSuccess);
  ASSERT_EQ(client.Format('X', true, nullptr).status, kSuccess);

  const uint8_t standardQuery[12] = {};  // device property, standard query
  ControlReply r = client.VolumeControl('U', control::kIoctlStorageQueryProperty, standardQuery, 12, 551);
  ASSERT_EQ(r.status, kSuccess);
  ASSERT_GE(r.data.size(), control::kDescriptorFixedSize);
  ASSERT_EQ(r.information, r.data.size());
  EXPECT_EQ(control::Get32(r.data.data() + control::kDescriptorBusTypeOffset), control::kBusTypeUsb);
  EXPECT_EQ(r.data[control::kDescriptorRemovableOffset], 1);
  EXPECT_EQ(control::Get32(r.data.data() + 4), r.data.size()) << "size field";
  const uint32_t serialAt = control::Get32(r.data.data() + control::kDescriptorSerialOffset);
  ASSERT_LT(serialAt, r.data.size());
  const std::string serial(reinterpret_cast<const char*>(r.data.data() + serialAt));
  EXPECT_EQ(serial.size(), 16u) << serial;

  struct Case {
    const char* what;
    char letter;
    std::vector<uint8_t> query;
    uint32_t outputSize;
    bool answersUsb;
  };
  const std::vector<uint8_t> query(standardQuery, standardQuery + 12);
  std::vector<uint8_t> otherProperty = query;
  otherProperty[0] = 1;  // adapter property
  std::vector<uint8_t> existsQuery = query;
  existsQuery[4] = 1;
  const Case cases[] = {
      {"the vault's disk", 'X', query, 551, false},
      {"another property", 'U', otherProperty, 551, false},
      {"an existence query", 'U', existsQuery, 551, false},
      {"a short query", 'U', std::vector<uint8_t>(4, 0), 551, false},
      {"room for the header only", 'U', query, 8, false},
      {"no room for the header", 'U', query, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r = client.VolumeControl(c.letter, control::kIoctlStorageQueryProperty, c.query.data(),
                             static_cast<uint32_t>(c.query.size()), c.outputSize);
    const bool usb = r.status == kSuccess && r.data.size() >= control::kDescriptorBusTypeOffset + 4 &&
                     control::Get32(r.data.data() + control::kDescriptorBusTypeOffset) == control::kBusTypeUsb;
    EXPECT_EQ(usb, c.answersUsb);
  }
  // The header alone still tells how large the descriptor is.
  r = client.VolumeControl('U', control::kIoctlStorageQueryProperty, standardQuery, 12, 8);
  ASSERT_EQ(r.status, kSuccess);
  ASSERT_EQ(r.data.size(), 8u);
  EXPECT_GT(control::Get32(r.data.data() + 4), control::kDescriptorFixedSize);

  // Only the USB disk can be pulled out.
  EXPECT_EQ(client.RemoveDevice('X').status, kInvalidDeviceRequest);
  EXPECT_TRUE(Exists(Link('X')));
  EXPECT_EQ(client.RemoveDevice('Q').status, kNotFound);

  // Pulled out while a file on it is open: the drive goes all the same.
  { std::ofstream(Link('U') + "/Record.bin") << "on the disk"; }
  {
    std::ifstream held(Link('U') + "/Record.bin");
    ASSERT_TRUE(held.good());
    std::string line;
    std::getline(held, line);
    EXPECT_EQ(line, "on the disk");
    ASSERT_EQ(client.RemoveDevice('U').status, kSuccess);
  }
  EXPECT_FALSE(Exists(Link('U')));
  EXPECT_EQ(client.QueryLetter('U').status, kNotFound);
  EXPECT_EQ(client.LogicalDrives().information, 1u << ('X' - 'A'));
  EXPECT_EQ(client.VolumeControl('U', control::kIoctlStorageQueryProperty, standardQuery, 12, 551).status,
            kNoSuchDevice);
  EXPECT_TRUE(Exists(Link('X'))) << "the vault's drive went with the USB disk";

  // What was written back before the pull is on the disk image.
  std::string report;
  EXPECT_EQ(test::FsckImage(prefix + "/drive_c/usb.img", &report), 0) << report;
  std::string data;
  ASSERT_EQ(test::McopyOut(prefix + "/drive_c/usb.img", "/Record.bin", &data), 0);
  EXPECT_EQ(data, "on the disk");

  // The device number is free again for another disk.
  EXPECT_EQ(client.MountUsbDisk(1, 'U', 0, "C:\\usb.img").status, kSuccess);
  EXPECT_TRUE(Exists(Link('U')));
}

// An area's image on the USB disk (the program runs from it): the disk
// driver reads and writes it through the USB disk's own volume in the
// stack, so work on both drives at once goes on, the image's sectors end
// up in the USB disk's backing file, and pulling the USB disk out takes
// the area's drive with it.
TEST_F(HostStackChannel, AnImageOnTheUsbDiskIsServedThroughItsVolumeAndGoesWithIt) {
  ASSERT_EQ(client.MountUsbDisk(1, 'U', 96ull << 20, "C:\\usb.img").status, kSuccess);
  ASSERT_EQ(client.Format('U', true, [](uint32_t) { return true; }).status, kSuccess);
  ASSERT_TRUE(Exists(Link('U')));
  ASSERT_EQ(mkdir((Link('U') + "/Cordwain").c_str(), 0755), 0);

  // Inside another drive of the stack that is not a USB disk, refused.
  ASSERT_EQ(client.MountImage(2, 'Y', 40ull << 20, false, "C:\\y.img").status, kSuccess);
  ASSERT_EQ(client.Format('Y', true, [](uint32_t) { return true; }).status, kSuccess);
  EXPECT_EQ(client.MountImage(0, 'X', 40ull << 20, false, "Y:\\inner.img").status, kAccessDenied);

  ASSERT_EQ(client.MountImage(0, 'X', 40ull << 20, false, "U:\\Cordwain\\vx.img").status, kSuccess);
  ASSERT_EQ(client.Format('X', true, [](uint32_t) { return true; }).status, kSuccess);
  ASSERT_TRUE(Exists(Link('X')));
  struct stat image {};
  ASSERT_EQ(stat((Link('U') + "/Cordwain/vx.img").c_str(), &image), 0);
  EXPECT_EQ(image.st_size, 40ll << 20);

  // Both drives busy at once, each from its own thread; a request of one
  // that waited for the other's would never end.
  const auto fill = [](const std::string& folder, char tag) {
    const std::string block(256 << 10, tag);
    for (int i = 0; i < 24; ++i) {
      std::ofstream(folder + "/F" + std::to_string(i) + ".bin", std::ios::binary) << block;
    }
    bool same = true;
    for (int i = 0; i < 24; ++i) same = same && ReadFile(folder + "/F" + std::to_string(i) + ".bin") == block;
    return same;
  };
  auto onArea = std::async(std::launch::async, fill, Link('X'), 'x');
  auto onDisk = std::async(std::launch::async, fill, Link('U'), 'u');
  ASSERT_EQ(onArea.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the area's drive hangs";
  ASSERT_EQ(onDisk.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the USB drive hangs";
  EXPECT_TRUE(onArea.get());
  EXPECT_TRUE(onDisk.get());
  { std::ofstream(Link('X') + "/Notes.txt") << "in the area on the stick"; }

  // Pulled out: the area's drive goes first, written back, then the disk.
  ASSERT_EQ(client.RemoveDevice('U').status, kSuccess);
  EXPECT_FALSE(Exists(Link('X')));
  EXPECT_FALSE(Exists(Link('U')));
  EXPECT_EQ(client.LogicalDrives().information, 1u << ('Y' - 'A'));
  EXPECT_EQ(client.QueryLetter('X').status, kNotFound);
  // Both devices are free again.
  EXPECT_EQ(client.MountUsbDisk(1, 'U', 0, "C:\\usb.img").status, kSuccess);
  EXPECT_EQ(client.MountImage(0, 'X', 0, false, "U:\\Cordwain\\vx.img").status, kSuccess);
  EXPECT_EQ(ReadFile(Link('X') + "/Notes.txt"), "in the area on the stick");
  StopProgram();

  // The area's sectors are in the USB disk's backing file, and both
  // volumes are sound.
  std::string report;
  ASSERT_EQ(test::FsckImage(prefix + "/drive_c/usb.img", &report), 0) << report;
  std::string area;
  ASSERT_EQ(test::McopyOut(prefix + "/drive_c/usb.img", "/Cordwain/vx.img", &area), 0);
  ASSERT_EQ(area.size(), size_t{40} << 20);
  const std::string extracted = scratch.File("extracted.img");
  { std::ofstream(extracted, std::ios::binary) << area; }
  EXPECT_EQ(test::FsckImage(extracted, &report), 0) << report;
  std::string notes;
  ASSERT_EQ(test::McopyOut(extracted, "/Notes.txt", &notes), 0);
  EXPECT_EQ(notes, "in the area on the stick");
}

// Stand-in processes that ended, as the process callbacks see them.
std::mutex gEndedLock;
std::vector<uint32_t> gEnded;
void NTAPI RecordEnd(HANDLE, HANDLE processId, BOOLEAN create) {
  if (create) return;
  std::lock_guard<std::mutex> guard(gEndedLock);
  gEnded.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(processId)));
}

// The service in this process, with a drive W: on a new image (no volume
// yet: the disk's control codes are all these tests need, no FUSE).
class HostStackProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions options;
    options.runtimeDir = scratch.File("mounts");
    options.portFile = scratch.File("hoststack.port");
    service = std::make_unique<HostStackService>(options);
    ASSERT_EQ(service->Start(), STATUS_SUCCESS);
    std::lock_guard<std::mutex> guard(service->Lock());
    ASSERT_EQ(service->MountImage(0, 'W', 8ull << 20, false, scratch.File("w.img")), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (service != nullptr) service->Stop();
    for (PKEVENT e : kept) ObDereferenceObject(e);
  }
  std::unique_ptr<ControlClient> Connect(uint32_t windowsProcess) {
    auto client = std::make_unique<ControlClient>(windowsProcess);
    EXPECT_TRUE(client->Connect(scratch.File("hoststack.port")));
    return client;
  }
  // Waits until the service has finished with every closed connection.
  void WaitForConnections(size_t count) {
    for (int i = 0; i < 500 && service->ConnectionCount() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(service->ConnectionCount(), count);
  }
  // Registers an event of the stand-in in watch entry `selector` as
  // stand-in process `process`, as the driver would see a Windows program
  // do it; the event is kept readable after the driver lets it go.
  PKEVENT WatchWithEvent(uint32_t process, uint8_t selector) {
    HANDLE handle = nullptr;
    PKEVENT event = nullptr;
    EXPECT_EQ(NkCreateUserEvent(&handle, &event), STATUS_SUCCESS);
    ObReferenceObject(event);
    kept.push_back(event);
    ProcessWatchRecord record{selector, 0, 0, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(handle))};
    {
      std::lock_guard<std::mutex> guard(service->Lock());
      NkSetCurrentProcess(process);
      EXPECT_EQ(service->Stack().DiskControl(0, IOCTL_VDISK_WATCH_PROCESS, &record, sizeof record, nullptr, 0,
                                             nullptr),
                STATUS_SUCCESS);
      NkSetCurrentProcess(NK_DEFAULT_PROCESS_ID);
    }
    ZwClose(handle);
    return event;
  }

  test::ScratchDir scratch;
  std::unique_ptr<HostStackService> service;
  std::vector<PKEVENT> kept;
};

TEST_F(HostStackProcesses, AWatchLastsUntilTheLastConnectionOfTheRegisteringProgramCloses) {
  constexpr uint32_t kProgramP = 0x1F4, kProgramQ = 0x2A8;
  auto p1 = Connect(kProgramP);
  auto p2 = Connect(kProgramP);
  auto q = Connect(kProgramQ);
  const uint32_t p = service->StandInProcessId(kProgramP);
  const uint32_t qid = service->StandInProcessId(kProgramQ);
  ASSERT_NE(p, 0u);
  ASSERT_NE(qid, 0u);
  EXPECT_NE(p, qid);
  for (uint32_t id : {p, qid}) {
    EXPECT_NE(id, NK_DEFAULT_PROCESS_ID);
    EXPECT_NE(id, NK_SYSTEM_PROCESS_ID);
  }

  // Each program registers through the channel, P on its first
  // connection; the event handles they pass are theirs, not the stand-in's.
  const uint8_t watchA[8] = {0, 'W' - 'A', 0, 0, 0x44, 0, 0, 0};
  const uint8_t watchB[8] = {1, 'W' - 'A', 0, 0, 0x48, 0, 0, 0};
  ASSERT_EQ(p1->VolumeControl('W', IOCTL_VDISK_WATCH_PROCESS, watchA, 8, 0).status, 0);
  ASSERT_EQ(q->VolumeControl('W', IOCTL_VDISK_WATCH_PROCESS, watchB, 8, 0).status, 0);
  // Events of the stand-in in both entries show when the driver lets each go.
  PKEVENT a = WatchWithEvent(p, 0);
  PKEVENT b = WatchWithEvent(qid, 1);

  p1.reset();
  WaitForConnections(2);
  EXPECT_EQ(KeReadStateEvent(a), 0) << "P's watch was dropped while P still has a connection";
  EXPECT_EQ(service->StandInProcessId(kProgramP), p);

  q.reset();
  WaitForConnections(1);
  EXPECT_EQ(KeReadStateEvent(b), 1) << "Q's watch outlived Q";
  EXPECT_EQ(KeReadStateEvent(a), 0) << "Q's end reached P's watch";

  p2.reset();
  WaitForConnections(0);
  EXPECT_EQ(KeReadStateEvent(a), 1) << "P's watch outlived P's last connection";
  EXPECT_EQ(service->StandInProcessId(kProgramP), 0u);

  // A later program with the same Windows id is a new process, and entry
  // A, cleared, takes an event again.
  auto again = Connect(kProgramP);
  const uint32_t next = service->StandInProcessId(kProgramP);
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, p);
  PKEVENT c = WatchWithEvent(next, 0);
  again.reset();
  WaitForConnections(0);
  EXPECT_EQ(KeReadStateEvent(c), 1);
}

TEST_F(HostStackProcesses, AConnectionStaysWithTheProgramItBeganWith) {
  using control::kHello;
  constexpr int32_t kInvalid = static_cast<int32_t>(0xC000000Du);
  const std::vector<uint8_t> secret = SecretOf(scratch.File("hoststack.port"));
  ASSERT_EQ(secret.size(), control::kSecretSize);
  struct Case {
    const char* what;
    uint32_t first;  // the program each hello names
    uint32_t second;
    int32_t expected;
  };
  const Case cases[] = {
      {"same program again", 0x1F4, 0x1F4, kSuccess},
      {"hello without a program", 0x1F4, 0, kSuccess},
      {"another program", 0x1F4, 0x2A8, kInvalid},
      {"program 0 names none", 0, 0x1F4, kInvalid},
  };
  {
    std::lock_guard<std::mutex> guard(gEndedLock);
    gEnded.clear();
  }
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(RecordEnd, FALSE), STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      RawConnection raw(scratch.File("hoststack.port"));
      ASSERT_TRUE(raw.Connected());
      EXPECT_EQ(raw.Request(Words({kHello, c.first}, secret)), kSuccess);
      EXPECT_EQ(raw.Request(Words({kHello, c.second}, secret)), c.expected);
    }
    // Whether it named a program or not, the connection was its
    // process's only one: the process ends with it.
    WaitForConnections(0);
    std::lock_guard<std::mutex> guard(gEndedLock);
    ASSERT_EQ(gEnded.size(), 1u);
    EXPECT_GE(gEnded[0], 5000u) << "the ended process is not one given to a client";
    gEnded.clear();
  }
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(RecordEnd, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(service->StandInProcessId(0x1F4), 0u) << "a program outlived its connections";
}

// Syncs that reached the host file named `*w.img`.
std::atomic<int> gImageSyncs{0};
void CountImageSyncs(void* context, const char* path, LONGLONG offset, const void* data, ULONG length) {
  (void)context;
  (void)offset;
  (void)length;
  const std::string name(path);
  if (data == nullptr && name.size() >= 6 && name.compare(name.size() - 6, 6, "/w.img") == 0) ++gImageSyncs;
}

// A program that renames a file and then syncs the folder (fsync on the
// folder's descriptor) finds the rename on the image after a power cut:
// the folder's sync reaches the disk as a flush of the volume.
TEST(HostStackFuse, SyncOfAFolderSyncsTheImage) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
  test::ScratchDir scratch;
  ServiceOptions options;
  options.runtimeDir = scratch.File("mounts");
  options.portFile = scratch.File("hoststack.port");
  HostStackService service(options);
  ASSERT_EQ(service.Start(), STATUS_SUCCESS);
  const std::string mountPoint = scratch.File("w");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  {
    std::lock_guard<std::mutex> guard(service.Lock());
    ASSERT_EQ(service.MountImage(0, 'W', 40ull << 20, false, scratch.File("w.img"), mountPoint), STATUS_SUCCESS);
    ASSERT_EQ(service.Format('W', true, nullptr), STATUS_SUCCESS);
  }
  std::ofstream(mountPoint + "/a.txt") << "renamed, then the folder synced";
  ASSERT_EQ(std::rename((mountPoint + "/a.txt").c_str(), (mountPoint + "/b.txt").c_str()), 0);
  NkSetHostFileObserver(CountImageSyncs, nullptr);
  const int folder = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(fsync(folder), 0);
  close(folder);
  NkSetHostFileObserver(nullptr, nullptr);
  // The close sends the folder's release on its own; a request after it
  // is served after it, so the release is done before the mount goes
  // (otherwise the FUSE library's record of the open folder is left).
  struct stat st;
  EXPECT_EQ(stat(mountPoint.c_str(), &st), 0);
  EXPECT_EQ(gImageSyncs.load(), 1) << "the folder's sync did not reach the image";
  service.Stop();
}

}  // namespace
}  // namespace cw::hoststack
