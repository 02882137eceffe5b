// fuse_request_loop.cpp - leader/followers service of a FUSE session's
// requests (see the header for why).
#include "fuse_request_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace cw::hoststack {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FuseRequestLoop::FuseRequestLoop(fuse_session* session, FuseRequestLoopOptions options)
    : session_(session), fd_(fuse_session_fd(session)), options_(options) {
  // The leader asks the device without blocking while it spins; its sleep
  // is a poll on the device and the wake-up event.
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return;
  wake_ = eventfd(0, EFD_CLOEXEC);
}

FuseRequestLoop::~FuseRequestLoop() {
  if (wake_ >= 0) close(wake_);
}

/*++
Routine Description:
    Serves the session on the pool's threads (this one among them) and the
    watcher, and returns when all have ended.
--*/
void FuseRequestLoop::Run() {
  if (!Ready()) return;
  std::vector<std::thread> threads;
  try {
    threads.emplace_back([this] { Watch(); });
    for (int i = 1; i < options_.threads; ++i) threads.emplace_back([this] { Serve(); });
  } catch (const std::system_error& error) {
    // The loop serves on the threads that did start (this one at least).
    std::fprintf(stderr, "hoststack: %zu of the FUSE request loop's %d threads started: %s\n", threads.size() + 1,
                 options_.threads + 1, error.what());
  }
  Serve();
  Stop();  // the session ended under this thread: the others end too
  for (std::thread& thread : threads) thread.join();
}

void FuseRequestLoop::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    done_ = true;
  }
  fuse_session_exit(session_);
  if (wake_ >= 0) {
    const uint64_t one = 1;
    // An eventfd write of 8 bytes fails only when the counter would
    // overflow, and then it is readable already.
    (void)!write(wake_, &one, sizeof one);
  }
  followers_.notify_all();
  watcher_.notify_all();
}

int FuseRequestLoopOptions::DefaultParallel() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
  const unsigned processors = std::thread::hardware_concurrency();
  return processors > 0 ? static_cast<int>(processors) : 2;
}

/*++
Routine Description:
    One serving thread: waits for the lead, takes requests as the leader,
    serves each alone while nothing else is queued, and gives up the lead
    before serving a request when another is waiting, waking a follower
    for it while fewer requests than the processors are being served. A
    thread that has served a request takes a free lead at once.
--*/
void FuseRequestLoop::Serve() {
  fuse_buf buf{};
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    followers_.wait(lock, [this] { return !leader_ || done_; });
    if (done_) break;
    leader_ = true;
    leadFreeSince_ = 0;
    lock.unlock();

    int result = 0;
    int serving = 0;
    bool demoted = false;
    for (;;) {
      result = Take(&buf);
      if (result <= 0) break;
      serving = serving_.fetch_add(1, std::memory_order_acq_rel) + 1;
      if (Queued()) break;
      int64_t since = NowNs();
      aloneSince_.store(since, std::memory_order_release);
      fuse_session_process_buf(session_, &buf);
      if (options_.served) options_.served();
      serving_.fetch_sub(1, std::memory_order_acq_rel);
      // Fails when the watcher handed the lead on meanwhile (it marked
      // the time kDemoted, and the new leader may have marked its own).
      if (!aloneSince_.compare_exchange_strong(since, 0, std::memory_order_acq_rel)) {
        demoted = true;
        break;
      }
    }

    lock.lock();
    if (demoted) continue;
    leader_ = false;
    if (result <= 0) {
      // The session ended (or its device failed): every thread stops.
      done_ = true;
      followers_.notify_all();
      watcher_.notify_all();
      break;
    }
    if (serving < options_.parallel) {
      followers_.notify_one();
    } else {
      leadFreeSince_ = NowNs();  // the first thread to finish takes it
    }
    lock.unlock();
    fuse_session_process_buf(session_, &buf);
    if (options_.served) options_.served();
    serving_.fetch_sub(1, std::memory_order_acq_rel);
    lock.lock();
  }
  lock.unlock();
  std::free(buf.mem);
}

/*++
Routine Description:
    The leader's read of the next request: asks the device without
    blocking for the spin time, then sleeps in poll until a request or
    Stop, and asks again.
Return Value:
    The request's size; 0 once the session has ended; a negative errno
    when the device failed.
--*/
int FuseRequestLoop::Take(fuse_buf* buf) {
  const int64_t spin = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.spin).count();
  int64_t spinUntil = NowNs() + spin;
  for (;;) {
    if (fuse_session_exited(session_)) return 0;
    const int result = fuse_session_receive_buf(session_, buf);
    if (result != -EAGAIN && result != -EINTR) return result;
    if (NowNs() < spinUntil) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    MarkBusy(false);
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    (void)poll(waits, 2, -1);  // EINTR: ask again
    MarkBusy(true);
    spinUntil = NowNs() + spin;
  }
}

// Whether another request is waiting in the device's queue.
bool FuseRequestLoop::Queued() const {
  pollfd queued{fd_, POLLIN, 0};
  return poll(&queued, 1, 0) > 0 && (queued.revents & POLLIN) != 0;
}

// The leader goes to sleep (false) or wakes (true); the watcher runs only
// while the loop is busy.
void FuseRequestLoop::MarkBusy(bool busy) {
  std::lock_guard<std::mutex> guard(mutex_);
  busy_ = busy;
  if (busy) watcher_.notify_one();
}

/*++
Routine Description:
    The watcher: while the loop is busy, looks every half stall limit at
    the request the leader serves alone, and when it has taken longer than
    the limit hands the lead to a follower, so that requests queued behind
    it are taken; and wakes a follower for a lead left free for longer
    than the limit while every serving thread is still busy.
--*/
void FuseRequestLoop::Watch() {
  const int64_t stall = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.stall).count();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!done_) {
    if (!busy_) {
      watcher_.wait(lock);
      continue;
    }
    watcher_.wait_for(lock, options_.stall / 2);
    if (!done_ && !leader_ && leadFreeSince_ != 0 && NowNs() - leadFreeSince_ > stall) {
      leadFreeSince_ = 0;
      followers_.notify_one();
      continue;
    }
    int64_t since = aloneSince_.load(std::memory_order_acquire);
    if (done_ || since <= 0 || NowNs() - since <= stall) continue;
    if (aloneSince_.compare_exchange_strong(since, kDemoted, std::memory_order_acq_rel)) {
      leader_ = false;
      followers_.notify_one();
    }
  }
}

}  // namespace cw::hoststack
