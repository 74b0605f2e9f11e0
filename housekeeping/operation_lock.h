#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_lock.h"
#include "platform/file_manager.h"

namespace tarsek {

// One backup, restore, import, deletion or clean at a time per host, across processes and
// within one (the busy text names the first three, which users start most): a lock
// file in the host's temporary directory (see platform::FileLock), taken without waiting and
// dropped by the kernel when its process dies. The operation that holds it lists its working
// items (staging folder, temporary archive, incoming copy) in a record beside the lock file,
// so that housekeeping in any process can leave them alone. Every call is safe from any
// thread; an object keeps no state on disk but that lock and that record.
class OperationLock {
 public:
  // The lock while one operation holds it; destroying it removes the record and releases the
  // lock. Destroy it on any thread, once the operation is over.
  class Hold {
   public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // The working items that the record named when this hold began: those of an operation
    // whose process died before it could remove them. Nothing runs that still needs them.
    const std::vector<std::string>& abandonedItems() const { return abandoned_; }

   private:
    friend class OperationLock;
    Hold(OperationLock& owner, std::unique_ptr<platform::FileLock> lock,
         std::vector<std::string> abandoned);
    OperationLock& owner_;
    std::unique_ptr<platform::FileLock> lock_;
    const std::vector<std::string> abandoned_;
  };

  // `files` writes the record and makes `temporaryDirectory` when it is missing; the lock
  // file itself lies on the real file system there.
  OperationLock(platform::FileManager& files, std::string temporaryDirectory);

  // Takes the lock for one operation without waiting. Null with 423 "Another backup, restore
  // or import is running" when an operation of this or another process holds it, or with the
  // platform's error when the temporary directory or the lock file cannot be made.
  [[nodiscard]] std::unique_ptr<Hold> tryAcquire(Error* error);
  // Adds `path` to the working items of the operation that this object holds the lock for.
  // Call it before making the item, so that nothing can see the item unprotected. Does
  // nothing when this object holds no lock. A record that cannot be written is logged; the
  // item is then protected within this process only.
  void recordWorkingItem(const std::string& path);

  // True when an operation of this process or of another holds the lock now.
  bool isHeld() const;
  // True while an operation holds the lock and `path` is one of its working items, lies
  // inside one, or holds one (removing it would remove the item).
  bool protects(const std::string& path) const;

  std::string lockPath() const;
  std::string recordPath() const;

 private:
  void release();
  void writeRecord(const std::vector<std::string>& items);
  std::vector<std::string> recordedItems() const;

  platform::FileManager& files_;
  const std::string temporaryDirectory_;
  mutable std::mutex mutex_;
  bool holding_ = false;
  std::vector<std::string> items_;
};

}  // namespace tarsek
