#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/central_directory.h"
#include "platform/file_manager.h"

struct libdeflate_decompressor;

// The inflating of entries: each worker's Inflater, and the team of helpers that inflate the
// indexed chunks of large entries beside it.
namespace tarsek::archive {

// Reads and writes of entry data go in pieces of this size.
inline constexpr size_t kChunk = 128 * 1024;
// Entries from this size on are checked and written beside their inflating (those whose
// chunks are indexed are inflated by helpers instead, whatever their size).
inline constexpr uint64_t kHandoffThreshold = 4u << 20;
// The helpers that inflate indexed chunks, at most, and the chunks they hold at once: enough
// to stay ahead of the one thread that hashes or writes the chunks in order.
inline constexpr unsigned kChunkHelpers = 4;
inline constexpr size_t kChunkBuffers = 5;
// Of those buffers, the last few go only to the entry that a digest waits for: its chunks do
// not queue behind those of an entry that is hashed much later.
inline constexpr size_t kChunkBuffersForTheWaitedFor = 3;

using Sink = std::function<bool(const char*, size_t)>;

// Helper threads and buffers that inflate the indexed chunks of large entries side by side,
// shared by every worker of a pass. A worker takes only buffers that are free and never waits
// for one: a worker that holds some may itself wait for the digest, so waiting could last for
// ever. A chunk it finds no buffer for it inflates itself.
class ChunkTeam {
 public:
  struct Task {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t expected = 0;
    bool last = false;
    char* buffer = nullptr;
    // Set by the helper.
    bool done = false;
    std::optional<std::string> failure;
  };

  // `helpers` threads that read the archive at `zipPath` through `files`, and `buffers`
  // buffers of a chunk each.
  ChunkTeam(platform::FileManager& files, const std::string& zipPath, unsigned helpers,
            size_t buffers);
  ~ChunkTeam();
  ChunkTeam(const ChunkTeam&) = delete;
  ChunkTeam& operator=(const ChunkTeam&) = delete;

  // A free buffer of a chunk, or null; the last few only when `waitedFor`.
  char* tryTakeBuffer(bool waitedFor) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() <= (waitedFor ? 0 : kChunkBuffersForTheWaitedFor)) {
      return nullptr;
    }
    char* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  void giveBack(char* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(buffer);
  }
  // Queues `task`, which stays where it is until `wait` has seen it done.
  void submit(Task& task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(&task);
    }
    work_.notify_one();
  }
  void wait(Task& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return task.done; });
  }

 private:
  void run();

  // Reads the chunk of `task` whole into `input` and inflates it in one call, which is quicker
  // than the stream. A chunk that is not its entry's last ends on a byte boundary after a sync
  // flush; an empty final block after it makes it a whole Deflate stream.
  static std::optional<std::string> inflateWhole(libdeflate_decompressor* decompressor,
                                                 platform::FileHandle& archive, const Task& task,
                                                 char* input);

  // An empty stored block marked final.
  static constexpr std::string_view kFinalBlock{"\x01\x00\x00\xff\xff", 5};
  // Room for what Deflate makes of the largest chunk at worst, and the final block.
  static constexpr size_t kWholeChunkInput = kLargestIndexedChunk + 4096;

  platform::FileManager& files_;
  const std::string& zipPath_;
  std::vector<std::unique_ptr<char[]>> storage_;
  std::mutex mutex_;
  std::condition_variable work_;  // a task is queued, or the helpers stop
  std::condition_variable done_;  // a task is done
  std::vector<char*> free_;
  std::deque<Task*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One worker's buffers and inflater, reused from entry to entry.
class Inflater {
 public:
  // `team` (may be null) inflates the chunks of indexed entries.
  explicit Inflater(ChunkTeam* team = nullptr);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates `entry` from `archive` into `sink`; a sink that returns false stops the reading
  // as a failed write. `waitedFor` says whether a digest waits for the entry's bytes now (none
  // given: always), which gives its chunks the team's last buffers. What went wrong (a CRC or
  // length that does not match, data that does not inflate), or nothing.
  std::optional<std::string> pump(platform::FileHandle& archive, const Entry& entry,
                                  const Sink& sink, const std::function<bool()>& waitedFor = {});

 private:
  // A Deflate entry whose data and contents each fit in a buffer is read in one piece and
  // inflated in one call, which is quicker than the stream: `inflated` when its contents, of
  // the declared length, are in `output_`. Anything else (damage, another length, a read that
  // fails) leaves the archive at `data`, for the stream to go through and name what is wrong
  // (`cannotRead` when it cannot go back there).
  enum class Whole { inflated, streamInstead, cannotRead };
  // What one entry's pump has come to: the bytes delivered, their CRC-32, and what went wrong.
  struct Progress {
    uint64_t total = 0;
    uLong crc = crc32(0, nullptr, 0);
    std::optional<std::string> failure;
  };

  // Inflates the indexed chunks of `entry`, whose data starts at `data`, on the team's
  // helpers, a few chunks ahead, and hands them to `deliver` in order; `failure` says what
  // went wrong, if anything did. False, with nothing done, when no buffer was free to begin
  // with: the caller inflates the entry as one stream then.
  bool pumpChunks(platform::FileHandle& archive, uint64_t data, const Entry& entry,
                  const std::function<void(const char*, size_t)>& deliver,
                  const std::function<bool()>& waitedFor, std::optional<std::string>& failure);
  Whole inflateWhole(platform::FileHandle& archive, uint64_t data, const Entry& entry);
  // Reads up to kChunk bytes of the entry's data, no more than `wanted`, into `input_`; a read
  // that fails is the failure of `progress`.
  long readInput(platform::FileHandle& archive, uint64_t wanted, Progress& progress);
  // An entry stored as it is: its bytes go to `deliver` as they are read.
  void pumpStored(platform::FileHandle& archive, const Entry& entry,
                  const std::function<void(const char*, size_t)>& deliver, Progress& progress);
  // A Deflate entry inflated as one stream. From kHandoffThreshold on, a Handoff checks the
  // pieces and gives them to `sink` while the next ones are inflated; smaller entries go to
  // `deliver`.
  void pumpStream(platform::FileHandle& archive, const Entry& entry, const Sink& sink,
                  const std::function<void(const char*, size_t)>& deliver, Progress& progress);

  ChunkTeam* team_;
  std::unique_ptr<char[]> input_;
  std::unique_ptr<char[]> output_;
  libdeflate_decompressor* decompressor_;
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace tarsek::archive
