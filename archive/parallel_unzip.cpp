#include "archive/parallel_unzip.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "archive/chunk_index.h"
#include "archive/entry_names.h"
#include "platform/crypto.h"
#include "platform/memory_file_manager.h"
#include "platform/system_log.h"
#include "platform/text.h"

namespace tarsek::archive {

namespace syslog = platform::syslog;
using platform::appendingPathComponent;

namespace {

// Reads and writes of entry data go in pieces of this size.
constexpr size_t kChunk = 128 * 1024;
// A check that computes a digest goes as fast as the one thread that hashes: a few workers
// inflate faster than it hashes, and more only wait for it and for each other. What the digest
// may hold of entries that finished before their turn: the more it holds, the less often a
// worker waits for the turn to reach its entry. (An unpacking's digest trails its workers
// instead: see TrailingDigest.)
constexpr unsigned kHashingWorkers = 4;
constexpr uint64_t kHashingBudget = 10u << 20;
// The threads that read an unpacking's files back for its digest: opening and reading back
// takes one thread longer than hashing what it reads.
constexpr unsigned kTrailingReaders = 3;
// Entries from this size on are checked and written beside their inflating (those whose
// chunks are indexed are inflated by helpers instead, whatever their size).
constexpr uint64_t kHandoffThreshold = 4u << 20;
// The helpers that inflate indexed chunks, at most, and the chunks they hold at once: enough
// to stay ahead of the one thread that hashes or writes the chunks in order.
constexpr unsigned kChunkHelpers = 4;
constexpr size_t kChunkBuffers = 5;
// Of those buffers, the last few go only to the entry that a digest waits for: its chunks do
// not queue behind those of an entry that is hashed much later.
constexpr size_t kChunkBuffersForTheWaitedFor = 3;
// The largest chunk a helper inflates; an index of larger chunks is passed over.
constexpr uint32_t kLargestIndexedChunk = 1u << 20;
// How many names deep the outline that the digest's folder is picked on goes when unpacking.
constexpr size_t kOutlineDepth = 6;
// The code a broken central directory has always been reported with.
constexpr int kBadArchive = -103;
// The code an archive without entries has always been reported with.
constexpr int kNoEntries = -100;
// What a problem of the archive as a whole is reported under, in place of an entry's name.
constexpr const char* kCentralDirectory = "(central directory)";

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralRecord = 0x02014b50;
constexpr uint32_t kEndRecord = 0x06054b50;
constexpr uint32_t kZip64EndRecord = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kCentralRecordSize = 46;
constexpr size_t kLocalHeaderSize = 30;

std::atomic<unsigned> configuredWorkers{0};

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(le16(p)) | (static_cast<uint32_t>(le16(p + 2)) << 16);
}
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}
const unsigned char* bytesOf(const std::string& s, size_t at) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// Reads exactly `length` bytes at `offset`.
bool readAt(platform::FileHandle& handle, uint64_t offset, void* out, size_t length) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || !handle.seek(static_cast<int64_t>(offset), 0)) {
    return false;
  }
  size_t done = 0;
  while (done < length) {
    const long got = handle.read(static_cast<char*>(out) + done, length - done);
    if (got <= 0) {
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

struct Entry {
  std::string name;  // decoded; empty when the entry is to be ignored
  uint64_t recordOffset = 0;
  uint16_t versionMadeBy = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t externalAttributes = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localOffset = 0;
  // The length and CRC-32 of the name's bytes as its record stores them, which its local
  // header must store too.
  uint16_t storedNameLength = 0;
  uint32_t storedNameCrc = 0;
  // Set when its local header stores another name: one of the two copies was damaged.
  bool localNameDiffers = false;
  // Where its data starts in the file, once its local header has been read and its bytes
  // found to lie apart from every other entry's; 0 until then (a local header comes first).
  uint64_t dataOffset = 0;
  // Where its chunks end, when its record says so (few entries have an index).
  std::unique_ptr<const ChunkIndex> chunks;

  bool isSymbolicLink() const {
    return (versionMadeBy >> 8) == 3 && ((externalAttributes >> 16) & S_IFMT) == S_IFLNK;
  }
};

struct Directory {
  std::vector<Entry> entries;
  // Bytes in front of the archive proper (a self-extractor's stub): every offset is shifted.
  uint64_t before = 0;
  // Where the central directory starts in the file.
  uint64_t start = 0;
  // Set when the records end before the count the end record gives.
  bool breaksOff = false;
};

// What the entries of `directory` declare they hold, together. Saturates: a crafted directory
// may declare more than 64 bits hold.
uint64_t declaredTotal(const Directory& directory) {
  uint64_t total = 0;
  for (const Entry& entry : directory.entries) {
    total =
        entry.uncompressedSize > UINT64_MAX - total ? UINT64_MAX : total + entry.uncompressedSize;
  }
  return total;
}

// a + b, or UINT64_MAX when that does not fit.
uint64_t saturatingSum(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// An entry's name as a report shows it: its first bytes, cut at the start of a character.
std::string shownName(const std::string& name) {
  constexpr size_t kShown = 60;
  if (name.size() <= kShown) {
    return name;
  }
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return name.substr(0, cut) + "...";
}

// The data of the first extra field with this ID, if there is one.
std::optional<std::string_view> extraField(std::string_view extra, uint16_t wanted) {
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data()) + at;
    const uint16_t id = le16(p);
    const uint16_t size = le16(p + 2);
    if (at + 4 + size > extra.size()) {
      return std::nullopt;
    }
    if (id == wanted) {
      return extra.substr(at + 4, size);
    }
    at += 4 + size;
  }
  return std::nullopt;
}

// Fills the 64-bit fields that a record marks with all ones from its Zip64 extra field.
void applyZip64(std::string_view extra, Entry& entry, bool wideUncompressed, bool wideCompressed,
                bool wideOffset) {
  const auto field = extraField(extra, 0x0001);
  if (!field) {
    return;
  }
  const auto* at = reinterpret_cast<const unsigned char*>(field->data());
  const unsigned char* end = at + field->size();
  const auto take = [&](bool wide, uint64_t& value) {
    if (wide && at + 8 <= end) {
      value = le64(at);
      at += 8;
    }
  };
  take(wideUncompressed, entry.uncompressedSize);
  take(wideCompressed, entry.compressedSize);
  take(wideOffset, entry.localOffset);
}

// The central directory; nothing when the archive has no end record or its figures do not
// fit the file.
std::optional<Directory> readDirectory(platform::FileHandle& archive) {
  if (!archive.seek(0, SEEK_END)) {
    return std::nullopt;
  }
  const int64_t fileSize = archive.tell();
  if (fileSize < static_cast<int64_t>(kEndRecordSize)) {
    return std::nullopt;
  }
  const auto size = static_cast<uint64_t>(fileSize);
  const uint64_t tailSize = std::min<uint64_t>(size, 0xFFFF + kEndRecordSize);
  std::string tail(tailSize, '\0');
  if (!readAt(archive, size - tailSize, tail.data(), tail.size())) {
    return std::nullopt;
  }
  std::optional<size_t> found;
  for (size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
    if (le32(bytesOf(tail, at)) == kEndRecord) {
      found = at;
      break;
    }
  }
  if (!found) {
    return std::nullopt;
  }
  const uint64_t endPosition = size - tailSize + *found;
  const unsigned char* end = bytesOf(tail, *found);
  uint64_t count = le16(end + 10);
  uint64_t directorySize = le32(end + 12);
  uint64_t directoryOffset = le32(end + 16);
  uint64_t base = endPosition;
  if (endPosition >= 20) {
    unsigned char locator[20];
    if (readAt(archive, endPosition - 20, locator, sizeof locator) &&
        le32(locator) == kZip64Locator) {
      const uint64_t zip64End = le64(locator + 8);
      unsigned char record[56];
      if (!readAt(archive, zip64End, record, sizeof record) || le32(record) != kZip64EndRecord) {
        return std::nullopt;
      }
      count = le64(record + 32);
      directorySize = le64(record + 40);
      directoryOffset = le64(record + 48);
      base = zip64End;
    }
  }
  if (directoryOffset > base || directorySize > base - directoryOffset) {
    return std::nullopt;
  }
  Directory directory;
  directory.before = base - directoryOffset - directorySize;
  directory.start = base - directorySize;
  std::string records(directorySize, '\0');
  if (!readAt(archive, directoryOffset + directory.before, records.data(), records.size())) {
    return std::nullopt;
  }
  // No more records than the directory's bytes hold, whatever the count says.
  directory.entries.reserve(
      static_cast<size_t>(std::min<uint64_t>(count, records.size() / kCentralRecordSize)));
  size_t at = 0;
  for (uint64_t n = 0; n < count; ++n) {
    if (at + kCentralRecordSize > records.size() || le32(bytesOf(records, at)) != kCentralRecord) {
      directory.breaksOff = true;
      break;
    }
    const unsigned char* r = bytesOf(records, at);
    const size_t nameLength = le16(r + 28);
    const size_t extraLength = le16(r + 30);
    const size_t commentLength = le16(r + 32);
    const size_t next = at + kCentralRecordSize + nameLength + extraLength + commentLength;
    if (next > records.size()) {
      directory.breaksOff = true;
      break;
    }
    Entry entry;
    entry.recordOffset = directoryOffset + at;
    entry.versionMadeBy = le16(r + 4);
    entry.flags = le16(r + 8);
    entry.method = le16(r + 10);
    entry.crc = le32(r + 16);
    entry.compressedSize = le32(r + 20);
    entry.uncompressedSize = le32(r + 24);
    entry.externalAttributes = le32(r + 38);
    entry.localOffset = le32(r + 42);
    const std::string_view name(records.data() + at + kCentralRecordSize, nameLength);
    entry.storedNameLength = static_cast<uint16_t>(nameLength);
    entry.storedNameCrc = libdeflate_crc32(0, name.data(), name.size());
    const std::string_view extra(records.data() + at + kCentralRecordSize + nameLength,
                                 extraLength);
    applyZip64(extra, entry, entry.uncompressedSize == 0xFFFFFFFF,
               entry.compressedSize == 0xFFFFFFFF, entry.localOffset == 0xFFFFFFFF);
    if (entry.method == Z_DEFLATED) {
      const auto field = extraField(extra, ChunkIndex::kExtraFieldId);
      auto index = field ? ChunkIndex::decode(*field, entry.uncompressedSize, entry.compressedSize)
                         : std::nullopt;
      if (index && index->chunkSize <= kLargestIndexedChunk) {
        entry.chunks = std::make_unique<const ChunkIndex>(std::move(*index));
      }
    }
    entry.name = decodeEntryName(name, entry.flags, (entry.versionMadeBy >> 8) == 3, extra);
    directory.entries.push_back(std::move(entry));
    at = next;
  }
  return directory;
}

using Sink = std::function<bool(const char*, size_t)>;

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

  ChunkTeam(platform::FileManager& files, const std::string& zipPath, unsigned helpers,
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
  ~ChunkTeam() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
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
  void run() {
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
            failure = inflateChunk(stream, *archive, task.offset, task.size, input.get(),
                                   task.buffer, static_cast<size_t>(task.expected) + 1,
                                   task.expected, task.last, [](const char*, size_t) {});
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

  // Reads the chunk of `task` whole into `input` and inflates it in one call, which is quicker
  // than the stream. A chunk that is not its entry's last ends on a byte boundary after a sync
  // flush; an empty final block after it makes it a whole Deflate stream.
  static std::optional<std::string> inflateWhole(libdeflate_decompressor* decompressor,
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
  explicit Inflater(ChunkTeam* team = nullptr)
      : team_(team),
        input_(new char[kChunk]),
        output_(new char[kChunk]),
        decompressor_(libdeflate_alloc_decompressor()) {
    ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ready_) {
      inflateEnd(&stream_);
    }
    if (decompressor_ != nullptr) {
      libdeflate_free_decompressor(decompressor_);
    }
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates `entry` from `archive` into `sink`; a sink that returns false stops the reading
  // as a failed write. `waitedFor` says whether a digest waits for the entry's bytes now (none
  // given: always), which gives its chunks the team's last buffers. What went wrong (a CRC or
  // length that does not match, data that does not inflate), or nothing.
  std::optional<std::string> pump(platform::FileHandle& archive, const Entry& entry,
                                  const Sink& sink, const std::function<bool()>& waitedFor = {}) {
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
    uint64_t total = 0;
    uLong crc = crc32(0, nullptr, 0);
    std::optional<std::string> failure;
    // Pieces of small entries are checked and passed on here, by the worker itself.
    const auto deliver = [&](const char* bytes, size_t length) {
      crc = libdeflate_crc32(static_cast<uint32_t>(crc), bytes, length);
      total += length;
      if (!sink(bytes, length)) {
        failure = "write failed";
      }
    };
    const auto readInput = [&](uint64_t wanted) -> long {
      const long got =
          archive.read(input_.get(), static_cast<size_t>(std::min<uint64_t>(kChunk, wanted)));
      if (got < 0) {
        failure = "data cannot be inflated (-1)";
      }
      return got;
    };
    const Whole whole = inflateWhole(archive, data, entry);
    if (whole == Whole::cannotRead) {
      return "cannot open entry";
    }
    if (whole == Whole::streamInstead && team_ != nullptr && entry.chunks &&
        pumpChunks(archive, data, entry, deliver, waitedFor, failure)) {
      // Inflated on the team, or what went wrong is in `failure`.
    } else if (whole == Whole::inflated) {
      deliver(output_.get(), static_cast<size_t>(entry.uncompressedSize));
    } else if (entry.method == 0) {
      uint64_t remaining = std::min(entry.compressedSize, entry.uncompressedSize);
      while (!failure && remaining > 0) {
        const long got = readInput(remaining);
        if (got <= 0) {
          break;
        }
        remaining -= static_cast<uint64_t>(got);
        deliver(input_.get(), static_cast<size_t>(got));
      }
    } else {
      inflateReset(&stream_);
      stream_.avail_in = 0;
      std::unique_ptr<Handoff> handoff;
      if (entry.uncompressedSize >= kHandoffThreshold) {
        handoff = std::make_unique<Handoff>(sink);
      }
      uint64_t remainingInput = entry.compressedSize;
      while (!failure && total < entry.uncompressedSize) {
        if (stream_.avail_in == 0 && remainingInput > 0) {
          const long got = readInput(remainingInput);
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
        if (rc == Z_STREAM_END ||
            (rc == Z_BUF_ERROR && stream_.avail_in == 0 && remainingInput == 0)) {
          break;  // the data ends here; the length check below says whether too early
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          failure = platform::format("data cannot be inflated (%d)",
                                     rc == Z_NEED_DICT ? Z_DATA_ERROR : rc);
        }
      }
      if (handoff) {
        const auto [handedCrc, taken] = handoff->finish();
        crc = handedCrc;
        if (!taken && !failure) {
          failure = "write failed";
        }
      }
    }
    if (!failure && total == entry.uncompressedSize && crc != entry.crc) {
      failure = "CRC mismatch";
    } else if (!failure && total != entry.uncompressedSize) {
      failure = platform::format("entry ends after %llu of %llu bytes",
                                 static_cast<unsigned long long>(total),
                                 static_cast<unsigned long long>(entry.uncompressedSize));
    }
    return failure;
  }

 private:
  // A Deflate entry whose data and contents each fit in a buffer is read in one piece and
  // inflated in one call, which is quicker than the stream: `inflated` when its contents, of
  // the declared length, are in `output_`. Anything else (damage, another length, a read that
  // fails) leaves the archive at `data`, for the stream to go through and name what is wrong
  // (`cannotRead` when it cannot go back there).
  enum class Whole { inflated, streamInstead, cannotRead };

  // Inflates the indexed chunks of `entry`, whose data starts at `data`, on the team's
  // helpers, a few chunks ahead, and hands them to `deliver` in order; `failure` says what
  // went wrong, if anything did. False, with nothing done, when no buffer was free to begin
  // with: the caller inflates the entry as one stream then.
  bool pumpChunks(platform::FileHandle& archive, uint64_t data, const Entry& entry,
                  const std::function<void(const char*, size_t)>& deliver,
                  const std::function<bool()>& waitedFor, std::optional<std::string>& failure) {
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
        failure = inflateChunk(stream_, archive, consumeAt, index.compressedSizes[consumed],
                               input_.get(), output_.get(), kChunk, expectedOf(consumed),
                               consumed + 1 == count, deliver);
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
  Whole inflateWhole(platform::FileHandle& archive, uint64_t data, const Entry& entry) {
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

  ChunkTeam* team_;
  std::unique_ptr<char[]> input_;
  std::unique_ptr<char[]> output_;
  libdeflate_decompressor* decompressor_;
  z_stream stream_{};
  bool ready_ = false;
};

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
  void add(size_t slot, const char* bytes, size_t length) {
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

  // Ends `slot`: `contributes` says whether its file is in the tree, `readBack` that its bytes
  // must be read again (they were not all given to `add`). The thread that calls it may go on
  // to hash the slots after it that are done.
  void finish(size_t slot, bool contributes, bool readBack) {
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
      for (size_t at = next_; at < slots_.size() && slots_[at].done && run.size() < kMostInRun &&
                              runBytes < budget_ / 8;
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
  bool reserve(Held& held, size_t length) {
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
  // Appends `bytes` to `held`, whose blocks have room for them.
  static void copyInto(Held& held, const char* bytes, size_t length) {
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

// The digest of an unpacking, in the digest's order, hashed by the thread that runs it while
// the workers inflate. A worker hands over copies of what it writes of a digest file while
// blocks are free (set aside once) and the file is soon to be hashed; what it could not hand
// over is read back, from where the copy stopped, by a few readers that take the files in
// order as their jobs come through (the files were just written, so those reads come from
// memory). The hashing waits for no system call, and no worker waits for the digest unless its
// file is the one being hashed. A few blocks are only for the file being hashed, so that it
// always gets them.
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
  void offer(size_t slot, const char* bytes, size_t length) {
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

  // The job of `slot` is through, from the worker that ran it: `kept` says whether its file
  // stays in the tree.
  void markWritten(size_t slot, bool kept) {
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

  // Hashes every slot's bytes in order, with `readers` threads reading back beside this one;
  // the digest in hex, or nothing when a file that failed had bytes in it.
  std::optional<std::string> run(const Open& open, unsigned readers) {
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
  void readBack(const Open& open) {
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
          room_.wait(lock, [&] {
            return free_.size() > kReserved || (hashing_ == slot && !free_.empty());
          });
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

// One file of the tree: the entries that name it, in archive order.
struct Job {
  std::string relative;  // below the destination
  std::vector<size_t> entries;
  // Its place in the digest order, or npos.
  size_t digestSlot = std::string::npos;
  // The entry whose contents stay, or npos when none came through whole.
  size_t winner = std::string::npos;
  // The winner's contents, when kept (checks only).
  std::string contents;
  // Whether its file is written out to storage as soon as it is written.
  bool writeOut = false;
};

class Pass {
 public:
  Pass(const std::string& zipPath, platform::FileManager& archiveFiles,
       platform::FileManager& files, const std::string& destination, bool toDisk,
       const BundlePacker::KeepContents* keep, const UnpackOptions& options)
      : zipPath_(zipPath),
        archiveFiles_(archiveFiles),
        files_(files),
        destination_(destination),
        toDisk_(toDisk),
        keep_(keep),
        options_(options) {}

  bool run(UnpackResult& result) {
    auto archive = archiveFiles_.openForReading(zipPath_);
    std::optional<Directory> directory;
    if (archive) {
      directory = readDirectory(*archive);
    }
    if (!directory) {
      syslog::writef("[BundlePacker] ERROR: Failed to open zip file: %d", kBadArchive);
      return false;
    }
    if (directory->entries.empty()) {
      syslog::writef("[BundlePacker] ERROR: No entries in zip: %d",
                     directory->breaksOff ? kBadArchive : kNoEntries);
      return false;
    }
    directory_ = std::move(*directory);
    if (auto refused = refusal()) {
      syslog::writef("[BundlePacker] ERROR: Refused zip file: %s", refused->c_str());
      passOver(result, kCentralDirectory, *refused);
      return false;
    }
    if (options_.beforeInflating && !options_.beforeInflating(declaredTotal(directory_))) {
      return false;
    }
    failures_.resize(directory_.entries.size());
    plan();
    chooseDigest(result);
    inflateAll();

    if (!result.digestFolder.empty()) {
      result.digest = (trailing_ ? trailingDigest_
                       : digest_ ? digest_->result()
                                 : std::nullopt)
                          .value_or("");
      if (result.digest.empty()) {
        result.digest = digestAgain();
      }
    }
    for (const Job& job : jobs_) {
      if (job.winner == std::string::npos) {
        if (outlineWritten_) {
          (void)files_.removeItem(targetOf(job));
        }
        continue;
      }
      // Written empty already, unless its contents are kept.
      if (!toDisk_ && (!outlineWritten_ || !job.contents.empty())) {
        Error error;
        if (!files_.writeAtomically(targetOf(job), job.contents, &error)) {
          failures_[job.winner] = error.localizedDescription;
          if (outlineWritten_) {
            (void)files_.removeItem(targetOf(job));
          }
          continue;
        }
      }
      ++result.extracted;
      const Entry& entry = directory_.entries[job.winner];
      result.locations[job.relative] = {entry.recordOffset, job.winner};
    }
    for (size_t i = 0; i < failures_.size(); ++i) {
      if (failures_[i]) {
        passOver(result, directory_.entries[i].name, *failures_[i]);
      }
    }
    if (directory_.breaksOff) {
      passOver(result, kCentralDirectory,
               platform::format("the entry list breaks off (%d)", kBadArchive));
    }
    syslog::writef("[BundlePacker] Extracted %llu files",
                   static_cast<unsigned long long>(result.extracted));
    return true;
  }

 private:
  // Where a job's file goes: made when needed rather than kept, as a pass holds many.
  std::string targetOf(const Job& job) const {
    return appendingPathComponent(destination_, job.relative);
  }

  static void passOver(UnpackResult& result, const std::string& entry, const std::string& what) {
    syslog::writef("[BundlePacker] EXCEPTION extracting %s: %s", entry.c_str(), what.c_str());
    result.problems.push_back({entry, what});
  }

  // Why the archive is refused whole, or nothing: an entry name past the limits that
  // entryNameBeyondLimits sets, which would make the plan's folders and the outline grow with
  // the square of its depth; or two entries whose bytes overlap, which is how a small archive
  // is made to expand into far more than it holds. Each entry's local header, name, extra
  // field and data must lie in a range of their own, before the central directory. Looks at
  // every name and reads every local header, on several threads, then sorts the entries by
  // offset; keeps where each entry's data starts, which is all that inflating it reads of the
  // header.
  std::optional<std::string> refusal() {
    std::vector<Entry>& entries = directory_.entries;
    // Where each entry's bytes start and end in the file; an entry whose local header cannot
    // be read takes the header's room alone, and stays unreadable.
    struct Range {
      uint64_t start;
      uint64_t end;
      size_t entry;
    };
    std::vector<Range> ranges(entries.size());
    // The first entry, in archive order, whose name is past the limits.
    std::atomic<size_t> firstBeyond{SIZE_MAX};
    forEachBatch(entries.size(), [&](size_t from, size_t to) {
      const auto archive = archiveFiles_.openForReading(zipPath_);
      // The local header with the name that follows it, in one read.
      std::vector<unsigned char> header(kLocalHeaderSize + 0xFFFF);
      for (size_t i = from; i < to; ++i) {
        Entry& entry = entries[i];
        if (entryNameBeyondLimits(entry.name)) {
          size_t first = firstBeyond.load();
          while (i < first && !firstBeyond.compare_exchange_weak(first, i)) {
          }
        }
        const uint64_t at = saturatingSum(entry.localOffset, directory_.before);
        ranges[i] = {at, saturatingSum(at, kLocalHeaderSize), i};
        if (!archive || at == UINT64_MAX) {
          continue;
        }
        const bool withName =
            readAt(*archive, at, header.data(), kLocalHeaderSize + entry.storedNameLength);
        if ((withName || readAt(*archive, at, header.data(), kLocalHeaderSize)) &&
            le32(header.data()) == kLocalHeader) {
          const uint16_t nameLength = le16(header.data() + 26);
          const uint64_t data = at + kLocalHeaderSize + nameLength + le16(header.data() + 28);
          ranges[i].end = saturatingSum(data, entry.compressedSize);
          entry.dataOffset = data;
          entry.localNameDiffers = !withName || nameLength != entry.storedNameLength ||
                                   libdeflate_crc32(0, header.data() + kLocalHeaderSize,
                                                    nameLength) != entry.storedNameCrc;
        }
      }
    });
    if (firstBeyond != SIZE_MAX) {
      const std::string& name = entries[firstBeyond].name;
      return platform::format("entry %s: %s", shownName(name).c_str(),
                              entryNameBeyondLimits(name)->c_str());
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
      return a.start != b.start ? a.start < b.start : a.entry < b.entry;
    });
    for (size_t k = 0; k < ranges.size(); ++k) {
      const std::string& name = entries[ranges[k].entry].name;
      if (k + 1 < ranges.size() && ranges[k].end > ranges[k + 1].start) {
        return platform::format("the bytes of entry %s overlap those of entry %s",
                                shownName(name).c_str(),
                                shownName(entries[ranges[k + 1].entry].name).c_str());
      }
      if (ranges[k].end > directory_.start) {
        return platform::format("the bytes of entry %s run into the central directory",
                                shownName(name).c_str());
      }
    }
    return std::nullopt;
  }

  // Calls `work` for runs of the indices below `count`, from one index up to another (not
  // included), on as many threads as the pass has workers (this one among them) when there
  // are enough indices to share.
  void forEachBatch(size_t count, const std::function<void(size_t, size_t)>& work) const {
    constexpr size_t kBatch = 256;
    const unsigned wanted = options_.workers != 0 ? options_.workers : ParallelUnzip::workerCount();
    const size_t threads = std::clamp<size_t>(count / kBatch, 1, std::max(1u, wanted));
    std::atomic<size_t> next{0};
    const auto run = [&] {
      for (size_t from = next.fetch_add(kBatch); from < count; from = next.fetch_add(kBatch)) {
        work(from, std::min(count, from + kBatch));
      }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
      helpers.emplace_back(run);
    }
    run();
    for (std::thread& helper : helpers) {
      helper.join();
    }
  }
  // `forEachBatch`, calling `work` once for each index.
  void forEachIndex(size_t count, const std::function<void(size_t)>& work) const {
    forEachBatch(count, [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        work(i);
      }
    });
  }

  // Makes every folder, sorts out the entries that are passed over and gathers the files, in
  // archive order, on this thread; the names alone are resolved beside it.
  void plan() {
    // What each entry needs is worked out first, without touching the destination; then the
    // folders are made; then the files are gathered.
    enum class Kind : char { skip, folder, file };
    struct Need {
      Kind kind = Kind::skip;
      std::string relative;
      std::string target;
      // The folder it needs, or the destination itself: the start of `target`. Kept as a
      // length, so that the workers that resolve the names make no string of it.
      size_t folderLength = 0;
      std::string_view folder() const { return std::string_view(target).substr(0, folderLength); }
    };
    std::vector<Need> needs(directory_.entries.size());
    std::vector<std::string> folders;  // each parent before the folders below it
    std::unordered_set<std::string> seen;
    const auto needFolder = [&](std::string_view folder) {
      std::vector<std::string> chain;
      for (std::string at(folder);
           platform::isStrictlyInside(at, destination_) && !seen.contains(at);
           at = platform::deletingLastPathComponent(at)) {
        seen.insert(at);
        chain.push_back(at);
      }
      folders.insert(folders.end(), chain.rbegin(), chain.rend());
    };
    // Names are decoded, resolved and sorted out on every core: for an archive of many small
    // files that is most of the plan. Each entry's need and failure are written by one thread
    // only; the folders are gathered in archive order afterwards.
    forEachIndex(directory_.entries.size(), [&](size_t i) {
      const Entry& entry = directory_.entries[i];
      if (entry.name.empty()) {
        return;
      }
      // Which of the two names is the one that was stored cannot be told.
      if (entry.localNameDiffers) {
        failures_[i] = "name differs from the one in its local header";
        return;
      }
      try {
        auto relative = resolveEntryPath(entry.name);
        if (!relative) {
          failures_[i] = "name leads outside the destination";
          return;
        }
        Need& need = needs[i];
        need.target = appendingPathComponent(destination_, *relative);
        need.relative = std::move(*relative);
        if (platform::hasSuffix(need.relative, "/")) {
          // A folder holds no data: an entry that declares some was damaged or crafted.
          if (entry.uncompressedSize != 0) {
            failures_[i] = "folder entry declares data";
            return;
          }
          need.folderLength = need.target.size();
          need.kind = Kind::folder;
          return;
        }
        if (entry.isSymbolicLink()) {
          failures_[i] = "symbolic links are not extracted";
          return;
        }
        need.folderLength = need.target.rfind('/');
        need.kind = Kind::file;
      } catch (const std::exception& e) {
        failures_[i] = e.what();
      }
    });
    // Entries of one folder mostly follow each other: the folder that was just needed is
    // needed again without a look-up.
    std::string_view lastFolder;
    for (Need& need : needs) {
      if (need.kind != Kind::skip) {
        // Names come resolved: no empty names, no slash at the end but a folder's own.
        while (need.folderLength > 1 && need.target[need.folderLength - 1] == '/') {
          --need.folderLength;
        }
        if (need.folder() != lastFolder) {
          needFolder(need.folder());
          lastFolder = need.folder();
        }
      }
    }
    const auto folderFailures = makeFolders(folders);
    const auto failureOf = [&](std::string_view folder) -> std::optional<std::string> {
      if (folderFailures.empty()) {
        return std::nullopt;
      }
      const auto failed = folderFailures.find(std::string(folder));
      if (failed == folderFailures.end()) {
        return std::nullopt;
      }
      return failed->second;
    };
    std::unordered_map<std::string_view, size_t> jobOf;  // keys in `needs`, which outlives it
    jobOf.reserve(needs.size());
    jobs_.reserve(needs.size());
    for (size_t i = 0; i < needs.size(); ++i) {
      Need& need = needs[i];
      if (need.kind == Kind::folder) {
        failures_[i] = failureOf(need.folder());
        declaredFolders_.push_back(std::move(need.relative));
      } else if (need.kind == Kind::file && !(failures_[i] = failureOf(need.folder()))) {
        const auto [place, added] = jobOf.try_emplace(need.target, jobs_.size());
        if (added) {
          Job job;
          job.relative = std::move(need.relative);
          jobs_.push_back(std::move(job));
        }
        jobs_[place->second].entries.push_back(i);
      }
    }
  }

  // Makes `folders` (each parent listed before what is below it), each by one mkdir that is
  // not preceded by a look: below a fresh destination nothing is there yet, and only a refused
  // one is looked at. On disk the folders of one depth are made side by side. What went wrong
  // for each folder that could not be made.
  std::unordered_map<std::string, std::string> makeFolders(
      const std::vector<std::string>& folders) {
    std::map<size_t, std::vector<size_t>> byDepth;
    for (size_t f = 0; f < folders.size(); ++f) {
      byDepth[static_cast<size_t>(std::count(folders[f].begin(), folders[f].end(), '/'))].push_back(
          f);
    }
    std::vector<std::optional<std::string>> failed(folders.size());
    const auto make = [&](size_t f) {
      const std::string& folder = folders[f];
      Error error;
      bool isFolder = false;
      if (!files_.createDirectory(folder, false, &error, platform::kOwnerOnlyFolderMode) &&
          !(files_.fileExists(folder, &isFolder) && isFolder) &&
          !files_.createDirectory(folder, true, &error, platform::kOwnerOnlyFolderMode)) {
        failed[f] = error.localizedDescription;
      }
    };
    // Below this many folders a depth is made on this thread alone.
    constexpr size_t kShared = 64;
    const unsigned wanted = options_.workers != 0 ? options_.workers : ParallelUnzip::workerCount();
    for (const auto& depth : byDepth) {
      const std::vector<size_t>& level = depth.second;
      const size_t threads = toDisk_ && level.size() >= kShared ? std::max(1u, wanted) : 1;
      std::atomic<size_t> next{0};
      const auto run = [&] {
        for (size_t k = next++; k < level.size(); k = next++) {
          make(level[k]);
        }
      };
      std::vector<std::thread> helpers;
      for (size_t t = 1; t < threads; ++t) {
        helpers.emplace_back(run);
      }
      run();
      for (std::thread& helper : helpers) {
        helper.join();
      }
    }
    std::unordered_map<std::string, std::string> out;
    for (size_t f = 0; f < folders.size(); ++f) {
      if (failed[f]) {
        out.emplace(folders[f], std::move(*failed[f]));
      }
    }
    return out;
  }

  // The first kOutlineDepth names of `relative`.
  static std::string_view topOf(std::string_view relative) {
    size_t at = 0;
    for (size_t names = 0; names < kOutlineDepth; ++names) {
      at = relative.find('/', at);
      if (at == std::string_view::npos) {
        return relative;
      }
      ++at;
    }
    return relative.substr(0, at - 1);
  }

  // Asks for the digest's folder on an outline of what was declared and gives its files their
  // places in the digest's order.
  void chooseDigest(UnpackResult& result) {
    if (!options_.digestFolder) {
      return;
    }
    // A check writes its outline anyway: its folders are there already, and its files are
    // written empty now (those that do not come through go again at the end), so that the
    // outline is made once.
    platform::MemoryFileManager own{platform::TimePoint{}};
    platform::FileManager& outline = toDisk_ ? own : files_;
    const std::string root = toDisk_ ? "/unpacked" : destination_;
    if (toDisk_) {
      // Only the top of the tree has a say in where the folder is: what lies deeper than
      // kOutlineDepth names shows only as the folders it is in, each made once.
      (void)outline.createDirectory(root, true);
      std::unordered_set<std::string_view> made;
      const auto outlineFolder = [&](std::string_view relative) {
        if (made.insert(relative).second) {
          (void)outline.createDirectory(appendingPathComponent(root, std::string(relative)), true);
        }
      };
      for (const std::string& relative : declaredFolders_) {
        outlineFolder(topOf(relative));
      }
      for (const Job& job : jobs_) {
        const std::string_view top = topOf(job.relative);
        if (top.size() < job.relative.size()) {
          outlineFolder(top);
          continue;
        }
        const size_t slash = job.relative.rfind('/');
        if (slash != std::string::npos) {
          outlineFolder(std::string_view(job.relative).substr(0, slash));
        }
        (void)outline.writeAtomically(appendingPathComponent(root, job.relative), "");
      }
    } else {
      // The top of the tree now; what lies deeper is written while the entries are inflated.
      for (const Job& job : jobs_) {
        if (topOf(job.relative).size() == job.relative.size()) {
          (void)files_.writeAtomically(targetOf(job), "");
        }
      }
      outlineWritten_ = true;
    }
    const std::string chosen = options_.digestFolder(outline, root);
    if (!platform::hasPrefix(chosen, root + "/")) {
      return;
    }
    result.digestFolder = chosen.substr(root.size() + 1);
    while (platform::hasSuffix(result.digestFolder, "/")) {
      result.digestFolder.pop_back();
    }
    const std::string prefix = result.digestFolder + "/";
    struct Member {
      std::string_view name;  // below the digest's folder
      bool ascii;
      size_t job;
    };
    std::vector<Member> members;
    // The folders whose files are written out, as the start of a name below the digest's folder.
    std::vector<std::string> writtenOut;
    if (toDisk_) {
      for (const std::string& folder : options_.writeOutInDigestFolder) {
        writtenOut.push_back(folder + "/");
      }
    }
    for (size_t j = 0; j < jobs_.size(); ++j) {
      if (platform::hasPrefix(jobs_[j].relative, prefix)) {
        const std::string_view name = std::string_view(jobs_[j].relative).substr(prefix.size());
        members.push_back({name, platform::isAscii(name), j});
        if (std::any_of(writtenOut.begin(), writtenOut.end(), [&](const std::string& start) {
              return platform::hasPrefix(name, start);
            })) {
          jobs_[j].writeOut = true;
          ++writeOutLeft_;
        }
      }
    }
    // By UTF-16 code units, which for two ASCII names is their byte order; names that compare
    // equal (malformed bytes) keep the archive's order.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
      const int order = platform::compareUtf16(a.name, a.ascii, b.name, b.ascii);
      return order != 0 ? order < 0 : a.job < b.job;
    });
    for (size_t slot = 0; slot < members.size(); ++slot) {
      jobs_[members[slot].job].digestSlot = slot;
      slotJobs_.push_back(members[slot].job);
    }
    // The rest first (they are few: property lists and such), then the digest's files in
    // its order, so that few finish before their turn.
    for (size_t j = 0; j < jobs_.size(); ++j) {
      if (jobs_[j].digestSlot == std::string::npos) {
        order_.push_back(j);
      }
    }
    order_.insert(order_.end(), slotJobs_.begin(), slotJobs_.end());
  }

  unsigned workers() const {
    unsigned wanted = options_.workers != 0 ? options_.workers : ParallelUnzip::workerCount();
    if (!slotJobs_.empty() && !toDisk_) {
      wanted = std::min(wanted, kHashingWorkers);
    }
    return static_cast<unsigned>(std::clamp<size_t>(jobs_.size(), 1, std::max(1u, wanted)));
  }

  // On disk: creating a file locks its folder, and workers that create files in one folder at
  // once spin on that lock, so each folder's jobs go to one worker, one after another, the
  // folders in the order of their first job. Entries large enough to be inflated beside their
  // writing go first, each alone, so that none is left to run by itself at the end.
  void dealOutByFolder() {
    std::vector<std::vector<size_t>> groups;
    std::unordered_map<std::string_view, size_t> groupOf;
    std::vector<size_t> large;
    for (const size_t j : order_) {
      const Job& job = jobs_[j];
      if (job.entries.size() == 1 &&
          directory_.entries[job.entries.front()].uncompressedSize >= kHandoffThreshold) {
        large.push_back(j);
        continue;
      }
      const size_t slash = job.relative.rfind('/');
      const std::string_view folder(job.relative.data(), slash == std::string::npos ? 0 : slash);
      const auto [place, added] = groupOf.try_emplace(folder, groups.size());
      if (added) {
        groups.emplace_back();
      }
      groups[place->second].push_back(j);
    }
    std::stable_sort(large.begin(), large.end(), [&](size_t a, size_t b) {
      return directory_.entries[jobs_[a].entries.front()].uncompressedSize >
             directory_.entries[jobs_[b].entries.front()].uncompressedSize;
    });
    order_.clear();
    groupEnds_.clear();
    for (const size_t j : large) {
      order_.push_back(j);
      groupEnds_.push_back(order_.size());
    }
    for (const std::vector<size_t>& group : groups) {
      order_.insert(order_.end(), group.begin(), group.end());
      groupEnds_.push_back(order_.size());
    }
  }

  void inflateAll() {
    if (order_.empty()) {
      for (size_t j = 0; j < jobs_.size(); ++j) {
        order_.push_back(j);
      }
    }
    if (toDisk_) {
      dealOutByFolder();
    } else {
      for (size_t i = 1; i <= order_.size(); ++i) {
        groupEnds_.push_back(i);
      }
    }
    const unsigned count = workers();
    if (std::any_of(directory_.entries.begin(), directory_.entries.end(),
                    [](const Entry& entry) { return entry.chunks != nullptr; })) {
      chunkTeam_ = std::make_unique<ChunkTeam>(archiveFiles_, zipPath_,
                                               std::min(count, kChunkHelpers), kChunkBuffers);
    }
    // Unpacking: the digest trails the workers, on this thread.
    const bool trailing = toDisk_ && !slotJobs_.empty();
    if (trailing) {
      trailing_ = std::make_unique<TrailingDigest>(slotJobs_.size());
    } else if (!slotJobs_.empty()) {
      // The workers take the jobs one by one in `order_`, the digest's files in the digest's
      // order, as the digest needs them to.
      digest_ = std::make_unique<OrderedDigest>(
          slotJobs_.size(), kHashingBudget,
          [this](size_t slot, platform::Sha256& digest) { readBack(slotJobs_[slot], digest); });
    }
    std::atomic<size_t> next{0};
    const auto work = [&] {
      auto archive = archiveFiles_.openForReading(zipPath_);
      Inflater inflater(chunkTeam_.get());
      for (size_t g = next++; g < groupEnds_.size(); g = next++) {
        for (size_t i = g == 0 ? 0 : groupEnds_[g - 1]; i < groupEnds_[g]; ++i) {
          runJob(jobs_[order_[i]], archive.get(), inflater);
        }
      }
    };
    // A check whose outline is written only at its top writes the rest on this thread while
    // the workers inflate: nothing else touches the outline until they are through.
    const bool outlineToFinish = !toDisk_ && outlineWritten_;
    std::vector<std::thread> threads;
    for (unsigned t = outlineToFinish || trailing ? 0 : 1; t < count; ++t) {
      threads.emplace_back(work);
    }
    if (trailing) {
      trailingDigest_ = trailing_->run(
          [this](size_t slot, uint64_t* size) {
            const Job& job = jobs_[slotJobs_[slot]];
            if (job.winner == std::string::npos) {
              return std::unique_ptr<platform::FileHandle>();
            }
            *size = directory_.entries[job.winner].uncompressedSize;
            return files_.openRegularFile(targetOf(job));
          },
          kTrailingReaders);
    } else if (outlineToFinish) {
      for (const Job& job : jobs_) {
        if (topOf(job.relative).size() < job.relative.size()) {
          (void)files_.writeAtomically(targetOf(job), "");
        }
      }
    } else {
      work();
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    if (writeOutSync_.joinable()) {
      writeOutSync_.join();
    }
  }

  void runJob(Job& job, platform::FileHandle* archive, Inflater& inflater) {
    // A file named by several entries is hashed from what stays, once all are through.
    const bool hashing = job.digestSlot != std::string::npos;
    const bool streamed = hashing && job.entries.size() == 1;
    for (const size_t index : job.entries) {
      if (archive == nullptr) {
        failures_[index] = "cannot open entry";
        continue;
      }
      try {
        const Entry& entry = directory_.entries[index];
        const auto hash = [&](const char* bytes, size_t length) {
          if (streamed && digest_) {
            digest_->add(job.digestSlot, bytes, length);
          } else if (streamed) {
            trailing_->offer(job.digestSlot, bytes, length);
          }
        };
        if (toDisk_) {
          failures_[index] = extract(job, entry, *archive, inflater, hash);
        } else {
          const bool keep = keep_ != nullptr && (*keep_)(job.relative, entry.uncompressedSize);
          std::string contents;
          failures_[index] = inflater.pump(*archive, entry, [&](const char* bytes, size_t n) {
            hash(bytes, n);
            if (keep) {
              contents.append(bytes, n);
            }
            return true;
          });
          if (!failures_[index]) {
            job.contents = std::move(contents);
          }
        }
      } catch (const std::exception& e) {
        failures_[index] = e.what();
      }
      if (!failures_[index]) {
        job.winner = index;
      }
    }
    if (hashing && digest_) {
      digest_->finish(job.digestSlot, job.winner != std::string::npos, !streamed);
    } else if (hashing) {
      trailing_->markWritten(job.digestSlot, job.winner != std::string::npos);
    }
    // Syncing one file has the storage keep what the others sent it; on a thread of its own,
    // as this worker has other files to inflate.
    if (job.writeOut && --writeOutLeft_ == 0) {
      writeOutSync_ =
          std::thread([this, path = targetOf(job)] { (void)files_.synchronizeFile(path); });
    }
  }

  // Streams one entry into a temporary file beside the job's target and renames it into
  // place; what went wrong, or nothing.
  std::optional<std::string> extract(const Job& job, const Entry& entry,
                                     platform::FileHandle& archive, Inflater& inflater,
                                     const std::function<void(const char*, size_t)>& hash) {
    // The digest waits for the file only once it is the one being hashed.
    std::function<bool()> waitedFor;
    if (trailing_ && job.digestSlot != std::string::npos) {
      waitedFor = [&] { return trailing_->isBeingHashed(job.digestSlot); };
    }
    const std::string target = targetOf(job);
    std::unique_ptr<platform::FileHandle> out;
    std::string temp;
    if (options_.writeInPlace && job.entries.size() == 1) {
      out = files_.openForWriting(target, platform::WriteMode::createNew,
                                  platform::kOwnerOnlyFileMode);
    }
    if (out) {
      temp = target;
    } else {
      temp = platform::deletingLastPathComponent(target) + "/." +
             platform::lastPathComponent(target) + ".part-" +
             platform::makeUuidString().substr(0, 8);
      out =
          files_.openForWriting(temp, platform::WriteMode::truncate, platform::kOwnerOnlyFileMode);
    }
    if (!out) {
      return "cannot create " + platform::lastPathComponent(temp);
    }
    auto failure = inflater.pump(
        archive, entry,
        [&](const char* bytes, size_t length) {
          hash(bytes, length);
          return out->write(bytes, length) == static_cast<long>(length);
        },
        waitedFor);
    if (!failure && job.writeOut) {
      out->startWriteback();
    }
    if (!failure && !out->close()) {
      failure = "write failed";
    }
    Error error;
    if (!failure && temp != target && !files_.replaceItem(temp, target, &error)) {
      failure = error.localizedDescription;
    }
    if (failure) {
      out.reset();
      files_.discardItem(temp);
    }
    return failure;
  }

  // Hashes the file that `jobs_[j]` left: read from disk, or inflated again from the archive
  // when nothing is written.
  void readBack(size_t j, platform::Sha256& digest) {
    const Job& job = jobs_[j];
    if (job.winner == std::string::npos) {
      return;
    }
    if (toDisk_) {
      if (auto reader = files_.openRegularFile(targetOf(job))) {
        // One thread reads back at a time (the one that hashes), so one block serves them all.
        if (!readBackBlock_) {
          readBackBlock_ = std::make_unique<char[]>(kChunk);
        }
        // The file is the one the pass wrote: it ends at the entry's length, which saves the
        // read that would only find its end.
        uint64_t left = directory_.entries[job.winner].uncompressedSize;
        long got = 0;
        while (left > 0 && (got = reader->read(readBackBlock_.get(), kChunk)) > 0) {
          digest.update(readBackBlock_.get(), static_cast<size_t>(got));
          left -= std::min<uint64_t>(left, static_cast<uint64_t>(got));
        }
      }
      return;
    }
    auto archive = archiveFiles_.openForReading(zipPath_);
    if (!archive) {
      return;
    }
    Inflater inflater(chunkTeam_.get());
    (void)inflater.pump(*archive, directory_.entries[job.winner],
                        [&](const char* bytes, size_t length) {
                          digest.update(bytes, length);
                          return true;
                        });
  }

  // The digest from what the pass left, in order, on this thread.
  std::string digestAgain() {
    platform::Sha256 digest;
    for (const size_t j : slotJobs_) {
      readBack(j, digest);
    }
    return platform::toHex(digest.finish());
  }

  const std::string& zipPath_;
  platform::FileManager& archiveFiles_;
  platform::FileManager& files_;
  const std::string& destination_;
  const bool toDisk_;
  const BundlePacker::KeepContents* keep_;
  const UnpackOptions& options_;

  Directory directory_;
  // What went wrong with each entry; written only by the thread that handles the entry.
  std::vector<std::optional<std::string>> failures_;
  std::vector<Job> jobs_;
  // Every folder the archive declares below the destination by an entry of its own, relative
  // (the files are the jobs').
  std::vector<std::string> declaredFolders_;
  // Jobs in the order workers take them, and the digest's jobs in its order.
  std::vector<size_t> order_;
  // Where each run of `order_` that one worker takes whole ends.
  std::vector<size_t> groupEnds_;
  std::vector<size_t> slotJobs_;
  std::unique_ptr<OrderedDigest> digest_;
  // An unpacking's digest, and what it came to.
  std::unique_ptr<TrailingDigest> trailing_;
  std::optional<std::string> trailingDigest_;
  // Set when an entry's chunks are indexed; kept until the pass ends, as the digest may
  // inflate such an entry again.
  std::unique_ptr<ChunkTeam> chunkTeam_;
  std::unique_ptr<char[]> readBackBlock_;
  // Whether a check has written every file of its outline, empty, before inflating.
  bool outlineWritten_ = false;
  // The jobs whose files are written out that are not through yet, and the sync that follows
  // the last of them.
  std::atomic<size_t> writeOutLeft_{0};
  std::thread writeOutSync_;
};

}  // namespace

unsigned ParallelUnzip::workerCount() {
  const unsigned configured = configuredWorkers.load();
  if (configured != 0) {
    return configured;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void ParallelUnzip::setWorkerCount(unsigned workers) {
  configuredWorkers.store(workers);
}

std::optional<uint64_t> ParallelUnzip::declaredSize(const std::string& zipPath,
                                                    platform::FileManager& files) {
  auto archive = files.openForReading(zipPath);
  if (!archive) {
    return std::nullopt;
  }
  const auto directory = readDirectory(*archive);
  if (!directory) {
    return std::nullopt;
  }
  return declaredTotal(*directory);
}

bool ParallelUnzip::unzip(const std::string& zipPath, const std::string& destination,
                          platform::FileManager& files, const UnpackOptions& options,
                          UnpackResult* result) {
  UnpackResult local;
  UnpackResult& out = result != nullptr ? *result : local;
  out = UnpackResult();
  Pass pass(zipPath, files, files, destination, true, nullptr, options);
  return pass.run(out);
}

bool ParallelUnzip::check(const std::string& zipPath, platform::FileManager& files,
                          platform::FileManager& outline, const std::string& destination,
                          const BundlePacker::KeepContents& keepContents,
                          const UnpackOptions& options, UnpackResult* result) {
  UnpackResult local;
  UnpackResult& out = result != nullptr ? *result : local;
  out = UnpackResult();
  Pass pass(zipPath, files, outline, destination, false, keepContents ? &keepContents : nullptr,
            options);
  return pass.run(out);
}

}  // namespace tarsek::archive
