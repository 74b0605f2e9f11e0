#include "archive/digests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/text.h"

namespace tarsek::archive {

void OrderedDigest::add(size_t slot, const char* bytes, size_t length) {
  Slot& s = slots_[slot];
  if (s.mode == Mode::direct) {
    digest_.update(bytes, length);
    return;
  }
  Held held;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (next_ == slot && !draining_) {
        draining_ = true;
        s.mode = Mode::direct;
        held = std::move(s.held);
        s.held = Held();
        break;
      }
      if (reserve(s.held, length)) {
        lock.unlock();
        // Nobody else looks at a slot's held bytes before it is finished, so they are
        // copied without the lock that every worker and the hashing thread take.
        copyInto(s.held, bytes, length);
        return;
      }
      // The slot whose turn it is is on its way: its worker hashes as it goes, and what it
      // frees lets this one go on.
      changed_.wait(lock);
    }
  }
  hash(held);
  digest_.update(bytes, length);
  if (!held.blocks.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    release(held);
    changed_.notify_all();
  }
}

void OrderedDigest::finish(size_t slot, bool contributes, bool readBack) {
  std::unique_lock<std::mutex> lock(mutex_);
  Slot& s = slots_[slot];
  if (s.mode == Mode::direct && !contributes) {
    // Bytes of a file that is not in the tree are in the digest already.
    spoiled_ = true;
  }
  s.done = true;
  s.contributes = contributes;
  s.readBack = contributes && readBack;
  if (s.mode == Mode::direct) {
    ++next_;
  } else if (next_ != slot || draining_) {
    return;
  } else {
    draining_ = true;
  }
  // The slots that are done are taken a run at a time, so that the thread that hashes takes
  // the lock that every worker takes twice a run rather than twice a slot.
  constexpr size_t kMostInRun = 64;
  struct Ready {
    size_t slot;
    Held held;
    bool hashHeld;
    bool readAgain;
  };
  std::vector<Ready> run;
  uint64_t freed = 0;
  while (next_ < slots_.size() && slots_[next_].done) {
    run.clear();
    uint64_t runBytes = 0;
    for (size_t at = next_;
         at < slots_.size() && slots_[at].done && run.size() < kMostInRun && runBytes < budget_ / 8;
         ++at) {
      Slot& ready = slots_[at];
      runBytes += ready.held.blocks.size() * kBlock;
      run.push_back({at, std::move(ready.held),
                     ready.contributes && ready.mode == Mode::held && !ready.readBack,
                     ready.readBack});
      ready.held = Held();
    }
    lock.unlock();
    for (const Ready& ready : run) {
      if (ready.hashHeld) {
        hash(ready.held);
      } else if (ready.readAgain) {
        readBack_(ready.slot, digest_);
      }
    }
    lock.lock();
    for (Ready& ready : run) {
      release(ready.held);
    }
    freed += runBytes;
    next_ += run.size();
    // Waiters are woken in batches: one wake-up per slot would cost more than the hashing.
    if (freed >= budget_ / 8) {
      freed = 0;
      changed_.notify_all();
    }
  }
  draining_ = false;
  changed_.notify_all();
}

bool OrderedDigest::reserve(Held& held, size_t length) {
  const size_t room = held.blocks.size() * kBlock - held.size;
  const size_t wanted = length > room ? (length - room + kBlock - 1) / kBlock : 0;
  if (wanted > free_.size()) {
    return false;
  }
  for (size_t b = 0; b < wanted; ++b) {
    held.blocks.push_back(free_.back());
    free_.pop_back();
  }
  return true;
}

void OrderedDigest::copyInto(Held& held, const char* bytes, size_t length) {
  while (length > 0) {
    const size_t at = held.size % kBlock;
    char* block = held.blocks[held.size / kBlock];
    const size_t piece = std::min(length, kBlock - at);
    std::memcpy(block + at, bytes, piece);
    bytes += piece;
    length -= piece;
    held.size += piece;
  }
}

void TrailingDigest::offer(size_t slot, const char* bytes, size_t length) {
  Slot& s = slots_[slot];
  if (s.dropped) {
    return;  // only the worker writes the flag before the job is through
  }
  std::vector<char*> blocks;
  while (length > 0) {
    // As many blocks as the bytes need and may be had, taken at once.
    const size_t wanted = (length + kBlock - 1) / kBlock;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (hashing_ == slot) {
        room_.wait(lock, [&] { return !free_.empty(); });
      } else if (free_.size() <= kReserved || slot - hashing_ > kCopiedAhead) {
        s.dropped = true;
        return;
      }
      const size_t spare = hashing_ == slot ? free_.size() : free_.size() - kReserved;
      const size_t taken = std::min(wanted, spare);
      blocks.assign(free_.end() - static_cast<std::ptrdiff_t>(taken), free_.end());
      free_.resize(free_.size() - taken);
    }
    std::vector<Piece> pieces;
    pieces.reserve(blocks.size());
    for (char* block : blocks) {
      const size_t piece = std::min(length, kBlock);
      std::memcpy(block, bytes, piece);
      pieces.push_back({block, piece});
      bytes += piece;
      length -= piece;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Piece& piece : pieces) {
      s.pieces.push_back(piece);
      s.copied += piece.length;
    }
    if (hashing_ == slot) {
      ready_.notify_one();
    }
  }
}

void TrailingDigest::markWritten(size_t slot, bool kept) {
  if (!kept) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& s = slots_[slot];
    // Bytes of a file that is not in the tree may be in the digest already.
    spoiled_ = spoiled_ || s.hashedAny;
    for (const Piece& piece : s.pieces) {
      free_.push_back(piece.bytes);
    }
    s.pieces.clear();
    room_.notify_all();
  }
  written_[slot].store(true, std::memory_order_release);
  written_[slot].notify_one();
}

std::optional<std::string> TrailingDigest::run(const Open& open, unsigned readers) {
  std::vector<std::thread> threads;
  for (unsigned r = 0; r < std::max(1u, readers); ++r) {
    threads.emplace_back([&] { readBack(open); });
  }
  platform::Sha256 digest;
  std::vector<Piece> pieces;
  for (size_t slot = 0; slot < slots_.size(); ++slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    hashing_ = slot;
    room_.notify_all();
    Slot& s = slots_[slot];
    while (true) {
      ready_.wait(lock, [&] { return !s.pieces.empty() || s.complete; });
      if (s.pieces.empty()) {
        break;
      }
      pieces.swap(s.pieces);
      s.hashedAny = true;
      lock.unlock();
      for (const Piece& piece : pieces) {
        digest.update(piece.bytes, piece.length);
      }
      lock.lock();
      for (const Piece& piece : pieces) {
        free_.push_back(piece.bytes);
      }
      pieces.clear();
      room_.notify_all();
    }
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (spoiled_) {
    return std::nullopt;
  }
  return platform::toHex(digest.finish());
}

void TrailingDigest::readBack(const Open& open) {
  for (size_t slot = next_++; slot < slots_.size(); slot = next_++) {
    written_[slot].wait(false, std::memory_order_acquire);
    // The worker is through with the slot, and what it handed over stays as it is: the whole
    // file, unless it stopped handing over or handed over nothing.
    Slot& s = slots_[slot];
    uint64_t size = 0;
    std::unique_ptr<platform::FileHandle> file;
    if (s.dropped || s.copied == 0) {
      file = open(slot, &size);
    }
    if (file && s.copied > 0 &&
        !file->seek(static_cast<int64_t>(std::min<uint64_t>(s.copied, INT64_MAX)), SEEK_SET)) {
      file.reset();
    }
    // The file is the one the pass wrote: it ends at the entry's length, which saves the
    // read that would only find its end.
    uint64_t left = file && size > s.copied ? size - s.copied : 0;
    bool complete = left == 0;
    if (complete) {
      std::lock_guard<std::mutex> lock(mutex_);
      s.complete = true;
      if (hashing_ == slot) {
        ready_.notify_one();
      }
    }
    while (!complete) {
      char* block = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(
            lock, [&] { return free_.size() > kReserved || (hashing_ == slot && !free_.empty()); });
        block = free_.back();
        free_.pop_back();
      }
      size_t got = 0;
      for (long n = 0;
           got < kBlock && got < left &&
           (n = file->read(block + got, std::min<uint64_t>(kBlock - got, left - got))) > 0;) {
        got += static_cast<size_t>(n);
      }
      left -= got;
      complete = left == 0 || got < kBlock;
      std::lock_guard<std::mutex> lock(mutex_);
      if (got > 0) {
        s.pieces.push_back({block, got});
      } else {
        free_.push_back(block);
        room_.notify_all();
      }
      s.complete = complete;
      if (hashing_ == slot) {
        ready_.notify_one();
      }
    }
  }
}

}  // namespace tarsek::archive
