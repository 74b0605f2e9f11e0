#pragma once

namespace tarsek::platform {

// Counts the threads it runs that are blocked until another thread or the clock wakes them.
// A worker pool is one: a test that waits for the pool to be quiet treats a worker blocked
// in a dispatch wait or a virtual-clock sleep as quiet, and a woken one as running again.
class WaitTracker {
 public:
  virtual ~WaitTracker() = default;
  // The calling thread is about to block. Called by the blocking thread itself.
  virtual void willBlock() = 0;
  // A thread that called `willBlock` is woken. Called exactly once per `willBlock`, by
  // whoever wakes it and before the woken thread can run, so that no one ever sees the
  // tracker quiet while the woken thread still has work to do.
  virtual void didWake() = 0;

  // The tracker of the calling thread; null on threads that nobody tracks.
  static WaitTracker* current() { return current_; }
  // Called by a worker thread once, before it runs any task.
  static void setCurrent(WaitTracker* tracker) { current_ = tracker; }

 private:
  static inline thread_local WaitTracker* current_ = nullptr;
};

}  // namespace tarsek::platform
