// Tests of the hoststack program through its FUSE mount: random file
// operations checked against an in-memory model, a clean stop on SIGTERM,
// fsck.fat on the image, every file read back out of the image with mcopy
// and deciphered by the filter's at-rest rule, and a second start that
// finds everything again.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "seed.h"
#include "test_support.h"

namespace cw::hoststack {
namespace {

const uint8_t kKey[16] = {0x47, 0x06, 0x48, 0x08, 0x51, 0xE6, 0x1B, 0xE8,
                          0x5D, 0x74, 0xBF, 0xB3, 0xFD, 0x95, 0x61, 0x85};

bool Mounted(const std::string& mountPoint) {
  // The table writes a space in a mount point as "\040".
  std::string listed;
  for (const char c : mountPoint) listed += c == ' ' ? std::string("\\040") : std::string(1, c);
  std::ifstream mounts("/proc/mounts");
  std::string device, point, rest;
  while (mounts >> device >> point && std::getline(mounts, rest)) {
    if (point == listed) return true;
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HostStackProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
    mountPoint = scratch.File("mnt");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    std::ofstream(scratch.File("key"), std::ios::binary).write(reinterpret_cast<const char*>(kKey), 16);
  }
  void TearDown() override {
    if (child > 0) Stop();
  }

  // A hoststack program on the test's image and key, mounted at `at`, its
  // output in the scratch file `log`; -1 when it could not be started.
  pid_t Launch(const std::string& at, bool create, const std::string& log,
               const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {HOSTSTACK_PROGRAM, "--image", scratch.File("vx.img"), "--mount", at,
                                     "--key-file", scratch.File("key")};
    if (create) {
      for (const char* a : {"--create-mib", "40", "--format"}) args.push_back(a);
    }
    args.insert(args.end(), more.begin(), more.end());
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(scratch.File(log).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
      // A write past a file-size limit set on the program (see
      // LimitImageWrites) fails as a device error instead of ending it.
      signal(SIGXFSZ, SIG_IGN);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  void Start(bool create) {
    child = Launch(mountPoint, create, "hoststack.log");
    ASSERT_GE(child, 0);
    for (int i = 0; i < 200 && !Mounted(mountPoint); ++i) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "hoststack ended early: " << ReadFile(scratch.File("hoststack.log"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(Mounted(mountPoint)) << "no FUSE mount appeared";
  }
  // SIGTERM: the program writes back, dismounts and removes the mount.
  void Stop() {
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    child = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << ReadFile(scratch.File("hoststack.log"));
    EXPECT_FALSE(Mounted(mountPoint)) << "mount left behind";
  }

  // Waits up to `ms` for a program started with Launch to end, with its
  // wait status in `status`; false when it mounted at `at` or was still
  // running, in which case it has been stopped and reaped.
  bool EndsWithoutMounting(pid_t pid, const std::string& at, int ms, int* status) {
    for (int waited = 0; waited < ms && !Mounted(at); waited += 25) {
      const pid_t ended = waitpid(pid, status, WNOHANG);
      EXPECT_GE(ended, 0) << strerror(errno);
      if (ended != 0) return ended > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(waitpid(pid, status, 0), pid);
    return false;
  }

  // Stops the program, then checks the image it left with fsck.fat.
  void StopAndCheckImage() {
    Stop();
    std::string report;
    EXPECT_EQ(test::FsckImage(scratch.File("vx.img"), &report), 0) << report;
  }

  std::string At(const std::string& path) const { return mountPoint + path; }

  // Makes the program's writes to its image at or past `bytes` fail, as a
  // medium going bad there would; 0 lifts the limit.
  void LimitImageWrites(uint64_t bytes) {
    const rlimit limit = {bytes != 0 ? static_cast<rlim_t>(bytes) : RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(child, RLIMIT_FSIZE, &limit, nullptr), 0) << strerror(errno);
  }

  // Takes every free cluster into "/filler.bin".
  void FillVolume() {
    const int filler = open(At("/filler.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(filler, 0);
    const std::string block(64 * 1024, 'z');
    for (const size_t piece : {block.size(), size_t{512}, size_t{1}}) {
      while (write(filler, block.data(), piece) == static_cast<ssize_t>(piece)) {
      }
      ASSERT_EQ(errno, ENOSPC);
    }
    ASSERT_EQ(close(filler), 0);
    struct statvfs volume;
    ASSERT_EQ(statvfs(mountPoint.c_str(), &volume), 0);
    ASSERT_EQ(volume.f_bfree, 0u) << "the volume is not full";
  }

  // The entries (32 bytes each) that one cluster of a folder holds.
  size_t SlotsPerCluster() {
    struct statvfs volume;
    EXPECT_EQ(statvfs(mountPoint.c_str(), &volume), 0);
    return volume.f_bsize / 32;
  }

  // Makes folder `path` with `count` empty files whose short lower-case
  // names (`prefix` and a number) take one entry each.
  void MakeFolderOfShortNames(const std::string& path, const std::string& prefix, size_t count) {
    ASSERT_EQ(mkdir(At(path).c_str(), 0755), 0) << path;
    for (size_t i = 0; i < count; ++i) std::ofstream(At(path + "/" + prefix + std::to_string(i) + ".txt"));
  }

  // The names in folder `path` of the mount.
  std::vector<std::string> List(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(At(path).c_str());
    EXPECT_NE(dir, nullptr) << path;
    if (dir == nullptr) return names;
    while (const dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
    return names;
  }

  test::ScratchDir scratch;
  std::string mountPoint;
  pid_t child = -1;
};

TEST_F(HostStackProgram, RandomOperationsMatchTheModelAndLieEncipheredInACleanImage) {
  Start(true);
  std::mt19937 rng(1212);
  std::map<std::string, std::string> files;  // path -> content
  std::set<std::string> dirs = {""};
  const std::vector<std::string> leaves = {"a.txt", "Long file name.data", "Ärger.bin", "b", "C.TXT"};
  auto randomDir = [&] {
    auto it = dirs.begin();
    std::advance(it, static_cast<long>(rng() % dirs.size()));
    return *it;
  };
  auto randomFile = [&]() -> std::string {
    if (files.empty()) return "";
    auto it = files.begin();
    std::advance(it, static_cast<long>(rng() % files.size()));
    return it->first;
  };
  auto exists = [&](const std::string& p) { return files.count(p) != 0 || dirs.count(p) != 0; };
  auto underDir = [&](const std::string& dir) {
    for (auto& [p, c] : files) if (p.rfind(dir + "/", 0) == 0) return true;
    for (auto& d : dirs) if (d.rfind(dir + "/", 0) == 0) return true;
    return false;
  };

  for (int step = 0; step < 1500 && !HasFailure(); ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (op <= 3) {  // write at a random offset, creating the file when new
      std::string path = rng() % 3 == 0 || files.empty() ? randomDir() + "/" + leaves[rng() % leaves.size()] : randomFile();
      if (dirs.count(path)) continue;
      std::string& content = files[path];
      const size_t at = rng() % (content.size() + 5000);
      std::string bytes(1 + rng() % 9000, '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      const int fd = open(At(path).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
      ASSERT_EQ(close(fd), 0);
      if (content.size() < at + bytes.size()) content.resize(at + bytes.size(), '\0');
      content.replace(at, bytes.size(), bytes);
    } else if (op == 4 && !files.empty()) {  // truncate
      const std::string path = randomFile();
      const size_t size = rng() % 20000;
      ASSERT_EQ(truncate(At(path).c_str(), static_cast<off_t>(size)), 0) << path;
      files[path].resize(size, '\0');
    } else if (op == 5 && !files.empty()) {  // delete
      const std::string path = randomFile();
      ASSERT_EQ(unlink(At(path).c_str()), 0) << path;
      files.erase(path);
    } else if (op == 6) {  // make a directory
      const std::string path = randomDir() + "/dir" + std::to_string(rng() % 6);
      const int r = mkdir(At(path).c_str(), 0755);
      if (exists(path)) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, EEXIST);
      } else if (path.size() < 60) {
        ASSERT_EQ(r, 0) << path << ": " << strerror(errno);
        dirs.insert(path);
      } else if (r == 0) {
        dirs.insert(path);
      }
    } else if (op == 7 && dirs.size() > 1) {  // remove a directory
      const std::string path = randomDir();
      if (path.empty()) continue;
      const int r = rmdir(At(path).c_str());
      if (underDir(path)) {
        EXPECT_EQ(r, -1) << path;
        EXPECT_EQ(errno, ENOTEMPTY);
      } else {
        ASSERT_EQ(r, 0) << path << ": " << strerror(errno);
        dirs.erase(path);
      }
    } else if (op == 8 && !files.empty()) {  // rename a file, maybe over another
      const std::string from = randomFile();
      const std::string to = randomDir() + "/" + leaves[rng() % leaves.size()];
      if (dirs.count(to) || to == from) continue;
      ASSERT_EQ(rename(At(from).c_str(), At(to).c_str()), 0) << from << " -> " << to << ": " << strerror(errno);
      const std::string content = files[from];
      files.erase(from);
      files[to] = content;
    } else if (op == 9 && !files.empty()) {  // read back
      const std::string path = randomFile();
      ASSERT_EQ(ReadFile(At(path)), files[path]) << path;
    }
  }
  for (auto& [path, content] : files) EXPECT_EQ(ReadFile(At(path)), content) << path;
  StopAndCheckImage();

  // At rest each file is its SEED blocks and an XOR-coded tail: deciphering
  // what mcopy reads out of the image gives the content back.
  SeedRoundKeys rk;
  SeedKeySchedule(&rk, kKey);
  for (auto& [path, content] : files) {
    std::string raw;
    ASSERT_EQ(test::McopyOut(scratch.File("vx.img"), path, &raw), 0) << path;
    ASSERT_EQ(raw.size(), content.size()) << path;
    if (content.size() >= 16) {
      EXPECT_NE(raw, content) << path << " lies plain";
    }
    SeedDecryptBuffer(&rk, reinterpret_cast<uint8_t*>(raw.data()), static_cast<int32_t>(raw.size()));
    EXPECT_EQ(raw, content) << path;
  }
  SeedWipeRoundKeys(&rk);

  Start(false);
  for (auto& [path, content] : files) EXPECT_EQ(ReadFile(At(path)), content) << path << " after a restart";
  for (const std::string& dir : dirs) {
    struct stat st;
    EXPECT_EQ(stat(At(dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
  }
  Stop();
}

// The mount serves requests on several threads: clients writing and reading
// at the same time, each its own file and all one shared file, get their own
// bytes back, then and after a restart from the image.
TEST_F(HostStackProgram, ConcurrentClientsReadBackTheirOwnBytes) {
  Start(true);
  auto bytesOf = [](uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    return data;
  };
  const std::string shared = bytesOf(99, 700 * 1024);
  {
    std::ofstream(At("/shared.bin"), std::ios::binary) << shared;
  }
  constexpr int kWriters = 3;
  constexpr int kReaders = 2;
  std::vector<std::string> expected;
  for (int w = 0; w < kWriters; ++w) expected.push_back(bytesOf(static_cast<uint32_t>(w + 1), 300 * 1024 + 77 * w));
  std::vector<std::string> failures(kWriters + kReaders);
  std::vector<std::thread> clients;
  for (int w = 0; w < kWriters; ++w) {
    clients.emplace_back([&, w] {
      const std::string path = At("/own" + std::to_string(w) + ".bin");
      const std::string& data = expected[w];
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) {
        failures[w] = "create failed";
        return;
      }
      // Pieces of varying size, some long enough to bypass the stack's cache.
      std::mt19937 rng(static_cast<uint32_t>(w));
      for (size_t at = 0; at < data.size();) {
        const size_t n = std::min(data.size() - at, size_t{1000} + rng() % (130 * 1024));
        if (pwrite(fd, data.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
          failures[w] = "write failed";
          break;
        }
        at += n;
      }
      std::string back(data.size(), '\0');
      if (failures[w].empty() && pread(fd, back.data(), back.size(), 0) != static_cast<ssize_t>(back.size())) {
        failures[w] = "read failed";
      } else if (failures[w].empty() && back != data) {
        failures[w] = "read back other bytes";
      }
      close(fd);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    clients.emplace_back([&, r] {
      for (int round = 0; round < 3 && failures[kWriters + r].empty(); ++round) {
        if (ReadFile(At("/shared.bin")) != shared) failures[kWriters + r] = "shared file read back wrong";
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  Stop();
  Start(false);
  for (int w = 0; w < kWriters; ++w) EXPECT_TRUE(ReadFile(At("/own" + std::to_string(w) + ".bin")) == expected[w]);
  EXPECT_TRUE(ReadFile(At("/shared.bin")) == shared);
  StopAndCheckImage();
}

// A sequential reader of the mount keeps several long requests in flight
// only when the mount's read-ahead window is wide (the kernel's default
// for FUSE is 128 KiB). Only a privileged process may widen it. The mount
// point's name has a space, which the mount table writes escaped.
TEST_F(HostStackProgram, TheMountReadsAheadAWideWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged process may set a mount's read-ahead";
  mountPoint = scratch.File("mount point");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  Start(true);
  struct stat st;
  ASSERT_EQ(stat(mountPoint.c_str(), &st), 0);
  const std::string knob =
      "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
  const std::string window = ReadFile(knob);
  ASSERT_FALSE(window.empty()) << "no " << knob;
  EXPECT_GE(std::stoul(window), 1024u) << knob;
  Stop();
}

// The kernel stops sending read-ahead while the mount's congestion
// threshold of background requests is outstanding; the default (9) cut the
// wide window short. The FUSE control file system shows the connection's
// figures (mounted here in a folder of the test's own when the system has
// not mounted it).
TEST_F(HostStackProgram, TheMountKeepsManyReadAheadRequestsOutstanding) {
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged process may mount the FUSE control file system";
  Start(true);
  struct stat st;
  ASSERT_EQ(stat(mountPoint.c_str(), &st), 0);
  std::string control = "/sys/fs/fuse/connections";
  bool mounted = false;
  if (access((control + "/" + std::to_string(st.st_dev)).c_str(), F_OK) != 0) {
    control = scratch.File("fusectl");
    ASSERT_EQ(mkdir(control.c_str(), 0755), 0);
    ASSERT_EQ(mount("fusectl", control.c_str(), "fusectl", 0, nullptr), 0) << std::strerror(errno);
    mounted = true;
  }
  const std::string connection = control + "/" + std::to_string(st.st_dev);
  const std::string most = ReadFile(connection + "/max_background");
  const std::string threshold = ReadFile(connection + "/congestion_threshold");
  if (mounted) umount(control.c_str());
  ASSERT_FALSE(most.empty() || threshold.empty()) << "no figures under " << connection;
  EXPECT_GE(std::stoul(threshold), 32u) << "congestion threshold";
  EXPECT_GT(std::stoul(most), std::stoul(threshold)) << "most background requests";
  Stop();
}

// Pages of the file that the kernel holds in its cache, seen through a
// mapping of `fd` (mapping faults nothing in); -1 when it cannot tell.
int CachedPages(int fd, size_t bytes) {
  void* view = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return -1;
  const size_t pages = (bytes + 4095) / 4096;
  std::vector<unsigned char> resident(pages);
  int count = -1;
  if (mincore(view, bytes, resident.data()) == 0) {
    count = 0;
    for (const unsigned char page : resident) count += page & 1;
  }
  munmap(view, bytes);
  return count;
}

// What a program wrote leaves the kernel's cache once it has closed the
// file (the next open would drop it anyway, as the write time changed);
// what a program read stays there across opens while the file is
// unchanged. Seen through a descriptor opened before the write.
TEST_F(HostStackProgram, PagesAWriterLeftLeaveTheCacheWhenItClosesAndReadPagesStay) {
  Start(true);
  constexpr size_t kBytes = 1 << 20;
  const std::string path = At("/written.bin");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  const int keeper = open(path.c_str(), O_RDONLY);
  ASSERT_GE(keeper, 0);

  std::string data(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) data[i] = static_cast<char>(i * 7 + (i >> 12));
  fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), kBytes), static_cast<ssize_t>(kBytes));
  EXPECT_EQ(CachedPages(keeper, kBytes), static_cast<int>(kBytes / 4096)) << "while the writer has it open";
  close(fd);
  // The kernel sends the release a moment after close returns.
  int cached = -1;
  for (int i = 0; i < 200 && cached != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cached = CachedPages(keeper, kBytes);
  }
  EXPECT_EQ(cached, 0) << "pages of the written file after its writer closed it";

  // A reader's pages stay after its close, and across a further open of
  // the unchanged file.
  std::string back(kBytes, '\0');
  for (int round = 0; round < 2; ++round) {
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(pread(reader, &back[0], kBytes, 0), static_cast<ssize_t>(kBytes));
    close(reader);
    EXPECT_TRUE(back == data) << "the data read back differs, round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(CachedPages(keeper, kBytes), static_cast<int>(kBytes / 4096)) << "after a reader closed, round " << round;
  }
  close(keeper);
  Stop();
}

TEST_F(HostStackProgram, SigintWithAFileOpenStillWritesItBackAndUnmounts) {
  Start(true);
  const int fd = open(At("/open.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "kept while open", 15), 15);
  kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  child = -1;
  close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(scratch.File("hoststack.log"));
  EXPECT_FALSE(Mounted(mountPoint));
  std::string report;
  EXPECT_EQ(test::FsckImage(scratch.File("vx.img"), &report), 0) << report;
  Start(false);
  EXPECT_EQ(ReadFile(At("/open.txt")), "kept while open");
  Stop();
}

// A file removed while a program holds it open keeps serving that
// program's descriptor, fstat included; the name is gone and free for a new
// file at once, the removed file's clusters go when the last descriptor
// closes.
TEST_F(HostStackProgram, AFileRemovedWhileOpenServesItsDescriptorUntilClosed) {
  Start(true);
  const std::string path = At("/gone.txt");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(pwrite(fd, "before", 6, 0), 6);
  ASSERT_EQ(unlink(path.c_str()), 0) << strerror(errno);
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0) << "the name is still there";
  EXPECT_EQ(pwrite(fd, "after!", 6, 0), 6) << strerror(errno);
  EXPECT_EQ(ftruncate(fd, 4), 0) << strerror(errno);
  EXPECT_EQ(fstat(fd, &st), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 4);
  // The name is free at once, while the removed file is still open.
  { std::ofstream(path) << "new"; }
  EXPECT_EQ(ReadFile(path), "new");
  char buffer[16] = {};
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 4) << strerror(errno);
  EXPECT_EQ(std::string(buffer), "afte");
  // Made read-only after its removal, it still goes at the close.
  EXPECT_EQ(fchmod(fd, 0444), 0) << strerror(errno);
  EXPECT_EQ(close(fd), 0) << strerror(errno);
  auto names = [this] {
    std::vector<std::string> found;
    if (DIR* dir = opendir(At("/").c_str())) {
      while (const dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) found.push_back(e->d_name);
      }
      closedir(dir);
    }
    return found;
  };
  // The kernel sends the close on its own time.
  for (int waited = 0; waited < 200 && names().size() != 1; ++waited) usleep(10000);
  EXPECT_EQ(names(), std::vector<std::string>{"gone.txt"}) << "the removed file stayed under another name";
  // A name freed after the close is too, however soon the next file comes
  // (the kernel sends the close on its own time).
  for (int i = 0; i < 20; ++i) {
    const int again = open(path.c_str(), O_RDWR);
    ASSERT_GE(again, 0) << strerror(errno);
    ASSERT_EQ(unlink(path.c_str()), 0) << strerror(errno);
    ASSERT_EQ(close(again), 0) << strerror(errno);
    { std::ofstream(path) << "new"; }
    ASSERT_EQ(ReadFile(path), "new") << "round " << i;
  }
  StopAndCheckImage();
  Start(false);
  EXPECT_EQ(ReadFile(path), "new");
  Stop();
}

// Other programs looking a name up (stat, ls -l) while one program
// replaces the file by a rename, or removes it and creates the name again,
// never make that program's rename or create fail: the mount's own brief
// opens of a file for a look-up do not count as the file being in use.
TEST_F(HostStackProgram, ReplacingAndRecreatingANameSucceedWhileOthersLookItUp) {
  Start(true);
  ASSERT_EQ(mkdir(At("/d").c_str(), 0755), 0);
  const std::string target = At("/d/target.txt"), temporary = At("/d/temporary.txt");
  { std::ofstream(target) << "first"; }
  std::atomic<bool> done{false};
  std::vector<std::thread> lookers;
  for (int i = 0; i < 2; ++i) {
    lookers.emplace_back([&] {
      struct stat st;
      while (!done.load()) (void)stat(target.c_str(), &st);
    });
  }
  struct Failure {
    std::string what;
    int error;
  };
  std::vector<Failure> failures;
  for (int round = 0; round < 100 && failures.size() < 5; ++round) {
    const std::string content = "version " + std::to_string(round);
    { std::ofstream(temporary) << content; }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
      failures.push_back({"rename in round " + std::to_string(round), errno});
      unlink(temporary.c_str());
    } else if (ReadFile(target) != content) {
      failures.push_back({"other content after the rename in round " + std::to_string(round), 0});
    }
    if (unlink(target.c_str()) != 0) failures.push_back({"unlink in round " + std::to_string(round), errno});
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
      failures.push_back({"create in round " + std::to_string(round), errno});
    } else {
      close(fd);
    }
  }
  done = true;
  for (std::thread& t : lookers) t.join();
  for (const Failure& f : failures) ADD_FAILURE() << f.what << ": " << strerror(f.error);
  StopAndCheckImage();
}

// On a full volume, a file that a program holds open is still removed and
// replaced at once, also in a folder whose entries fill its clusters: the
// name it is kept under until its last close finds room in the entries it
// leaves. Once that close comes, its space is free again.
TEST_F(HostStackProgram, AnOpenFileIsRemovedAndReplacedOnAFullVolume) {
  Start(true);
  struct statvfs volume;
  ASSERT_EQ(statvfs(mountPoint.c_str(), &volume), 0);
  // Short lower-case names take one entry each; with "." and ".." the
  // folder's first cluster is full.
  const size_t entriesPerCluster = volume.f_bsize / 32;
  ASSERT_GE(entriesPerCluster, 4u);
  ASSERT_EQ(mkdir(At("/full").c_str(), 0755), 0);
  auto name = [this](size_t i) { return At("/full/f" + std::to_string(i) + ".txt"); };
  for (size_t i = 0; i + 1 < entriesPerCluster - 2; ++i) {
    std::ofstream(name(i)) << std::string(volume.f_bsize * 2, static_cast<char>('a' + i % 26));
  }
  // A name of the form the mount keeps such files under, taken already.
  const std::string taken = At("/full/~FH00000.TMP");
  std::ofstream(taken) << "taken";
  FillVolume();
  ASSERT_EQ(statvfs(mountPoint.c_str(), &volume), 0);

  struct Case {
    const char* what;
    std::function<int()> change;
    size_t held;  // the file held open while the change is made
    std::string gone;
  };
  const Case cases[] = {
      {"unlink", [&] { return unlink(name(0).c_str()); }, 0, name(0)},
      {"rename over", [&] { return rename(name(2).c_str(), name(1).c_str()); }, 1, name(2)},
  };
  // Every file stays open until all changes are made: the volume stays full.
  std::vector<int> held;
  for (const Case& c : cases) {
    held.push_back(open(name(c.held).c_str(), O_RDONLY));
    ASSERT_GE(held.back(), 0) << c.what;
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.change(), 0) << c.what << ": " << strerror(errno);
    struct stat st;
    EXPECT_NE(stat(c.gone.c_str(), &st), 0) << c.what << ": the name is still there";
    char first = 0;
    EXPECT_EQ(pread(held[i], &first, 1, 0), 1) << c.what;
    EXPECT_EQ(first, static_cast<char>('a' + c.held % 26)) << c.what;
  }
  for (const int fd : held) EXPECT_EQ(close(fd), 0);
  EXPECT_TRUE(ReadFile(name(1)) == std::string(volume.f_bsize * 2, 'c')) << "the renamed file";
  EXPECT_EQ(ReadFile(taken), "taken");
  // The kernel sends the last close on its own time.
  for (int waited = 0; waited < 200 && volume.f_bfree < 4; ++waited) {
    usleep(10000);
    ASSERT_EQ(statvfs(mountPoint.c_str(), &volume), 0);
  }
  EXPECT_EQ(volume.f_bfree, 4u) << "the removed files' clusters";
  StopAndCheckImage();
}

// A rename onto a file that a program holds open, failing for want of
// room: the library has hidden the open file first (under a hidden name of
// its own, or, in a full folder, under the mount's short one), and the file
// comes back under its name, whole, and stays after its last close. While
// it is still open, it can be renamed, removed or replaced (once there is
// room) as any open file can. A file removed while open stays removed when
// a rename onto its name fails.
TEST_F(HostStackProgram, AFailedRenameOntoAnOpenFileKeepsThatFile) {
  Start(true);
  const size_t slots = SlotsPerCluster();
  ASSERT_GE(slots, 8u);
  // "/room": the target, then three free slots, where the library's hidden
  // name (four entries) fits. "/full": no slot free.
  ASSERT_NO_FATAL_FAILURE(MakeFolderOfShortNames("/room", "r", slots - 6));
  ASSERT_NO_FATAL_FAILURE(MakeFolderOfShortNames("/full", "f", slots - 5));
  struct Target {
    std::string path;
    std::string content;
    std::string source;  // renamed onto it
    int fd = -1;
  } targets[] = {{"/room/t.txt", "kept in a folder with room", "/src-r.txt"},
                 {"/full/t.txt", "kept in a full folder", "/src-t.txt"},
                 {"/full/u.txt", "removed while open", "/src-u.txt"}};
  const std::string unlinked = At("/full/v.txt");
  std::ofstream(unlinked) << "unlinked";
  std::ofstream(At("/src-v.txt")) << "new";
  for (Target& t : targets) {
    std::ofstream(At(t.path)) << t.content;
    std::ofstream(At(t.source)) << "new " << t.source;
  }
  ASSERT_EQ(List("/room").size() + 2, slots - 3);
  ASSERT_EQ(List("/full").size() + 2, slots);
  FillVolume();

  const int unlinkedFd = open(unlinked.c_str(), O_RDONLY);
  ASSERT_GE(unlinkedFd, 0);
  ASSERT_EQ(unlink(unlinked.c_str()), 0) << strerror(errno);
  EXPECT_EQ(rename(At("/src-v.txt").c_str(), unlinked.c_str()), -1);
  EXPECT_EQ(errno, ENOSPC);
  struct stat st;
  EXPECT_NE(stat(unlinked.c_str(), &st), 0) << "a file removed came back";

  for (Target& t : targets) {
    t.fd = open(At(t.path).c_str(), O_RDONLY);
    ASSERT_GE(t.fd, 0) << t.path;
    EXPECT_EQ(rename(At(t.source).c_str(), At(t.path).c_str()), -1) << t.path;
    EXPECT_EQ(errno, ENOSPC) << t.path;
    EXPECT_EQ(ReadFile(At(t.path)), t.content) << t.path;
    EXPECT_EQ(ReadFile(At(t.source)), "new " + t.source);
    char first = 0;
    EXPECT_EQ(pread(t.fd, &first, 1, 0), 1) << t.path;
    EXPECT_EQ(first, t.content[0]) << t.path;
  }
  Target& room = targets[0];
  Target& kept = targets[1];
  Target& removed = targets[2];
  // The last close of a file put back leaves it.
  ASSERT_EQ(close(kept.fd), 0);
  ASSERT_EQ(unlink(At("/filler.bin").c_str()), 0);
  // Renamed, then removed while open: the name is free at once (a file can
  // be made under it), the descriptor still reads.
  const std::string renamed = At("/full/w.txt");
  ASSERT_EQ(rename(At(removed.path).c_str(), renamed.c_str()), 0) << strerror(errno);
  ASSERT_EQ(unlink(renamed.c_str()), 0) << strerror(errno);
  const int again = open(renamed.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  EXPECT_GE(again, 0) << strerror(errno);
  if (again >= 0) {
    EXPECT_EQ(close(again), 0);
    EXPECT_EQ(unlink(renamed.c_str()), 0);
  }
  std::string read(removed.content.size(), '\0');
  EXPECT_EQ(pread(removed.fd, read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
  EXPECT_EQ(read, removed.content);
  // Replaced while open once there is room.
  ASSERT_EQ(rename(At(room.source).c_str(), At(room.path).c_str()), 0) << strerror(errno);
  EXPECT_EQ(ReadFile(At(room.path)), "new " + room.source);
  read.assign(room.content.size(), '\0');
  EXPECT_EQ(pread(room.fd, read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
  EXPECT_EQ(read, room.content);
  ASSERT_EQ(close(room.fd), 0);
  ASSERT_EQ(close(removed.fd), 0);
  ASSERT_EQ(close(unlinkedFd), 0);

  // The kernel sends the last closes on its own time; then no hidden file
  // is left.
  const auto hiddenLeft = [this] {
    std::string left;
    for (const char* folder : {"/room", "/full"}) {
      for (const std::string& name : List(folder)) {
        if (name.rfind(".fuse_hidden", 0) == 0 || name.rfind("~fh", 0) == 0) left += name + " ";
      }
    }
    return left;
  };
  for (int waited = 0; waited < 200 && !hiddenLeft().empty(); ++waited) usleep(10000);
  EXPECT_EQ(hiddenLeft(), "");
  EXPECT_EQ(ReadFile(At(kept.path)), kept.content);
  EXPECT_NE(stat(renamed.c_str(), &st), 0);
  StopAndCheckImage();
}

// Other programs looking the name up while a rename onto an open file fails
// for want of room: the library hides the open file and renames onto its
// name in one request, and a look-up that comes in between (the name is
// gone for that moment) must not make the mount forget to put the file
// back. Two threads look the name up all the time; when such a look-up
// made the mount forget, the file was lost within 30 rounds in each of
// five runs.
TEST_F(HostStackProgram, AFailedRenameOntoAnOpenFileKeepsItWhileOthersLookItUp) {
  Start(true);
  const size_t slots = SlotsPerCluster();
  ASSERT_GE(slots, 8u);
  // The target's folder has room for the library's hidden name (four
  // entries), not for the name that comes in from the root.
  ASSERT_NO_FATAL_FAILURE(MakeFolderOfShortNames("/room", "r", slots - 6));
  const std::string target = At("/room/t.txt");
  const std::string source = At("/src.txt");
  std::ofstream(target) << "kept";
  std::ofstream(source) << "new";
  FillVolume();

  std::atomic<bool> done{false};
  std::atomic<int> lookups{0};
  std::vector<std::thread> lookers;
  for (int i = 0; i < 2; ++i) {
    lookers.emplace_back([&] {
      struct stat st;
      while (!done.load()) {
        (void)stat(target.c_str(), &st);
        lookups.fetch_add(1);
      }
    });
  }
  int round = 0;
  std::string lost;
  for (; round < 200 && lost.empty(); ++round) {
    const int fd = open(target.c_str(), O_RDONLY);
    if (fd < 0) {
      lost = "the target could not be opened: " + std::string(strerror(errno));
      break;
    }
    const int renamed = rename(source.c_str(), target.c_str());
    const int error = errno;
    if (renamed == 0) {
      lost = "the rename succeeded on a full volume";
    } else if (error != ENOSPC) {
      lost = "the rename failed with " + std::string(strerror(error));
    } else if (ReadFile(target) != "kept") {
      lost = "the target reads \"" + ReadFile(target) + "\"";
    }
    close(fd);
  }
  done = true;
  for (std::thread& looker : lookers) looker.join();
  EXPECT_EQ(lost, "") << "in round " << round << " of 200, " << lookups.load() << " look-ups";
  EXPECT_EQ(ReadFile(source), "new");
  StopAndCheckImage();
}

// Files that the mount keeps track of by path, an open file removed into a
// short name of the mount's own (its folder had no room for the library's
// hidden name) and an open file put back after a failed rename onto it,
// follow a rename of their folder: the removed file goes at its last close
// instead of staying behind as "~fh....tmp", and a rename onto the file put
// back replaces it instead of failing as busy.
TEST_F(HostStackProgram, FilesHiddenOrPutBackFollowARenameOfTheirFolder) {
  Start(true);
  const size_t slots = SlotsPerCluster();
  ASSERT_GE(slots, 8u);
  ASSERT_NO_FATAL_FAILURE(MakeFolderOfShortNames("/full", "f", slots - 4));
  std::ofstream(At("/full/t.txt")) << "put back";
  std::ofstream(At("/full/u.txt")) << "removed while open";
  std::ofstream(At("/src.txt")) << "new";
  ASSERT_EQ(List("/full").size() + 2, slots);
  FillVolume();

  const int putBack = open(At("/full/t.txt").c_str(), O_RDONLY);
  const int removed = open(At("/full/u.txt").c_str(), O_RDONLY);
  ASSERT_GE(putBack, 0);
  ASSERT_GE(removed, 0);
  ASSERT_EQ(unlink(At("/full/u.txt").c_str()), 0) << strerror(errno);
  EXPECT_EQ(rename(At("/src.txt").c_str(), At("/full/t.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(unlink(At("/filler.bin").c_str()), 0);
  ASSERT_EQ(rename(At("/full").c_str(), At("/moved").c_str()), 0) << strerror(errno);

  EXPECT_EQ(rename(At("/src.txt").c_str(), At("/moved/t.txt").c_str()), 0) << strerror(errno);
  EXPECT_EQ(ReadFile(At("/moved/t.txt")), "new");
  const struct {
    int fd;
    std::string content;
  } held[] = {{putBack, "put back"}, {removed, "removed while open"}};
  for (const auto& o : held) {
    std::string read(o.content.size(), '\0');
    EXPECT_EQ(pread(o.fd, read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
    EXPECT_EQ(read, o.content);
    EXPECT_EQ(close(o.fd), 0);
  }

  // The kernel sends the last closes on its own time.
  const auto hiddenLeft = [this] {
    std::string left;
    for (const std::string& name : List("/moved")) {
      if (name.rfind(".fuse_hidden", 0) == 0 || name.rfind("~fh", 0) == 0) left += name + " ";
    }
    return left;
  };
  for (int waited = 0; waited < 200 && !hiddenLeft().empty(); ++waited) usleep(10000);
  EXPECT_EQ(hiddenLeft(), "");
  EXPECT_EQ(List("/moved").size() + 2, slots - 1);
  StopAndCheckImage();
}

// A removal that the volume cannot carry out (its folder takes no writes)
// is reported as failed, and the file stays; once the folder takes writes
// again, it goes.
TEST_F(HostStackProgram, ARemovalTheVolumeCannotWriteIsReportedAndLeavesTheFile) {
  Start(true);
  // Clusters are taken in order: the folder lies past the padding, beyond
  // the limit; the file system's tables and the root folder before it.
  constexpr uint64_t kMiB = 1 << 20;
  const int pad = open(At("/pad.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(pad, 0);
  const std::string block(kMiB, 'p');
  for (int i = 0; i < 24; ++i) ASSERT_EQ(write(pad, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ASSERT_EQ(fsync(pad), 0);
  ASSERT_EQ(close(pad), 0);
  ASSERT_EQ(mkdir(At("/far").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("/far/sub").c_str(), 0755), 0);
  const int file = open(At("/far/x.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "kept", 4), 4);
  ASSERT_EQ(fsync(file), 0);
  ASSERT_EQ(close(file), 0);

  LimitImageWrites(20 * kMiB);
  const struct {
    const char* path;
    std::function<int(const char*)> remove;
  } cases[] = {{"/far/x.txt", unlink}, {"/far/sub", rmdir}};
  struct stat st;
  for (const auto& c : cases) {
    EXPECT_EQ(c.remove(At(c.path).c_str()), -1) << c.path;
    EXPECT_EQ(errno, EIO) << c.path;
    EXPECT_EQ(stat(At(c.path).c_str(), &st), 0) << c.path;
  }
  EXPECT_EQ(ReadFile(At("/far/x.txt")), "kept");
  LimitImageWrites(0);
  for (const auto& c : cases) {
    EXPECT_EQ(c.remove(At(c.path).c_str()), 0) << c.path << ": " << strerror(errno);
    EXPECT_NE(stat(At(c.path).c_str(), &st), 0) << c.path;
  }
  StopAndCheckImage();
}

// A disk opens its image without sharing writes, as the platform does, and
// another program's stack is refused it too: a second hoststack started on
// the image in use, to mount it or to format it, ends with an error and
// leaves the first one's volume whole.
TEST_F(HostStackProgram, ASecondStackIsRefusedTheImageInUse) {
  Start(true);
  { std::ofstream(At("/kept.txt")) << "kept"; }
  const std::string second = scratch.File("second");
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  for (const bool format : {false, true}) {
    const pid_t other = Launch(second, format, "second.log", {"--runtime-dir", scratch.File("run2")});
    ASSERT_GE(other, 0);
    int status = 0;
    if (!EndsWithoutMounting(other, second, 5000, &status)) {
      ADD_FAILURE() << (format ? "formatted" : "mounted") << " the image in use";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "status " << status;
    }
    EXPECT_FALSE(Mounted(second));
    EXPECT_EQ(ReadFile(At("/kept.txt")), "kept");
  }
  StopAndCheckImage();
  Start(false);
  EXPECT_EQ(ReadFile(At("/kept.txt")), "kept") << "after a restart";
  Stop();
}

// An image without a volume the file system recognises (never formatted,
// or its boot sector damaged) leaves a raw drive with no filter on it: the
// program ends with that cause rather than blaming the filter.
TEST_F(HostStackProgram, AnImageWithoutAVolumeIsReportedAsSuch) {
  { std::ofstream(scratch.File("vx.img"), std::ios::binary) << std::string(8 << 20, '\0'); }
  const pid_t pid = Launch(mountPoint, false, "raw.log");
  ASSERT_GE(pid, 0);
  int status = 0;
  if (!EndsWithoutMounting(pid, mountPoint, 10000, &status)) {
    FAIL() << "the program stayed up on an image without a volume";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  EXPECT_FALSE(Mounted(mountPoint));
  const std::string log = ReadFile(scratch.File("raw.log"));
  EXPECT_NE(log.find("holds no volume that can be mounted"), std::string::npos) << log;
  EXPECT_EQ(log.find("encryption filter"), std::string::npos) << log;
}

// The volume compares names without regard to case and ignores trailing
// blanks and periods, so every spelling of a name is one file and shows one
// file number: programs compare numbers to tell whether two names are one
// file (a copy onto another spelling of its own name would empty it).
TEST_F(HostStackProgram, EverySpellingOfANameShowsOneFileNumber) {
  Start(true);
  ASSERT_EQ(mkdir(At("/Folder").c_str(), 0755), 0);
  { std::ofstream(At("/Folder/Data.txt")) << "precious"; }
  { std::ofstream(At("/Folder/Other.txt")) << "other"; }
  struct stat file, folder, other;
  ASSERT_EQ(stat(At("/Folder/Data.txt").c_str(), &file), 0);
  ASSERT_EQ(stat(At("/Folder").c_str(), &folder), 0);
  ASSERT_EQ(stat(At("/Folder/Other.txt").c_str(), &other), 0);
  EXPECT_NE(file.st_ino, folder.st_ino);
  EXPECT_NE(file.st_ino, other.st_ino);
  for (const char* spelling : {"/folder/data.txt", "/FOLDER/DATA.TXT", "/Folder/data.TXT.", "/fOLDER/Data.txt "}) {
    struct stat st;
    ASSERT_EQ(stat(At(spelling).c_str(), &st), 0) << spelling;
    EXPECT_EQ(st.st_ino, file.st_ino) << spelling;
  }
  // The listing shows the same numbers.
  const auto listedNumbers = [this](const char* folderPath) {
    std::map<std::string, ino_t> listed;
    if (DIR* dir = opendir(At(folderPath).c_str())) {
      while (const dirent* e = readdir(dir)) listed[e->d_name] = e->d_ino;
      closedir(dir);
    }
    return listed;
  };
  std::map<std::string, ino_t> listed = listedNumbers("/FOLDER");
  EXPECT_EQ(listed["Data.txt"], file.st_ino);
  EXPECT_EQ(listed["Other.txt"], other.st_ino);

  // A long name is found by the short name the volume made for it as well
  // ("LONGFO~1"): `cp LONGFI~1.TXT "Long File Name.txt"` must see one file,
  // not empty the file it copies.
  ASSERT_EQ(mkdir(At("/Long Folder Name").c_str(), 0755), 0);
  { std::ofstream(At("/Long Folder Name/Long File Name.txt")) << "precious"; }
  { std::ofstream(At("/Long Folder Name/Long File Nameless.txt")) << "other"; }
  struct stat longFile, longFolder, neighbour;
  ASSERT_EQ(stat(At("/Long Folder Name/Long File Name.txt").c_str(), &longFile), 0);
  ASSERT_EQ(stat(At("/Long Folder Name").c_str(), &longFolder), 0);
  ASSERT_EQ(stat(At("/Long Folder Name/Long File Nameless.txt").c_str(), &neighbour), 0);
  EXPECT_NE(longFile.st_ino, neighbour.st_ino);
  const struct {
    const char* spelling;
    ino_t expected;
  } aliases[] = {
      {"/LONGFO~1", longFolder.st_ino},
      {"/longfo~1/", longFolder.st_ino},
      {"/Long Folder Name/LONGFI~1.TXT", longFile.st_ino},
      {"/LONGFO~1/longfi~1.txt", longFile.st_ino},
      {"/LONGFO~1./LONGFI~1.TXT. ", longFile.st_ino},
      {"/LONGFO~1/Long File Name.txt", longFile.st_ino},
      {"/LONGFO~1/LONGFI~2.TXT", neighbour.st_ino},
  };
  for (const auto& alias : aliases) {
    struct stat st;
    ASSERT_EQ(stat(At(alias.spelling).c_str(), &st), 0) << alias.spelling;
    EXPECT_EQ(st.st_ino, alias.expected) << alias.spelling;
  }
  listed = listedNumbers("/LONGFO~1");
  EXPECT_EQ(listed["Long File Name.txt"], longFile.st_ino);
  EXPECT_EQ(listed["Long File Nameless.txt"], neighbour.st_ino);
  Stop();
}

// A backslash is a character of a name to Linux programs but a separator
// to the volume: a name holding one is refused and never reaches the file
// it would spell there. Names longer than 255 UTF-16 units are refused as
// too long, whether created, made folders or renamed to.
TEST_F(HostStackProgram, NamesTheVolumeCannotHoldAreRefusedWithTheirOwnError) {
  Start(true);
  ASSERT_EQ(mkdir(At("/dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("/made").c_str(), 0755), 0);
  { std::ofstream(At("/dir/kept.txt")) << "kept"; }
  { std::ofstream(At("/source.txt")) << "source"; }
  const std::string longest(255, 'n');
  const std::string longestWide = [] {
    std::string s;
    for (int i = 0; i < 255; ++i) s += "\xc3\xa9";  // U+00E9, one unit each
    return s;
  }();
  struct Case {
    std::string name;
    int error;  // 0: accepted
  };
  const Case cases[] = {
      {"dir\\kept.txt", EINVAL},
      {"dir\\new.txt", EINVAL},
      {longest + "x", ENAMETOOLONG},
      {longestWide + "x", ENAMETOOLONG},
      {longest, 0},
      {longestWide, 0},
      {std::string(254, 'm') + "..", 0},  // trailing periods are not part of a name
  };
  for (const Case& c : cases) {
    const std::string path = At("/" + c.name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int createError = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
    EXPECT_EQ(createError, c.error) << "create " << c.name;
    const int mkdirError = mkdir(At("/made/" + c.name).c_str(), 0755) != 0 ? errno : 0;
    EXPECT_EQ(mkdirError, c.error) << "mkdir " << c.name;
    if (c.error != 0) {
      EXPECT_NE(rename(At("/source.txt").c_str(), path.c_str()), 0) << "rename to " << c.name;
      EXPECT_EQ(errno, c.error) << "rename to " << c.name;
    }
  }
  EXPECT_EQ(ReadFile(At("/dir/kept.txt")), "kept");
  EXPECT_EQ(ReadFile(At("/source.txt")), "source");
  struct stat st;
  EXPECT_NE(stat(At("/dir/new.txt").c_str(), &st), 0) << "a name with a backslash reached a folder";
  StopAndCheckImage();
}

// Renames the volume refuses give the errors Linux programs know, and
// leave both sides as they were. Names differ in case from the folders
// they name, so that the kernel (which knows nothing of the volume's
// case-blind names) passes a folder moved into itself to the volume.
TEST_F(HostStackProgram, RefusedRenamesGiveTheirOwnErrorAndChangeNothing) {
  Start(true);
  ASSERT_EQ(mkdir(At("/Outer").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("/Outer/Inner").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("/Full").c_str(), 0755), 0);
  { std::ofstream(At("/Full/kept.txt")) << "kept"; }
  { std::ofstream(At("/file.txt")) << "file"; }
  const struct {
    const char* from;
    const char* to;
    int error;
  } cases[] = {
      {"/Outer", "/outer/Outer", EINVAL},
      {"/Outer", "/OUTER/inner/Outer", EINVAL},
      {"/file.txt", "/Full", EISDIR},
      {"/Outer", "/full", ENOTEMPTY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rename(At(c.from).c_str(), At(c.to).c_str()), -1) << c.from << " -> " << c.to;
    EXPECT_EQ(errno, c.error) << c.from << " -> " << c.to << ": " << strerror(errno);
  }
  struct stat st;
  EXPECT_EQ(stat(At("/Outer/Inner").c_str(), &st), 0);
  EXPECT_EQ(ReadFile(At("/Full/kept.txt")), "kept");
  EXPECT_EQ(ReadFile(At("/file.txt")), "file");
  StopAndCheckImage();
}

// A path longer than the volume is asked for (32000 UTF-16 units) is
// refused as too long, whether created, made a folder or renamed to, and
// the source of the rename stays. The deep folders are put together at the
// top, each moved into a new one (short paths, quick requests), and the
// deepest is reached through folders opened one inside the other (a single
// path that long would pass Linux's own limit).
TEST_F(HostStackProgram, APathLongerThanTheVolumeTakesIsRefusedAsTooLong) {
  Start(true);
  { std::ofstream(At("/source.txt")) << "source"; }
  const std::string names[] = {std::string(250, 'a'), std::string(250, 'b')};
  const std::string inner(250, 'd');
  ASSERT_EQ(mkdir(At("/" + names[0]).c_str(), 0755), 0);
  size_t levels = 1;
  for (; (levels + 1) * (1 + inner.size()) <= 31900; ++levels) {
    const std::string& top = names[levels % 2];
    ASSERT_EQ(mkdir(At("/" + top).c_str(), 0755), 0) << levels;
    ASSERT_EQ(rename(At("/" + names[(levels + 1) % 2]).c_str(), At("/" + top + "/" + inner).c_str()), 0)
        << levels << ": " << strerror(errno);
  }
  const int root = open(At("/").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  int deepest = openat(root, names[(levels + 1) % 2].c_str(), O_RDONLY | O_DIRECTORY);
  for (size_t level = 1; level < levels && deepest >= 0; ++level) {
    const int next = openat(deepest, inner.c_str(), O_RDONLY | O_DIRECTORY);
    close(deepest);
    deepest = next;
  }
  ASSERT_GE(deepest, 0) << strerror(errno);
  const size_t units = levels * (1 + inner.size());  // of the deepest folder's path
  const struct {
    std::string name;
    int error;  // 0: accepted
  } cases[] = {{"fits.txt", 0}, {std::string(200, 't'), ENAMETOOLONG}};
  for (const auto& c : cases) {
    const int fd = openat(deepest, c.name.c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(fd < 0 ? errno : 0, c.error) << "create, " << units + 1 + c.name.size() << " units";
    if (fd >= 0) close(fd);
    const std::string folderName = c.name + ".d";
    EXPECT_EQ(mkdirat(deepest, folderName.c_str(), 0755) != 0 ? errno : 0, c.error) << "mkdir";
    const std::string renamed = c.name + ".r";
    EXPECT_EQ(renameat(root, "source.txt", deepest, renamed.c_str()) != 0 ? errno : 0, c.error) << "rename";
    if (c.error == 0) {
      ASSERT_EQ(renameat(deepest, renamed.c_str(), root, "source.txt"), 0) << strerror(errno);
    }
  }
  close(deepest);
  close(root);
  EXPECT_EQ(ReadFile(At("/source.txt")), "source");
  StopAndCheckImage();
}

// Wine reads and writes the hidden and system attributes of files on a
// Unix drive as the extended attribute user.DOSATTRIB ("0x" and hex
// digits, absent when neither is set). The mount serves it from the
// volume's attributes, beside the read-only bit, and keeps it across a
// restart; other attribute names are not stored.
TEST_F(HostStackProgram, HiddenAndSystemAttributesShowAsWinesExtendedAttribute) {
  Start(true);
  const std::string file = At("/file.txt"), folder = At("/folder");
  { std::ofstream(file) << "x"; }
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const char* name = "user.DOSATTRIB";
  auto get = [name](const std::string& path) -> std::string {
    char value[32];
    const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "errno " + std::to_string(errno) : std::string(value, static_cast<size_t>(n));
  };
  EXPECT_EQ(get(file), "errno " + std::to_string(ENODATA));
  char list[64];
  EXPECT_EQ(listxattr(file.c_str(), list, sizeof list), 0);
  struct Case {
    const std::string* path;
    const char* set;
    const char* shown;
  };
  const Case cases[] = {
      {&file, "0x2", "0x2"},      // hidden
      {&file, "0x6", "0x6"},      // hidden and system
      {&file, "0x25", "0x4"},     // only hidden and system are kept
      {&folder, "0x2", "0x2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setxattr(c.path->c_str(), name, c.set, std::strlen(c.set), 0), 0) << c.set << ": " << strerror(errno);
    EXPECT_EQ(get(*c.path), c.shown) << c.set;
  }
  EXPECT_EQ(setxattr(file.c_str(), name, "6", 1, 0), -1) << "a value without 0x was taken";
  EXPECT_EQ(setxattr(file.c_str(), "user.other", "1", 1, 0), -1) << "another attribute was taken";
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  EXPECT_EQ(get(file), "0x4") << "the read-only bit changed the others";
  EXPECT_EQ(listxattr(file.c_str(), list, sizeof list), static_cast<ssize_t>(std::strlen(name) + 1));
  Stop();
  Start(false);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "the system attribute cleared read-only";
  EXPECT_EQ(get(file), "0x4");
  EXPECT_EQ(get(folder), "0x2");
  EXPECT_EQ(removexattr(folder.c_str(), name), 0) << strerror(errno);
  EXPECT_EQ(get(folder), "errno " + std::to_string(ENODATA));
  Stop();
}

// The volume holds files and folders only: links, pipes and devices are
// refused as not permitted and leave nothing behind; mknod of a plain file
// makes an empty one.
TEST_F(HostStackProgram, LinksPipesAndDevicesAreRefusedAsNotPermitted) {
  Start(true);
  { std::ofstream(At("/target.txt")) << "t"; }
  const std::string target = At("/target.txt");
  const struct {
    const char* name;
    std::function<int(const std::string&)> make;
  } cases[] = {
      {"symbolic link", [&](const std::string& p) { return symlink("target.txt", p.c_str()); }},
      {"hard link", [&](const std::string& p) { return link(target.c_str(), p.c_str()); }},
      {"pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0644); }},
      {"device", [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)); }},
  };
  for (const auto& c : cases) {
    const std::string path = At("/made");
    errno = 0;
    EXPECT_EQ(c.make(path), -1) << c.name;
    EXPECT_EQ(errno, EPERM) << c.name << ": " << strerror(errno);
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0) << c.name << " left something behind";
  }
  ASSERT_EQ(mknod(At("/plain").c_str(), S_IFREG | 0644, 0), 0) << strerror(errno);
  struct stat st;
  ASSERT_EQ(stat(At("/plain").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  Stop();
}

TEST_F(HostStackProgram, TimesReadOnlyBitAndFreeSpaceShowThroughTheMount) {
  Start(true);
  const std::string path = At("/dated.txt");
  { std::ofstream(path) << "x"; }
  // 2020-02-29 12:34:56 UTC; the last-write time keeps 2-second steps.
  const timespec times[2] = {{1582979696, 0}, {1582979696, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << strerror(errno);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1582979696);

  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only attribute not shown";
  EXPECT_LT(open(path.c_str(), O_WRONLY), 0) << "a read-only file opened for writing";
  EXPECT_NE(unlink(path.c_str()), 0) << "a read-only file was deleted";
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);

  struct statvfs before, after;
  ASSERT_EQ(statvfs(mountPoint.c_str(), &before), 0);
  EXPECT_GT(uint64_t{before.f_blocks} * before.f_frsize, 35ull << 20);
  { std::ofstream(At("/big.bin"), std::ios::binary) << std::string(1 << 20, 'b'); }
  ASSERT_EQ(statvfs(mountPoint.c_str(), &after), 0);
  EXPECT_LE(uint64_t{after.f_bfree} * after.f_frsize + (1 << 20), uint64_t{before.f_bfree} * before.f_frsize);
  Stop();
}

}  // namespace
}  // namespace cw::hoststack
