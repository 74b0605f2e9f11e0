#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/file_manager.h"

// The digest of the files a pass makes, computed while its workers inflate them: in the
// digest's order, whatever order the files finish in.
namespace tarsek::archive {

// SHA-256 over slots in a fixed order while the slots finish in any order. The slot whose turn
// it is hashes its bytes as they come; a later one keeps them until its turn while the budget
// lasts, and past that waits for room. The workers take the slots in their order, so that the
// slot whose turn it is always has a worker (that one never waits) and what it frees lets the
// others go on. A slot whose bytes were not all given to `add` is read back at its turn. One
// thread hashes at a time.
class OrderedDigest {
 public:
  using ReadBack = std::function<void(size_t slot, platform::Sha256& digest)>;

  // `budget` bytes are set aside at once, in blocks that held bytes go into and come back from,
  // so that what finishes early costs no allocation of its own.
  OrderedDigest(size_t slots, uint64_t budget, ReadBack readBack)
      : slots_(slots),
        blockCount_(std::max<size_t>(1, static_cast<size_t>(budget / kBlock))),
        storage_(new char[blockCount_ * kBlock]),
        readBack_(std::move(readBack)) {
    free_.reserve(blockCount_);
    for (size_t b = blockCount_; b-- > 0;) {
      free_.push_back(storage_.get() + b * kBlock);
    }
    budget_ = blockCount_ * kBlock;
  }

  // Bytes of `slot`, from the one thread that makes it.
  void add(size_t slot, const char* bytes, size_t length);

  // Ends `slot`: `contributes` says whether its file is in the tree, `readBack` that its bytes
  // must be read again (they were not all given to `add`). The thread that calls it may go on
  // to hash the slots after it that are done.
  void finish(size_t slot, bool contributes, bool readBack);

  // The digest once every slot is finished; nothing when it cannot be trusted (a slot's bytes
  // were hashed and its file then failed), so that the caller computes it again.
  std::optional<std::string> result() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spoiled_ || next_ != slots_.size()) {
      return std::nullopt;
    }
    return platform::toHex(digest_.finish());
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  enum class Mode { held, direct };
  // The bytes a slot holds: its blocks in order, each full but the last.
  struct Held {
    std::vector<char*> blocks;
    size_t size = 0;
  };
  struct Slot {
    Mode mode = Mode::held;
    Held held;
    bool done = false;
    bool contributes = false;
    bool readBack = false;
  };

  // Gives `held` the blocks it needs for `length` bytes more, when there are as many free;
  // under the lock.
  bool reserve(Held& held, size_t length);
  // Appends `bytes` to `held`, whose blocks have room for them.
  static void copyInto(Held& held, const char* bytes, size_t length);
  // Gives the blocks of `held` back; under the lock.
  void release(Held& held) {
    free_.insert(free_.end(), held.blocks.begin(), held.blocks.end());
    held = Held();
  }
  // Hashes what `held` holds; by the thread whose turn it is.
  void hash(const Held& held) {
    for (size_t b = 0; b < held.blocks.size(); ++b) {
      digest_.update(held.blocks[b], std::min(kBlock, held.size - b * kBlock));
    }
  }

  std::mutex mutex_;
  // Signalled whenever the turn moves, held bytes are freed or the hashing thread stops.
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  size_t blockCount_;
  std::unique_ptr<char[]> storage_;
  std::vector<char*> free_;
  uint64_t budget_ = 0;
  size_t next_ = 0;
  bool draining_ = false;
  bool spoiled_ = false;
  ReadBack readBack_;
  platform::Sha256 digest_;
};

// The digest of an unpacking, in the digest's order, hashed by the pass's own thread while the
// workers inflate. A worker hands over copies of what it writes of a file soon to be hashed
// while blocks (set aside once) are free; the rest is read back from where the copy stopped by
// a few readers taking the files in order (just written, so read from memory). The hashing
// waits for no system call, no worker waits for it unless its file is being hashed, and a few
// blocks are kept for the file being hashed so that it always gets them.
class TrailingDigest {
 public:
  // Opens the file of a slot whose job is through and says how long it is; nothing when the
  // slot has no file.
  using Open = std::function<std::unique_ptr<platform::FileHandle>(size_t slot, uint64_t* size)>;

  explicit TrailingDigest(size_t slots)
      : written_(std::make_unique<std::atomic<bool>[]>(slots)),
        slots_(slots),
        storage_(new char[kBlocks * kBlock]) {
    free_.reserve(kBlocks);
    for (size_t b = kBlocks; b-- > 0;) {
      free_.push_back(storage_.get() + b * kBlock);
    }
  }

  // Whether `slot`'s file is the one being hashed.
  bool isBeingHashed(size_t slot) const { return hashing_.load(std::memory_order_relaxed) == slot; }

  // The next bytes of `slot`'s file, from the one worker that writes it, when its job is one
  // entry. Copied while there are blocks to spare and the file is at most kCopiedAhead places
  // after the one being hashed; once that stops, the rest is read back.
  void offer(size_t slot, const char* bytes, size_t length);

  // The job of `slot` is through, from the worker that ran it: `kept` says whether its file
  // stays in the tree.
  void markWritten(size_t slot, bool kept);

  // Hashes every slot's bytes in order, with `readers` threads reading back beside this one;
  // the digest in hex, or nothing when a file that failed had bytes in it.
  std::optional<std::string> run(const Open& open, unsigned readers);

 private:
  static constexpr size_t kBlock = 32 * 1024;
  static constexpr size_t kBlocks = 320;
  // The blocks only the file being hashed may take.
  static constexpr size_t kReserved = 64;
  // How far ahead of the hashing a worker's copies may be, in files. The workers soon run far
  // ahead: copies of files that are hashed much later would hold the blocks that the readers
  // need for the files in between.
  static constexpr size_t kCopiedAhead = 64;
  struct Piece {
    char* bytes;
    size_t length;
  };
  struct Slot {
    std::vector<Piece> pieces;
    uint64_t copied = 0;     // what the worker handed over
    bool dropped = false;    // the worker stopped handing over
    bool hashedAny = false;  // some bytes are in the digest
    bool complete = false;   // every byte is in `pieces` or hashed
  };

  // Reads back what the workers could not hand over, a slot at a time in order.
  void readBack(const Open& open);

  std::unique_ptr<std::atomic<bool>[]> written_;
  std::atomic<size_t> next_{0};
  std::mutex mutex_;
  // Signalled when the file being hashed has bytes to hash or is complete.
  std::condition_variable ready_;
  // Signalled when blocks are given back or the hashing moves on.
  std::condition_variable room_;
  std::vector<Slot> slots_;
  std::unique_ptr<char[]> storage_;
  std::vector<char*> free_;
  // Changed under the lock; `isBeingHashed` looks without it.
  std::atomic<size_t> hashing_{0};
  bool spoiled_ = false;
};

}  // namespace tarsek::archive
