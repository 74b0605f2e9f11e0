#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarsek::platform {

// The weak reference for completions that may outlive the object that queued them (the
// platform's `__weak self`). The object holds a `WeakSelf` member; each completion captures a
// `WeakRef` and pins the object while it uses it:
//
//   main_.async([weak = weakSelf_.ref()] {
//     if (auto self = weak.lock()) {
//       self->reload();  // the object cannot be destroyed while `self` lives
//     }
//   });
//
// Once destruction has begun `lock` gives an empty pin, and the destructor waits for pins held
// on other threads. A pin on the destroying thread (a completion that destroys its own owner)
// does not block it; such a completion must not touch the object afterwards. A pinned
// completion must not wait for the thread that destroys the owner.

namespace detail {

// How many pins are held on an object, by which threads, and whether it is still there.
// Thread-safe.
class Lifetime {
 public:
  // True, and one more pin held by the calling thread, while the object is alive.
  bool pin();
  // Releases one pin taken on `holder`.
  void unpin(std::thread::id holder);
  // Makes every later `pin` fail, then waits until the only pins left are the calling
  // thread's own.
  void end();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool alive_ = true;
  std::vector<std::thread::id> holders_;
};

}  // namespace detail

template <class T>
class WeakRef;

// A pinned object: non-null while the object was alive at `lock`; the object stays alive
// until the pin is released (destroyed or `reset`). Move-only.
template <class T>
class Pinned {
 public:
  Pinned() = default;
  Pinned(Pinned&& other) noexcept
      : lifetime_(std::move(other.lifetime_)),
        object_(std::exchange(other.object_, nullptr)),
        holder_(other.holder_) {}
  Pinned& operator=(Pinned&& other) noexcept {
    if (this != &other) {
      reset();
      lifetime_ = std::move(other.lifetime_);
      object_ = std::exchange(other.object_, nullptr);
      holder_ = other.holder_;
    }
    return *this;
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  ~Pinned() { reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

  void reset() {
    if (object_ != nullptr) {
      object_ = nullptr;
      lifetime_->unpin(holder_);
    }
    lifetime_.reset();
  }

 private:
  friend class WeakRef<T>;
  Pinned(std::shared_ptr<detail::Lifetime> lifetime, T* object)
      : lifetime_(std::move(lifetime)), object_(object), holder_(std::this_thread::get_id()) {}

  std::shared_ptr<detail::Lifetime> lifetime_;
  T* object_ = nullptr;
  std::thread::id holder_;
};

template <class T>
class WeakSelf;

// A weak reference to an object that holds a `WeakSelf`. Copyable; safe from any thread.
template <class T>
class WeakRef {
 public:
  // Refers to nothing: `lock` always gives an empty pin.
  WeakRef() = default;

  // Pins the object if it is still alive, else returns an empty pin.
  Pinned<T> lock() const {
    if (lifetime_ && lifetime_->pin()) {
      return Pinned<T>(lifetime_, object_);
    }
    return {};
  }

 private:
  friend class WeakSelf<T>;
  WeakRef(std::shared_ptr<detail::Lifetime> lifetime, T* object)
      : lifetime_(std::move(lifetime)), object_(object) {}

  std::shared_ptr<detail::Lifetime> lifetime_;
  T* object_ = nullptr;
};

// The object's side of its weak references. Declare it as the last member, so it is destroyed
// first, or call `invalidate` first thing in the destructor: either way no completion uses the
// object once its members start to go.
template <class T>
class WeakSelf {
 public:
  explicit WeakSelf(T* self) : lifetime_(std::make_shared<detail::Lifetime>()), self_(self) {}
  ~WeakSelf() { invalidate(); }
  WeakSelf(const WeakSelf&) = delete;
  WeakSelf& operator=(const WeakSelf&) = delete;

  // A reference for a completion to capture. Any thread.
  WeakRef<T> ref() const { return WeakRef<T>(lifetime_, self_); }
  // Every later `lock` fails; returns once pins held on other threads are released. Called
  // more than once, the later calls only wait.
  void invalidate() { lifetime_->end(); }

 private:
  std::shared_ptr<detail::Lifetime> lifetime_;
  T* self_;
};

}  // namespace tarsek::platform
