// Tests of the FUSE request loop on a small file system of the test's own:
// a file "fast" whose reads answer at once and files "slow0".."slow3" (and
// "gate") whose reads wait until the test lets them go, so that a request
// can be held in the loop while others come.
#include "fuse_request_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace cw::hoststack {
namespace {

using namespace std::chrono_literals;

constexpr char kData[] = "0123456789abcdef";
const char* const kNames[] = {"fast", "gate", "slow0", "slow1", "slow2", "slow3"};
constexpr fuse_ino_t kFirstFile = 2;  // inode of kNames[0]; the root is 1
constexpr int kFileCount = sizeof kNames / sizeof kNames[0];

// What the file system's reads do, shared with the test.
struct Held {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> entered;  // names whose read is being served
  bool gateOpen = false;
  bool slowOpen = false;
};

Held& TheHeld() {
  static Held held;
  return held;
}

// The loop's call after each request (FuseRequestLoopOptions::served),
// checked against the file system's own operations: each operation finds
// the call made for every earlier request of its thread.
struct ServedCalls {
  std::atomic<int> operations{0};
  std::atomic<int> calls{0};
  std::atomic<int> missed{0};  // operations whose thread had not had the call for its last one
};

ServedCalls& TheServedCalls() {
  static ServedCalls served;
  return served;
}

thread_local bool t_operationUnserved = false;

void OperationBegins() {
  ServedCalls& served = TheServedCalls();
  served.operations.fetch_add(1);
  if (t_operationUnserved) served.missed.fetch_add(1);
  t_operationUnserved = true;
}

void RequestServed() {
  t_operationUnserved = false;
  TheServedCalls().calls.fetch_add(1);
}

void FillAttr(fuse_ino_t ino, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = sizeof kData - 1;
  }
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  OperationBegins();
  for (int i = 0; i < kFileCount && parent == FUSE_ROOT_ID; ++i) {
    if (std::strcmp(name, kNames[i]) != 0) continue;
    fuse_entry_param entry{};
    entry.ino = kFirstFile + i;
    FillAttr(entry.ino, &entry.attr);
    fuse_reply_entry(req, &entry);
    return;
  }
  fuse_reply_err(req, ENOENT);
}

void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  OperationBegins();
  if (ino != FUSE_ROOT_ID && (ino < kFirstFile || ino >= kFirstFile + kFileCount)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st;
  FillAttr(ino, &st);
  fuse_reply_attr(req, &st, 0);
}

void OnOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  OperationBegins();
  fi->direct_io = 1;  // every read reaches the file system
  fuse_reply_open(req, fi);
}

void OnRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  OperationBegins();
  const std::string name = kNames[ino - kFirstFile];
  if (name != "fast") {
    Held& held = TheHeld();
    std::unique_lock<std::mutex> guard(held.lock);
    held.entered.push_back(name);
    held.changed.notify_all();
    // Bounded, so that a failing test still ends.
    held.changed.wait_for(guard, 20s, [&] { return name == "gate" ? held.gateOpen : held.slowOpen; });
  }
  const size_t length = sizeof kData - 1;
  const size_t at = std::min<size_t>(static_cast<size_t>(offset), length);
  fuse_reply_buf(req, kData + at, std::min(size, length - at));
}

class FuseRequestLoopTest : public ::testing::Test {
 protected:
  void Start(FuseRequestLoopOptions options) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
    {
      Held& held = TheHeld();
      std::lock_guard<std::mutex> guard(held.lock);
      held.entered.clear();
      held.gateOpen = held.slowOpen = false;
    }
    mountPoint = scratch.File("mnt");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    static const fuse_lowlevel_ops ops = [] {
      fuse_lowlevel_ops o{};
      o.lookup = OnLookup;
      o.getattr = OnGetattr;
      o.open = OnOpen;
      o.read = OnRead;
      return o;
    }();
    char program[] = "fuse_request_loop_test";
    char* argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(fuse_session_mount(session, mountPoint.c_str()), 0);
    loop = std::make_unique<FuseRequestLoop>(session, options);
    ASSERT_TRUE(loop->Ready());
    runner = std::thread([this] { loop->Run(); });
  }

  void TearDown() override {
    Release(true, true);
    if (loop != nullptr) {
      loop->Stop();
      runner.join();
      loop.reset();
    }
    if (session != nullptr) {
      fuse_session_unmount(session);
      fuse_session_destroy(session);
    }
  }

  static void Release(bool gate, bool slow) {
    Held& held = TheHeld();
    std::lock_guard<std::mutex> guard(held.lock);
    held.gateOpen = held.gateOpen || gate;
    held.slowOpen = held.slowOpen || slow;
    held.changed.notify_all();
  }

  // Waits (5 s at most) until `count` reads are being served.
  static bool WaitEntered(size_t count) {
    Held& held = TheHeld();
    std::unique_lock<std::mutex> guard(held.lock);
    return held.changed.wait_for(guard, 5s, [&] { return held.entered.size() >= count; });
  }

  static size_t Entered() {
    Held& held = TheHeld();
    std::lock_guard<std::mutex> guard(held.lock);
    return held.entered.size();
  }

  int Open(const std::string& name) { return open((mountPoint + "/" + name).c_str(), O_RDONLY); }

  // Reads an open file of the mount on a thread of its own and closes it;
  // the future holds what was read.
  static std::future<std::string> ReadAsync(int fd) {
    return std::async(std::launch::async, [fd] {
      if (fd < 0) return std::string("open failed");
      char buf[64];
      const ssize_t got = read(fd, buf, sizeof buf);
      const int error = errno;
      close(fd);
      return got < 0 ? std::string("read failed: ") + std::strerror(error) : std::string(buf, static_cast<size_t>(got));
    });
  }

  // Holds the leader in the gate's read while the three slow reads queue up
  // in the kernel behind it, with no thread taking them, then lets the gate
  // go; returns the slow reads' futures (the gate's in `gate`, the time the
  // gate was let go in `released`).
  std::vector<std::future<std::string>> QueueThreeBehindTheGate(std::future<std::string>* gate,
                                                                std::chrono::steady_clock::time_point* released) {
    std::vector<int> files;
    for (const char* name : {"slow0", "slow1", "slow2"}) files.push_back(Open(name));
    *gate = ReadAsync(Open("gate"));
    std::vector<std::future<std::string>> slow;
    if (!WaitEntered(1)) {
      ADD_FAILURE() << "the gate's read never reached the file system";
      Release(true, true);
      return slow;
    }
    for (const int fd : files) slow.push_back(ReadAsync(fd));
    // Nothing tells when a read has reached the kernel's queue: give the
    // three threads ample time to get there.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Entered(), 1u) << "a read was served while the leader was held";
    *released = std::chrono::steady_clock::now();
    Release(true, false);
    return slow;
  }

  test::ScratchDir scratch;
  std::string mountPoint;
  fuse_session* session = nullptr;
  std::unique_ptr<FuseRequestLoop> loop;
  std::thread runner;
};

// One read stuck in the file system (on a lock, a long flush) is served
// alone by the thread that took it; a read of another file that comes
// meanwhile is still taken and answered, by a new leader.
TEST_F(FuseRequestLoopTest, ARequestStuckAloneDoesNotHoldUpTheNext) {
  FuseRequestLoopOptions options;
  options.stall = 20ms;
  Start(options);
  if (IsSkipped()) return;
  const int fastFile = Open("fast");
  std::future<std::string> stuck = ReadAsync(Open("gate"));
  ASSERT_TRUE(WaitEntered(1)) << "the first read never reached the file system";

  std::future<std::string> fast = ReadAsync(fastFile);
  ASSERT_EQ(fast.wait_for(5s), std::future_status::ready) << "a read waited behind a stuck one";
  EXPECT_EQ(fast.get(), kData);

  Release(true, false);
  EXPECT_EQ(stuck.get(), kData);
}

// Requests that are queued together are taken together, up to the
// requests served at once: the thread that takes one hands the lead on
// before serving it, so that all of them are in the file system at once,
// with no wait for the stall limit.
TEST_F(FuseRequestLoopTest, RequestsQueuedTogetherAreServedTogether) {
  FuseRequestLoopOptions options;
  options.stall = 60s;  // the watcher stays out of it
  options.parallel = 3;
  Start(options);
  if (IsSkipped()) return;
  std::future<std::string> gate;
  std::chrono::steady_clock::time_point released;
  std::vector<std::future<std::string>> slow = QueueThreeBehindTheGate(&gate, &released);
  EXPECT_TRUE(WaitEntered(4)) << "only " << Entered() - 1 << " of the 3 queued reads were taken together";
  Release(false, true);
  EXPECT_EQ(gate.get(), kData);
  for (auto& read : slow) EXPECT_EQ(read.get(), kData);
}

// Past the requests served at once, a queued request waits for a serving
// thread to finish rather than a thread of its own (more threads than
// processors only take turns on them); when every serving thread is stuck,
// the watcher wakes a thread for it at the stall limit.
TEST_F(FuseRequestLoopTest, ABurstPastTheParallelRequestsWaitsUntilTheStallLimit) {
  FuseRequestLoopOptions options;
  options.stall = 1s;
  options.parallel = 2;
  Start(options);
  if (IsSkipped()) return;
  std::future<std::string> gate;
  std::chrono::steady_clock::time_point released;
  std::vector<std::future<std::string>> slow = QueueThreeBehindTheGate(&gate, &released);
  ASSERT_TRUE(WaitEntered(3)) << "only " << Entered() - 1 << " of the 3 queued reads were taken";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Entered(), 3u) << "the third queued read was taken while two were served";

  EXPECT_TRUE(WaitEntered(4)) << "the third queued read waited past the stall limit";
  // The lead was left free after the gate's read ended, so the watcher
  // cannot have woken a thread for it sooner than a stall limit after.
  EXPECT_GE(std::chrono::steady_clock::now() - released, 1s) << "the third read was taken before the stall limit";
  Release(false, true);
  EXPECT_EQ(gate.get(), kData);
  for (auto& read : slow) EXPECT_EQ(read.get(), kData);
}

// The call after each request comes on the thread that served it, before
// that thread serves another: requests served alone one after another,
// requests that come together, and one held past the stall limit while a
// new leader serves others.
TEST_F(FuseRequestLoopTest, EveryRequestIsFollowedByTheServedCallOnItsThread) {
  ServedCalls& served = TheServedCalls();
  served.operations = 0;
  served.calls = 0;
  served.missed = 0;
  FuseRequestLoopOptions options;
  options.stall = 20ms;
  options.served = RequestServed;
  Start(options);
  if (IsSkipped()) return;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ReadAsync(Open("fast")).get(), kData);
  std::future<std::string> stuck = ReadAsync(Open("gate"));
  ASSERT_TRUE(WaitEntered(1)) << "the held read never reached the file system";
  std::vector<std::future<std::string>> together;
  for (int i = 0; i < 10; ++i) together.push_back(ReadAsync(Open("fast")));
  for (auto& read : together) EXPECT_EQ(read.get(), kData);
  Release(true, false);
  EXPECT_EQ(stuck.get(), kData);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ReadAsync(Open("fast")).get(), kData);

  EXPECT_EQ(served.missed.load(), 0) << "of " << served.operations.load() << " operations";
  EXPECT_GE(served.calls.load(), served.operations.load());
}

// Between requests the leader asks the device for a moment and then
// sleeps: an idle loop uses no processor time.
TEST_F(FuseRequestLoopTest, AnIdleLoopSleeps) {
  Start(FuseRequestLoopOptions{});
  if (IsSkipped()) return;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ReadAsync(Open("fast")).get(), kData);

  auto cpuTime = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  const auto before = cpuTime();
  std::this_thread::sleep_for(500ms);
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(cpuTime() - before);
  EXPECT_LT(used.count(), 100) << "the idle loop used " << used.count() << " ms of processor time in 500 ms";
}

}  // namespace
}  // namespace cw::hoststack
