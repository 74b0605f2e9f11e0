#include "archive/inflating_team.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/text.h"

namespace tarsek::archive {

namespace {

// Hands the inflated pieces of one large entry to a thread of its own that checks their CRC
// and gives them to the sink, so that inflating overlaps writing and hashing. Holds a few
// pieces at most: the inflater waits for a free one.
class Handoff {
 public:
  explicit Handoff(const Sink& sink) : sink_(sink) {
    for (auto& buffer : buffers_) {
      buffer = std::make_unique<char[]>(kChunk);
      free_.push_back(buffer.get());
    }
    consumer_ = std::thread([this] { run(); });
  }
  ~Handoff() { (void)finish(); }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // A buffer of kChunk bytes to inflate into, once one is free.
  char* acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    char* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  // Passes on the first `length` bytes of `buffer` (0: gives it back unused).
  void submit(char* buffer, size_t length) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (length == 0) {
        free_.push_back(buffer);
      } else {
        pieces_.push_back({buffer, length});
      }
    }
    changed_.notify_all();
  }
  // Whether the sink refused a piece; the pieces after it are only checked.
  bool failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  // Waits until every piece is through: their CRC, and whether the sink took them all.
  std::pair<uLong, bool> finish() {
    if (consumer_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
      }
      changed_.notify_all();
      consumer_.join();
    }
    return {crc_, !failed_};
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !pieces_.empty() || done_; });
      if (pieces_.empty()) {
        return;
      }
      const auto [buffer, length] = pieces_.front();
      pieces_.pop_front();
      const bool skip = failed_;
      lock.unlock();
      crc_ = libdeflate_crc32(static_cast<uint32_t>(crc_), buffer, length);
      bool taken = true;
      if (!skip) {
        try {
          taken = sink_(buffer, length);
        } catch (const std::exception&) {
          taken = false;
        }
      }
      lock.lock();
      failed_ = failed_ || !taken;
      free_.push_back(buffer);
      changed_.notify_all();
    }
  }

  const Sink& sink_;
  std::unique_ptr<char[]> buffers_[4];
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char*> free_;
  std::deque<std::pair<char*, size_t>> pieces_;
  bool done_ = false;
  bool failed_ = false;
  uLong crc_ = crc32(0, nullptr, 0);
  std::thread consumer_;
};

// Inflates one chunk of an entry: `size` bytes of raw Deflate at `offset` of `archive`, read
// through `input` (kChunk bytes), which must make exactly `expected` bytes and end the stream
// when `last`, else end on a byte boundary with all of their input used. The bytes go into
// `out`, of `room` bytes, and to `emit` whenever it is full and at the end; none beyond
// `expected` are emitted. What went wrong, or nothing.
std::optional<std::string> inflateChunk(z_stream& stream, platform::FileHandle& archive,
                                        uint64_t offset, uint64_t size, char* input, char* out,
                                        size_t room, uint64_t expected, bool last,
                                        const std::function<void(const char*, size_t)>& emit) {
  if (offset > static_cast<uint64_t>(INT64_MAX) ||
      !archive.seek(static_cast<int64_t>(offset), SEEK_SET) || inflateReset(&stream) != Z_OK) {
    return "cannot open entry";
  }
  stream.avail_in = 0;
  uint64_t remaining = size;
  uint64_t produced = 0;
  size_t filled = 0;
  bool ended = false;
  while (true) {
    if (stream.avail_in == 0 && remaining > 0) {
      const long got =
          archive.read(input, static_cast<size_t>(std::min<uint64_t>(kChunk, remaining)));
      if (got <= 0) {
        return std::string("data cannot be inflated (-1)");
      }
      remaining -= static_cast<uint64_t>(got);
      stream.next_in = reinterpret_cast<Bytef*>(input);
      stream.avail_in = static_cast<uInt>(got);
    }
    if (filled == room) {
      emit(out, filled);
      filled = 0;
    }
    stream.next_out = reinterpret_cast<Bytef*>(out + filled);
    stream.avail_out = static_cast<uInt>(room - filled);
    const int rc = inflate(&stream, Z_NO_FLUSH);
    const size_t made = room - filled - stream.avail_out;
    filled += made;
    produced += made;
    // A chunk that makes more or less than its index says is damaged like any other data.
    if (produced > expected) {
      return platform::format("data cannot be inflated (%d)", Z_DATA_ERROR);
    }
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return platform::format("data cannot be inflated (%d)",
                              rc == Z_NEED_DICT ? Z_DATA_ERROR : rc);
    }
    if (made == 0 && stream.avail_in == 0 && remaining == 0) {
      break;  // the chunk's data is used up
    }
  }
  if (filled > 0) {
    emit(out, filled);
  }
  if (ended != last || produced != expected || stream.avail_in != 0 || remaining != 0) {
    return platform::format("data cannot be inflated (%d)", Z_DATA_ERROR);
  }
  return std::nullopt;
}

}  // namespace

ChunkTeam::ChunkTeam(platform::FileManager& files, const std::string& zipPath, unsigned helpers,
                     size_t buffers)
    : files_(files), zipPath_(zipPath) {
  for (size_t b = 0; b < buffers; ++b) {
    storage_.push_back(std::make_unique<char[]>(kLargestIndexedChunk + 1));
    free_.push_back(storage_.back().get());
  }
  for (unsigned h = 0; h < helpers; ++h) {
    threads_.emplace_back([this] { run(); });
  }
}

ChunkTeam::~ChunkTeam() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void ChunkTeam::run() {
  auto archive = files_.openForReading(zipPath_);
  z_stream stream{};
  const bool ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK;
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  const auto input = std::make_unique<char[]>(kWholeChunkInput);
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      break;
    }
    Task& task = *queue_.front();
    queue_.pop_front();
    lock.unlock();
    std::optional<std::string> failure;
    if (archive == nullptr || !ready) {
      failure = "cannot open entry";
    } else {
      try {
        if (decompressor != nullptr && task.size + kFinalBlock.size() <= kWholeChunkInput) {
          failure = inflateWhole(decompressor, *archive, task, input.get());
        } else {
          // One byte of room more than the chunk makes: a chunk that makes more shows.
          failure = inflateChunk(stream, *archive, task.offset, task.size, input.get(), task.buffer,
                                 static_cast<size_t>(task.expected) + 1, task.expected, task.last,
                                 [](const char*, size_t) {});
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    lock.lock();
    task.failure = std::move(failure);
    task.done = true;
    done_.notify_all();
  }
  lock.unlock();
  if (ready) {
    inflateEnd(&stream);
  }
  if (decompressor != nullptr) {
    libdeflate_free_decompressor(decompressor);
  }
}

std::optional<std::string> ChunkTeam::inflateWhole(libdeflate_decompressor* decompressor,
                                                   platform::FileHandle& archive, const Task& task,
                                                   char* input) {
  const auto size = static_cast<size_t>(task.size);
  if (!readAt(archive, task.offset, input, size)) {
    return std::string("data cannot be inflated (-1)");
  }
  size_t length = size;
  if (!task.last) {
    std::memcpy(input + size, kFinalBlock.data(), kFinalBlock.size());
    length += kFinalBlock.size();
  }
  size_t consumed = 0;
  size_t produced = 0;
  if (libdeflate_deflate_decompress_ex(decompressor, input, length, task.buffer,
                                       static_cast<size_t>(task.expected), &consumed,
                                       &produced) != LIBDEFLATE_SUCCESS ||
      consumed != length || produced != task.expected) {
    return platform::format("data cannot be inflated (%d)", Z_DATA_ERROR);
  }
  return std::nullopt;
}

Inflater::Inflater(ChunkTeam* team)
    : team_(team),
      input_(new char[kChunk]),
      output_(new char[kChunk]),
      decompressor_(libdeflate_alloc_decompressor()) {
  ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
}

Inflater::~Inflater() {
  if (ready_) {
    inflateEnd(&stream_);
  }
  if (decompressor_ != nullptr) {
    libdeflate_free_decompressor(decompressor_);
  }
}

std::optional<std::string> Inflater::pump(platform::FileHandle& archive, const Entry& entry,
                                          const Sink& sink,
                                          const std::function<bool()>& waitedFor) {
  // Where the data starts was found when the entries' bytes were checked to lie apart: an
  // entry whose local header could not be read then is not read now either.
  const uint64_t data = entry.dataOffset;
  if (data == 0 || (entry.flags & 1) != 0 || (entry.method != 0 && entry.method != Z_DEFLATED) ||
      !ready_) {
    return "cannot open entry";
  }
  if (data > static_cast<uint64_t>(INT64_MAX) ||
      !archive.seek(static_cast<int64_t>(data), SEEK_SET)) {
    return "cannot open entry";
  }
  Progress progress;
  // Pieces of small entries are checked and passed on here, by the worker itself.
  const std::function<void(const char*, size_t)> deliver = [&](const char* bytes, size_t length) {
    progress.crc = libdeflate_crc32(static_cast<uint32_t>(progress.crc), bytes, length);
    progress.total += length;
    if (!sink(bytes, length)) {
      progress.failure = "write failed";
    }
  };
  const Whole whole = inflateWhole(archive, data, entry);
  if (whole == Whole::cannotRead) {
    return "cannot open entry";
  }
  if (whole == Whole::streamInstead && team_ != nullptr && entry.chunks &&
      pumpChunks(archive, data, entry, deliver, waitedFor, progress.failure)) {
    // Inflated on the team, or what went wrong is in `failure`.
  } else if (whole == Whole::inflated) {
    deliver(output_.get(), static_cast<size_t>(entry.uncompressedSize));
  } else if (entry.method == 0) {
    pumpStored(archive, entry, deliver, progress);
  } else {
    pumpStream(archive, entry, sink, deliver, progress);
  }
  std::optional<std::string>& failure = progress.failure;
  if (!failure && progress.total == entry.uncompressedSize && progress.crc != entry.crc) {
    failure = "CRC mismatch";
  } else if (!failure && progress.total != entry.uncompressedSize) {
    failure = platform::format("entry ends after %llu of %llu bytes",
                               static_cast<unsigned long long>(progress.total),
                               static_cast<unsigned long long>(entry.uncompressedSize));
  }
  return failure;
}

long Inflater::readInput(platform::FileHandle& archive, uint64_t wanted, Progress& progress) {
  const long got =
      archive.read(input_.get(), static_cast<size_t>(std::min<uint64_t>(kChunk, wanted)));
  if (got < 0) {
    progress.failure = "data cannot be inflated (-1)";
  }
  return got;
}

void Inflater::pumpStored(platform::FileHandle& archive, const Entry& entry,
                          const std::function<void(const char*, size_t)>& deliver,
                          Progress& progress) {
  uint64_t remaining = std::min(entry.compressedSize, entry.uncompressedSize);
  while (!progress.failure && remaining > 0) {
    const long got = readInput(archive, remaining, progress);
    if (got <= 0) {
      break;
    }
    remaining -= static_cast<uint64_t>(got);
    deliver(input_.get(), static_cast<size_t>(got));
  }
}

void Inflater::pumpStream(platform::FileHandle& archive, const Entry& entry, const Sink& sink,
                          const std::function<void(const char*, size_t)>& deliver,
                          Progress& progress) {
  uint64_t& total = progress.total;
  std::optional<std::string>& failure = progress.failure;
  inflateReset(&stream_);
  stream_.avail_in = 0;
  std::unique_ptr<Handoff> handoff;
  if (entry.uncompressedSize >= kHandoffThreshold) {
    handoff = std::make_unique<Handoff>(sink);
  }
  uint64_t remainingInput = entry.compressedSize;
  while (!failure && total < entry.uncompressedSize) {
    if (stream_.avail_in == 0 && remainingInput > 0) {
      const long got = readInput(archive, remainingInput, progress);
      if (got < 0) {
        break;
      }
      remainingInput = got == 0 ? 0 : remainingInput - static_cast<uint64_t>(got);
      stream_.next_in = reinterpret_cast<Bytef*>(input_.get());
      stream_.avail_in = static_cast<uInt>(got);
    }
    char* output = handoff ? handoff->acquire() : output_.get();
    stream_.next_out = reinterpret_cast<Bytef*>(output);
    stream_.avail_out =
        static_cast<uInt>(std::min<uint64_t>(kChunk, entry.uncompressedSize - total));
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    const size_t produced = reinterpret_cast<char*>(stream_.next_out) - output;
    if (handoff) {
      total += produced;
      handoff->submit(output, produced);
      if (handoff->failed()) {
        failure = "write failed";
      }
    } else if (produced > 0) {
      deliver(output, produced);
    }
    if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && stream_.avail_in == 0 && remainingInput == 0)) {
      break;  // the data ends here; the length check of `pump` says whether too early
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failure =
          platform::format("data cannot be inflated (%d)", rc == Z_NEED_DICT ? Z_DATA_ERROR : rc);
    }
  }
  if (handoff) {
    const auto [handedCrc, taken] = handoff->finish();
    progress.crc = handedCrc;
    if (!taken && !failure) {
      failure = "write failed";
    }
  }
}

bool Inflater::pumpChunks(platform::FileHandle& archive, uint64_t data, const Entry& entry,
                          const std::function<void(const char*, size_t)>& deliver,
                          const std::function<bool()>& waitedFor,
                          std::optional<std::string>& failure) {
  const ChunkIndex& index = *entry.chunks;
  const size_t count = index.compressedSizes.size();
  const auto expectedOf = [&](size_t chunk) -> uint64_t {
    return chunk + 1 < count ? index.chunkSize
                             : entry.uncompressedSize - uint64_t{index.chunkSize} * (count - 1);
  };
  // A deque, so that the tasks stay where they are while the helpers hold them.
  std::deque<ChunkTeam::Task> inFlight;
  size_t submitted = 0;
  uint64_t submitAt = data;
  const auto submitMore = [&] {
    while (submitted < count && inFlight.size() < kChunkBuffers) {
      char* buffer = team_->tryTakeBuffer(!waitedFor || waitedFor());
      if (buffer == nullptr) {
        return;
      }
      ChunkTeam::Task& task = inFlight.emplace_back();
      task.offset = submitAt;
      task.size = index.compressedSizes[submitted];
      task.expected = expectedOf(submitted);
      task.last = submitted + 1 == count;
      task.buffer = buffer;
      team_->submit(task);
      submitAt += task.size;
      ++submitted;
    }
  };
  submitMore();
  if (inFlight.empty()) {
    return false;
  }
  uint64_t consumeAt = data;
  for (size_t consumed = 0; consumed < count && !failure; ++consumed) {
    if (inFlight.empty()) {
      // Every buffer is taken: this chunk is inflated here, as it is handed on.
      failure =
          inflateChunk(stream_, archive, consumeAt, index.compressedSizes[consumed], input_.get(),
                       output_.get(), kChunk, expectedOf(consumed), consumed + 1 == count, deliver);
      submitted = consumed + 1;
      submitAt = consumeAt + index.compressedSizes[consumed];
    } else {
      ChunkTeam::Task& task = inFlight.front();
      team_->wait(task);
      if (task.failure) {
        failure = task.failure;
      } else {
        deliver(task.buffer, static_cast<size_t>(task.expected));
      }
      team_->giveBack(task.buffer);
      inFlight.pop_front();
    }
    consumeAt += index.compressedSizes[consumed];
    if (!failure) {
      submitMore();
    }
  }
  // Chunks still on their way after a failure finish before their buffers go back.
  for (ChunkTeam::Task& task : inFlight) {
    team_->wait(task);
    team_->giveBack(task.buffer);
  }
  return true;
}

Inflater::Whole Inflater::inflateWhole(platform::FileHandle& archive, uint64_t data,
                                       const Entry& entry) {
  if (entry.method != Z_DEFLATED || decompressor_ == nullptr || entry.compressedSize > kChunk ||
      entry.uncompressedSize > kChunk || entry.uncompressedSize == 0) {
    return Whole::streamInstead;
  }
  const auto length = static_cast<size_t>(entry.compressedSize);
  size_t done = 0;
  while (done < length) {
    const long got = archive.read(input_.get() + done, length - done);
    if (got <= 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  size_t produced = 0;
  size_t consumed = 0;
  if (done == length &&
      libdeflate_deflate_decompress_ex(decompressor_, input_.get(), length, output_.get(),
                                       static_cast<size_t>(entry.uncompressedSize), &consumed,
                                       &produced) == LIBDEFLATE_SUCCESS &&
      produced == entry.uncompressedSize) {
    return Whole::inflated;
  }
  return archive.seek(static_cast<int64_t>(data), SEEK_SET) ? Whole::streamInstead
                                                            : Whole::cannotRead;
}

}  // namespace tarsek::archive
