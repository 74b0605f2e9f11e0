#include "archive/zip_writer.h"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "archive/entry_names.h"
#include "platform/date_format.h"

namespace tarsek::archive {
namespace {

constexpr uint16_t kUtf8NamesFlag = 1u << 11;
constexpr uint16_t kDataDescriptorFlag = 1u << 3;
constexpr uint16_t kMaximumCompressionFlag = 1u << 1;  // what Deflate level 9 is marked with
constexpr uint16_t kMadeByUnix = (3u << 8) | 45u;      // host system Unix, format version 4.5
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kStored = 0;
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionNeededZip64 = 45;
constexpr uint64_t kZip64Marker = 0xFFFFFFFFull;
constexpr size_t kDictionarySize = 32768;
constexpr size_t kOutputBuffer = 262144;
// Holds a chunk, or what Deflate makes of one at worst.
constexpr size_t kChunkBuffer = ZipWriter::kChunkSize + 4096;
// The memory that pieces not yet written may hold, in chunks per worker: enough that workers
// find more to do while the writer waits for the oldest piece, little enough to bound memory
// whatever the file sizes.
constexpr uint64_t kChunksPerWorker = 2;
// Chunk buffers kept for the next chunks read: the reader takes one back for each chunk, so a
// few are enough, and more would be memory outside the budget.
constexpr size_t kSpareBuffers = 4;
// A small piece weighs at least this much, so that many tiny files do not pile up either.
constexpr uint64_t kSmallestWeight = 4096;
// A streamed file that declares this much gets Zip64 sizes in its local header; one that does
// not may grow to kMostStreamedWithoutZip64 while it is read, which compresses to less than
// 4 GiB even when nothing compresses.
constexpr uint64_t kStreamedZip64Size = 0xE0000000ull;
constexpr uint64_t kMostStreamedWithoutZip64 = 0xF0000000ull;

// The DOS date (high half) and time (low half) of `date` in the device's local time, held
// to the years the format has.
uint32_t dosDateTime(platform::TimePoint date) {
  platform::LocalTime t = platform::localTime(date);
  if (t.year < 1980) {
    t = {1980, 1, 1, 0, 0, 0};
  } else if (t.year > 2107) {
    t = {2107, 12, 31, 23, 59, 58};
  }
  const auto day = static_cast<uint32_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
  const auto time = static_cast<uint32_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  return (day << 16) | time;
}

void put16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, uint64_t v) {
  put32(out, v & 0xFFFFFFFF);
  put32(out, v >> 32);
}
uint64_t weightOf(const std::string& buffer) {
  return std::max<uint64_t>(buffer.capacity(), kSmallestWeight);
}

// A 32-bit field, or the marker that sends the reader to the Zip64 extra field.
uint64_t field32(uint64_t v) {
  return std::min(v, kZip64Marker);
}

// Runs one worker of `Pool`. A type of this file alone, so that the thread state made for
// it stays out of the library's exported symbols.
template <typename Pool>
struct WorkerMain {
  Pool* pool;
  void operator()() const { pool->work(); }
};

}  // namespace

// What the local header, the descriptor and the central directory say of one entry.
struct ZipWriter::Entry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = kDeflated;
  uint32_t dosDateTime = 0;
  uint32_t externalAttributes = 0;
  bool streamed = false;  // CRC and sizes follow the data in a descriptor
  bool zip64Local = false;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t localHeaderOffset = 0;
};

// One unit of work: a whole entry, or one chunk of a streamed one.
struct ZipWriter::Piece {
  size_t entry = 0;
  bool first = true;
  bool last = true;
  bool compress = true;    // false for an entry without data
  std::string input;       // freed once compressed
  std::string dictionary;  // the last 32 KiB before this chunk, for every chunk but the first
  uint64_t weight = 0;     // the memory it holds: its input, then its output
  // Filled in by the worker.
  std::string output;
  uint32_t crc = 0;
  uint64_t inputSize = 0;
  bool ok = false;
  bool done = false;
};

// Worker threads over a queue of pieces; the writer takes them back in the order given.
class ZipWriter::Pool {
 public:
  // Starts up to `workers` threads; fewer when the system refuses more, and std::system_error
  // when it refuses the first.
  explicit Pool(unsigned workers) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back(WorkerMain<Pool>{this});
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          throw;
        }
        break;
      }
    }
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    available_.notify_all();
    for (auto& thread : threads_) {
      thread.join();
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void submit(std::unique_ptr<Piece> piece) {
    {
      std::lock_guard lock(mutex_);
      held_ += piece->weight;
      waiting_.push_back(piece.get());
      ordered_.push_back(std::move(piece));
    }
    available_.notify_one();
  }

  // Whether `weight` more fits `budget`; anything fits when nothing is held.
  bool hasRoom(uint64_t weight, uint64_t budget) {
    std::lock_guard lock(mutex_);
    return held_ == 0 || held_ + weight <= budget;
  }

  // Waits until `weight` more fits `budget` (or nothing is held), or the oldest piece is
  // compressed and can be written to make room.
  void waitForRoom(uint64_t weight, uint64_t budget) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] {
      return held_ == 0 || held_ + weight <= budget ||
             (!ordered_.empty() && ordered_.front()->done);
    });
  }

  // The oldest piece once compressed (waiting for it when `wait`), or null.
  std::unique_ptr<Piece> takeOldest(bool wait) {
    std::unique_lock lock(mutex_);
    if (ordered_.empty()) {
      return nullptr;
    }
    if (wait) {
      done_.wait(lock, [this] { return ordered_.front()->done; });
    } else if (!ordered_.front()->done) {
      return nullptr;
    }
    auto piece = std::move(ordered_.front());
    ordered_.pop_front();
    held_ -= piece->weight;
    return piece;
  }

  // Compresses waiting pieces until the pool stops.
  void work() {
    z_stream stream{};
    // Compressed into this buffer, then copied out at its exact size: a piece that waits to be
    // written then holds no more than its output.
    std::string scratch;
    const bool ready =
        deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) == Z_OK;
    std::unique_lock lock(mutex_);
    while (true) {
      available_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) {
        break;  // what still waits is dropped with the pool
      }
      Piece* piece = waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      bool ok = false;
      try {
        ok = ready && compress(stream, scratch, *piece);
      } catch (const std::bad_alloc&) {
        ok = false;
      }
      lock.lock();
      // What waits to be written holds only its output now, which makes room for more input
      // while an older piece is still being compressed.
      held_ -= piece->weight;
      piece->weight = weightOf(piece->output);
      held_ += piece->weight;
      piece->ok = ok;
      piece->done = true;
      done_.notify_one();
    }
    lock.unlock();
    if (ready) {
      deflateEnd(&stream);
    }
  }

 private:
  // CRC and raw Deflate of the piece's input; a chunk that is not its entry's last ends with a
  // sync flush, so that the next chunk's stream continues it on a byte boundary.
  static bool compress(z_stream& stream, std::string& scratch, Piece& piece) {
    const auto* in = reinterpret_cast<const Bytef*>(piece.input.data());
    piece.inputSize = piece.input.size();
    piece.crc = static_cast<uint32_t>(crc32_z(0, in, piece.input.size()));
    if (!piece.compress) {
      return true;
    }
    if (piece.input.size() > std::numeric_limits<uInt>::max() / 2 ||
        deflateReset(&stream) != Z_OK) {
      return false;
    }
    if (!piece.dictionary.empty() &&
        deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(piece.dictionary.data()),
                             static_cast<uInt>(piece.dictionary.size())) != Z_OK) {
      return false;
    }
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = static_cast<uInt>(piece.input.size());
    // The bound covers a finished stream; a sync flush adds an empty stored block.
    scratch.resize(std::max<size_t>(
        scratch.size(), deflateBound(&stream, static_cast<uLong>(piece.input.size())) + 64));
    size_t produced = 0;
    while (true) {
      const size_t room =
          std::min<size_t>(scratch.size() - produced, std::numeric_limits<uInt>::max());
      stream.next_out = reinterpret_cast<Bytef*>(scratch.data() + produced);
      stream.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&stream, flush);
      produced += room - stream.avail_out;
      if (rc == Z_STREAM_END) {
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return false;
      }
      if (stream.avail_out != 0) {
        if (flush == Z_SYNC_FLUSH && stream.avail_in == 0) {
          break;
        }
        if (rc == Z_BUF_ERROR) {
          return false;  // room left and yet no progress
        }
      } else {
        scratch.resize(scratch.size() * 2);
      }
    }
    if (piece.input.capacity() >= kChunkBuffer && scratch.size() <= kChunkBuffer &&
        produced > kChunkBuffer / 2) {
      // A chunk that hardly compresses: its buffer becomes the next scratch and the scratch its
      // output, so that the buffers go round between the reader, the workers and the writer
      // instead of being made anew. Output that compressed well is copied out at its size.
      scratch.resize(produced);
      piece.output = std::move(scratch);
      scratch = std::move(piece.input);
      scratch.resize(scratch.capacity());
    } else {
      piece.output.assign(scratch, 0, produced);
      piece.input = std::string();
    }
    if (scratch.size() > 2 * kChunkBuffer) {
      scratch = std::string();  // kept for chunks, not for the odd large buffer
    }
    piece.dictionary = std::string();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable available_;           // a piece waits for a worker, or the pool stops
  std::condition_variable done_;                // a piece was compressed
  std::deque<Piece*> waiting_;                  // not yet taken by a worker
  std::deque<std::unique_ptr<Piece>> ordered_;  // every piece not yet written, in archive order
  bool stopping_ = false;
  uint64_t held_ = 0;  // the weight of every piece not yet written
  std::vector<std::thread> threads_;
};

ZipWriter::ZipWriter(platform::FileManager& files, unsigned workers)
    : files_(files),
      workers_(workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency())) {}

ZipWriter::~ZipWriter() = default;

int ZipWriter::open(const std::string& path) {
  // Archives hold keychain items, so one that is made is its owner's only from the start.
  out_ = files_.openForWriting(path, platform::WriteMode::truncate, platform::kOwnerOnlyFileMode);
  if (!out_) {
    return ZIP_ERRNO;
  }
  try {
    pool_ = std::make_unique<Pool>(workers_);
  } catch (const std::system_error&) {
    out_.reset();
    return ZIP_INTERNALERROR;
  }
  entries_.clear();
  buffer_.clear();
  buffer_.reserve(kOutputBuffer);
  offset_ = 0;
  budget_ = workers_ * kChunksPerWorker * kChunkSize;
  failure_ = 0;
  return ZIP_OK;
}

void ZipWriter::fail(int code) {
  if (failure_ == 0) {
    failure_ = code;
  }
}

size_t ZipWriter::beginEntry(const std::string& name, const platform::FileAttributes& attributes,
                             bool folder, bool streamed, bool zip64) {
  Entry entry;
  entry.name = name;
  entry.method = folder ? kStored : kDeflated;
  // Readers decode a name marked UTF-8 as UTF-8 and may refuse the whole archive when it is
  // not, so other names stay unmarked: read as the bytes they are, as entries made on Unix are.
  entry.flags = static_cast<uint16_t>((isValidUtf8(name) ? kUtf8NamesFlag : 0) |
                                      (folder ? 0 : kMaximumCompressionFlag) |
                                      (streamed ? kDataDescriptorFlag : 0));
  entry.dosDateTime = dosDateTime(attributes.modificationDate);
  const uint32_t permissions = attributes.permissions & 07777;
  constexpr uint32_t kDosFolderAttribute = 0x10;
  entry.externalAttributes = folder ? ((S_IFDIR | permissions) << 16) | kDosFolderAttribute
                                    : (S_IFREG | permissions) << 16;
  entry.streamed = streamed;
  entry.zip64Local = zip64;
  entries_.push_back(std::move(entry));
  return entries_.size() - 1;
}

void ZipWriter::enqueue(std::unique_ptr<Piece> piece) {
  piece->weight = weightOf(piece->input);
  // Whatever is compressed at the front is written first; then, while the budget is full,
  // the next piece to finish is waited for.
  while (true) {
    while (writeOldest(false)) {
    }
    if (pool_->hasRoom(piece->weight, budget_)) {
      break;
    }
    pool_->waitForRoom(piece->weight, budget_);
  }
  pool_->submit(std::move(piece));
  while (writeOldest(false)) {
  }
}

bool ZipWriter::writeOldest(bool wait) {
  auto piece = pool_->takeOldest(wait);
  if (!piece) {
    return false;
  }
  writePiece(*piece);
  if (piece->output.capacity() >= kChunkBuffer && spare_.size() < kSpareBuffers) {
    spare_.push_back(std::move(piece->output));
  }
  return true;
}

void ZipWriter::writePiece(Piece& piece) {
  if (!piece.ok) {
    fail(ZIP_INTERNALERROR);
  }
  if (failure_ != 0) {
    return;  // the archive is lost: nothing more is written
  }
  Entry& entry = entries_[piece.entry];
  if (piece.first) {
    entry.localHeaderOffset = offset_;
    entry.crc = piece.crc;
    entry.size = piece.inputSize;
    entry.compressedSize = piece.output.size();
    writeLocalHeader(entry);
  } else {
    entry.crc = static_cast<uint32_t>(
        crc32_combine64(entry.crc, piece.crc, static_cast<z_off64_t>(piece.inputSize)));
    entry.size += piece.inputSize;
    entry.compressedSize += piece.output.size();
  }
  put(piece.output);
  if (piece.last && entry.streamed) {
    std::string descriptor;
    put32(descriptor, 0x08074b50);
    put32(descriptor, entry.crc);
    if (entry.zip64Local) {
      put64(descriptor, entry.compressedSize);
      put64(descriptor, entry.size);
    } else {
      put32(descriptor, entry.compressedSize);
      put32(descriptor, entry.size);
    }
    put(descriptor);
  }
}

void ZipWriter::writeLocalHeader(const Entry& entry) {
  // A streamed entry's CRC and sizes are not known yet: they follow in the descriptor.
  const uint32_t crc = entry.streamed ? 0 : entry.crc;
  const uint64_t size = entry.streamed ? 0 : entry.size;
  const uint64_t compressed = entry.streamed ? 0 : entry.compressedSize;
  const bool zip64 = entry.zip64Local || size >= kZip64Marker || compressed >= kZip64Marker;
  std::string header;
  put32(header, 0x04034b50);
  put16(header, zip64 ? kVersionNeededZip64 : kVersionNeeded);
  put16(header, entry.flags);
  put16(header, entry.method);
  put32(header, entry.dosDateTime);
  put32(header, crc);
  put32(header, zip64 ? kZip64Marker : compressed);
  put32(header, zip64 ? kZip64Marker : size);
  put16(header, entry.name.size());
  put16(header, zip64 ? 20 : 0);
  header += entry.name;
  if (zip64) {
    put16(header, 0x0001);
    put16(header, 16);
    put64(header, size);
    put64(header, compressed);
  }
  put(header);
}

int ZipWriter::addBuffer(const std::string& name, std::string data,
                         const platform::FileAttributes& attributes) {
  if (failure_ != 0) {
    return failure_;
  }
  if (name.size() > kMaxNameLength) {
    return kNameTooLong;
  }
  if (data.size() > std::numeric_limits<uInt>::max() / 2) {
    return ZIP_PARAMERROR;
  }
  try {
    auto piece = std::make_unique<Piece>();
    piece->entry = beginEntry(name, attributes, false, false, false);
    piece->input = std::move(data);
    enqueue(std::move(piece));
  } catch (const std::exception&) {
    fail(ZIP_INTERNALERROR);  // the entry may stand in the directory without its data
    throw;
  }
  return failure_;
}

int ZipWriter::addFolder(const std::string& name, const platform::FileAttributes& attributes) {
  if (name.empty() || name.back() != '/') {
    return ZIP_PARAMERROR;
  }
  if (failure_ != 0) {
    return failure_;
  }
  if (name.size() > kMaxNameLength) {
    return kNameTooLong;
  }
  try {
    auto piece = std::make_unique<Piece>();
    piece->entry = beginEntry(name, attributes, true, false, false);
    piece->compress = false;
    enqueue(std::move(piece));
  } catch (const std::exception&) {
    fail(ZIP_INTERNALERROR);
    throw;
  }
  return failure_;
}

int ZipWriter::addFile(const std::string& name, const std::string& path) {
  if (failure_ != 0) {
    return failure_;
  }
  if (name.size() > kMaxNameLength) {
    return kNameTooLong;
  }
  const auto attributes = files_.attributesOfItem(path);
  auto reader = files_.openRegularFile(path);
  if (!attributes || !reader) {
    return ZIP_ERRNO;
  }
  const bool zip64 = attributes->size >= kStreamedZip64Size;
  try {
    return streamFile(beginEntry(name, *attributes, false, true, zip64), *reader, zip64);
  } catch (const std::exception&) {
    fail(ZIP_INTERNALERROR);  // the entry would end without its last chunk
    throw;
  }
}

int ZipWriter::streamFile(size_t entry, platform::FileHandle& reader, bool zip64) {
  bool readFailed = false;
  uint64_t total = 0;
  // Fills `chunk` up to kChunkSize; shorter only at the end of the file or after a failure.
  const auto readChunk = [&](std::string& chunk) {
    if (!spare_.empty()) {
      chunk = std::move(spare_.back());
      spare_.pop_back();
    } else {
      chunk.reserve(kChunkBuffer);
    }
    chunk.resize(kChunkSize);
    size_t got = 0;
    while (!readFailed && got < kChunkSize) {
      const long n = reader.read(chunk.data() + got, kChunkSize - got);
      if (n <= 0) {
        readFailed = n < 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    chunk.resize(got);
    total += got;
    if (!zip64 && total > kMostStreamedWithoutZip64) {
      readFailed = true;  // it grew beyond what 32-bit sizes hold while it was read
    }
  };
  std::string current;
  std::string dictionary;
  readChunk(current);
  for (bool first = true;; first = false) {
    // One chunk ahead, to know which is the last.
    std::string next;
    if (!readFailed && current.size() == kChunkSize) {
      readChunk(next);
    }
    auto piece = std::make_unique<Piece>();
    piece->entry = entry;
    piece->first = first;
    piece->last = next.empty();
    piece->dictionary = std::move(dictionary);
    piece->input = std::move(current);
    const bool last = piece->last;
    // The next chunk's dictionary: this one's tail, copied while the chunk is still ours.
    std::string tail = last ? std::string() : piece->input.substr(kChunkSize - kDictionarySize);
    enqueue(std::move(piece));
    if (last) {
      break;
    }
    dictionary = std::move(tail);
    current = std::move(next);
  }
  return readFailed ? ZIP_ERRNO : failure_;
}

void ZipWriter::put(const std::string& bytes) {
  offset_ += bytes.size();
  if (buffer_.size() + bytes.size() > kOutputBuffer) {
    flush();
  }
  if (bytes.size() >= kOutputBuffer) {
    if (failure_ == 0 &&
        out_->write(bytes.data(), bytes.size()) != static_cast<long>(bytes.size())) {
      fail(ZIP_ERRNO);
    }
    return;
  }
  buffer_ += bytes;
}

void ZipWriter::flush() {
  if (failure_ == 0 && !buffer_.empty() &&
      out_->write(buffer_.data(), buffer_.size()) != static_cast<long>(buffer_.size())) {
    fail(ZIP_ERRNO);
  }
  buffer_.clear();
}

void ZipWriter::writeCentralDirectory() {
  const uint64_t directoryOffset = offset_;
  std::string record;
  for (const Entry& entry : entries_) {
    std::string extra;
    if (entry.size >= kZip64Marker) {
      put64(extra, entry.size);
    }
    if (entry.compressedSize >= kZip64Marker) {
      put64(extra, entry.compressedSize);
    }
    if (entry.localHeaderOffset >= kZip64Marker) {
      put64(extra, entry.localHeaderOffset);
    }
    const bool zip64 = !extra.empty() || entry.zip64Local;
    record.clear();
    put32(record, 0x02014b50);
    put16(record, kMadeByUnix);
    put16(record, zip64 ? kVersionNeededZip64 : kVersionNeeded);
    put16(record, entry.flags);
    put16(record, entry.method);
    put32(record, entry.dosDateTime);
    put32(record, entry.crc);
    put32(record, field32(entry.compressedSize));
    put32(record, field32(entry.size));
    put16(record, entry.name.size());
    put16(record, extra.empty() ? 0 : extra.size() + 4);
    put16(record, 0);  // comment
    put16(record, 0);  // disk
    put16(record, 0);  // internal attributes
    put32(record, entry.externalAttributes);
    put32(record, field32(entry.localHeaderOffset));
    record += entry.name;
    if (!extra.empty()) {
      put16(record, 0x0001);
      put16(record, extra.size());
      record += extra;
    }
    put(record);
  }
  const uint64_t directorySize = offset_ - directoryOffset;
  const uint64_t count = entries_.size();
  std::string end;
  if (count > 0xFFFF || directoryOffset >= kZip64Marker || directorySize >= kZip64Marker) {
    const uint64_t zip64RecordOffset = offset_;
    put32(end, 0x06064b50);  // Zip64 end of central directory record
    put64(end, 44);
    put16(end, kMadeByUnix);
    put16(end, kVersionNeededZip64);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, directorySize);
    put64(end, directoryOffset);
    put32(end, 0x07064b50);  // its locator
    put32(end, 0);
    put64(end, zip64RecordOffset);
    put32(end, 1);
  }
  put32(end, 0x06054b50);  // the classic end record, its fields saturated
  put16(end, 0);
  put16(end, 0);
  put16(end, std::min<uint64_t>(count, 0xFFFF));
  put16(end, std::min<uint64_t>(count, 0xFFFF));
  put32(end, field32(directorySize));
  put32(end, field32(directoryOffset));
  put16(end, 0);
  put(end);
}

int ZipWriter::close() {
  if (!out_) {
    return ZIP_PARAMERROR;
  }
  while (writeOldest(true)) {
  }
  pool_.reset();
  spare_ = {};
  writeCentralDirectory();
  flush();
  // An archive that was written reaches storage before anyone renames or trusts it.
  if (failure_ == 0 && !out_->synchronize()) {
    fail(ZIP_ERRNO);
  }
  if (!out_->close()) {
    fail(ZIP_ERRNO);
  }
  out_.reset();
  return failure_;
}

}  // namespace tarsek::archive
