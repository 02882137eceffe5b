// fuse_request_loop.h - serves the requests of a FUSE session on a pool of
// threads, in leader/followers fashion: one thread at a time (the leader)
// reads the next request, and the thread that took a request serves it.
//
// Why not the library's own multithreaded loop: there, every request wakes
// a thread sleeping in the device's read, and a program making one small
// request after another (4 KiB random reads or writes) pays that wake-up
// and the scheduler's switch on every request. Here the leader that took a
// request serves it itself when nothing else is queued, and then goes on
// asking the device for a short while before it sleeps, so that the next
// request of such a program is taken by a thread that is already running.
//
// A request the leader serves alone must never hold up the others: when
// another request is already queued, the leader gives up the lead before
// it serves the request; and a watcher makes a follower the leader when
// the leader has been serving one request alone for longer than a stall
// limit (a request waiting on a lock, a long flush). While the loop is
// idle no thread runs: the leader sleeps in poll, the others on a
// condition.
//
// A burst of queued requests (the kernel's read-ahead sends eight 1 MiB
// reads at once) is served by as many threads as there are processors,
// not by one thread per request: a follower is woken for the lead only
// while fewer requests than that are being served, and otherwise the lead
// waits for the first thread to finish, which takes it without sleeping.
// Ten threads serving eight reads at once shared two processors among
// them; the scheduler left one processor idle while woken threads waited
// on the other, and the read the program needed next finished last. When
// the lead has waited so for longer than the stall limit (every thread
// stuck), the watcher wakes a follower for it.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 31
#endif
#include <fuse_lowlevel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace cw::hoststack {

struct FuseRequestLoopOptions {
  int threads = 10;                             // serving threads
  std::chrono::microseconds spin{30};           // the leader's asking before it sleeps
  std::chrono::microseconds stall{2000};        // a request served alone this long gets a new leader
  int parallel = DefaultParallel();             // requests served at once from a burst
  std::function<void()> served;                 // called on a thread after each request it served
  static int DefaultParallel();                 // the processors this process may use
};

class FuseRequestLoop {
 public:
  // The session's device is switched to non-blocking reads.
  explicit FuseRequestLoop(fuse_session* session, FuseRequestLoopOptions options = {});
  ~FuseRequestLoop();
  FuseRequestLoop(const FuseRequestLoop&) = delete;
  FuseRequestLoop& operator=(const FuseRequestLoop&) = delete;

  // False when the loop could not be set up (its wake-up event); Run then
  // returns at once.
  bool Ready() const { return wake_ >= 0; }

  // Serves requests until the session ends (unmounted, or Stop); returns
  // when every thread it started has finished. Call once.
  void Run();

  // Ends the session and wakes every thread; requests being served are
  // finished first. Any thread, any time, more than once.
  void Stop();

 private:
  void Serve();
  int Take(struct fuse_buf* buf);
  bool Queued() const;
  void Watch();
  void MarkBusy(bool busy);

  fuse_session* session_;
  const int fd_;
  const FuseRequestLoopOptions options_;
  int wake_ = -1;  // eventfd that ends the leader's sleep at Stop

  std::mutex mutex_;
  std::condition_variable followers_;  // wait for the lead
  std::condition_variable watcher_;    // waits while the loop is idle
  bool leader_ = false;                // a thread holds the lead
  int64_t leadFreeSince_ = 0;          // steady-clock ns the lead was left free with no follower woken, or 0
  bool busy_ = true;                   // the leader is not asleep in poll
  bool done_ = false;

  // Steady-clock nanoseconds since the leader began serving a request
  // alone, 0 while it does not; kDemoted once the watcher handed the lead
  // to another thread.
  static constexpr int64_t kDemoted = -1;
  std::atomic<int64_t> aloneSince_{0};
  std::atomic<int> serving_{0};  // requests taken and not yet answered
};

}  // namespace cw::hoststack
