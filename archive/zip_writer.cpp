#include "archive/zip_writer.h"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "archive/chunk_index.h"
#include "archive/entry_names.h"
#include "platform/date_format.h"
#include "platform/host.h"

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
constexpr size_t kOutputBuffer = 262144;
// How much of the archive is written before its writing to storage is started.
constexpr uint64_t kWritebackStep = 16u << 20;
// Every input buffer holds a chunk and room to spare.
constexpr size_t kBufferSize = ZipWriter::kChunkSize + 4096;
// Beyond Deflate's own bound for one stream: the empty stored block of a sync flush, and room
// to spare.
constexpr size_t kFlushSlack = 64;
// A streamed file that declares this much gets Zip64 sizes in its local header; one that does
// not may grow to kMostStreamedWithoutZip64 while it is read, which compresses to less than
// 4 GiB even when nothing compresses.
constexpr uint64_t kStreamedZip64Size = 0xE0000000ull;
constexpr uint64_t kMostStreamedWithoutZip64 = 0xF0000000ull;

// The most entries gathered in one slot: enough that tiny files go to the workers in units of
// some size, few enough that the item lists are made once, with the slots.
constexpr size_t kMostItems = 256;
// Input buffers beyond one per worker and the reader's two, for slots that wait for a worker.
constexpr size_t kBuffersAhead = 2;
// Compressed output goes into blocks of this size, so that a slot that waits to be written
// holds what its data compressed to, not a whole buffer.
constexpr size_t kOutputBlock = 16384;
// The blocks the oldest slot may need: what a slot makes at most, kept free for it alone, so
// that it can always be compressed and written whatever the slots behind it hold.
constexpr size_t kReservedBlocks = (kBufferSize + kOutputBlock - 1) / kOutputBlock + 1;
// Output blocks per worker beyond the reserve, for outputs of slots compressed while an older
// one is still being compressed: the further the workers may run ahead of a slow chunk.
constexpr size_t kBlocksPerWorker = 64;
// Slots beyond those that hold an input buffer: the compressed ones waiting to be written.
constexpr size_t kSlotsWaiting = 96;

// The most output that `size` bytes of input can make as one entry's stream or chunk.
size_t outputBound(size_t size) {
  return compressBound(static_cast<uLong>(size)) + kFlushSlack;
}

// A buffer of kBufferSize bytes, left uninitialised: its pages cost memory only once used.
std::unique_ptr<char[]> newBuffer() {
  return std::unique_ptr<char[]>(new char[kBufferSize]);
}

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
// A 32-bit field, or the marker that sends the reader to the Zip64 extra field.
uint64_t field32(uint64_t v) {
  return std::min(v, kZip64Marker);
}

// Runs one worker of `Pool`. A type of this file alone, so that the thread state made for
// it stays out of the library's exported symbols.
template <typename Pool>
struct WorkerMain {
  Pool* pool;
  size_t worker;
  void operator()() const { pool->work(worker); }
};

}  // namespace

// What the local header, the descriptor and the central directory say of one entry.
struct ZipWriter::Entry {
  size_t nameOffset = 0;  // in `names_`, where the names of every entry stand side by side
  size_t nameSize = 0;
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
  // What each chunk of a streamed entry compressed to, in order.
  std::vector<uint32_t> chunkSizes;
};

// One entry's data in a slot: the whole of a small entry, or one chunk of a streamed one.
struct ZipWriter::Item {
  size_t entry = 0;
  size_t inputOffset = 0;  // in the slot's buffer
  size_t inputSize = 0;
  bool first = true;     // the local header goes before it
  bool last = true;      // its stream ends with it
  bool compress = true;  // false for a folder
  // Filled in by the worker.
  size_t outputOffset = 0;
  size_t outputSize = 0;
  uint32_t crc = 0;
};

// One unit of work: a buffer with the items read into it. The reader fills it, one worker
// compresses it into output blocks and hands the buffer back, the writer writes the blocks and
// hands them back with the slot.
struct ZipWriter::Slot {
  std::unique_ptr<char[]> buffer;  // kBufferSize bytes of input; null when free or compressed
  std::vector<char*> blocks;       // the output, kOutputBlock bytes a block, the last one part
  std::vector<Item> items;
  size_t inputEnd = 0;  // the first byte of the buffer not read into
  size_t bound = 0;     // the most output the items make
  bool ok = false;
  bool done = false;

  void reset() {
    blocks.clear();
    items.clear();
    inputEnd = 0;
    bound = 0;
    ok = false;
    done = false;
  }
};

// Worker threads over a queue of slots; the writer takes them back in the order given. Every
// buffer, output block and Deflate state is made here, on the calling thread, before the
// workers start. A worker hands its slot's input buffer back as soon as it is compressed, and
// the output waits in as many blocks as it fills: while the oldest slot is still being
// compressed, the workers go on with the slots behind it until the blocks run short.
// kReservedBlocks of them are kept for the oldest slot alone, so that it can always be finished.
class ZipWriter::Pool {
 public:
  // Makes `buffers` input buffers (at least 4), `blocks` output blocks beyond the reserve and
  // slots for them, and starts up to `workers` threads; fewer when the system refuses more,
  // and std::system_error when it refuses the first. std::bad_alloc when the memory is not
  // there.
  Pool(unsigned workers, size_t buffers, size_t blocks) {
    buffers = std::max<size_t>(buffers, 4);
    slots_.resize(buffers + kSlotsWaiting);
    for (Slot& slot : slots_) {
      slot.items.reserve(kMostItems);
      slot.blocks.reserve(kReservedBlocks);
      free_.push_back(&slot);
    }
    for (size_t i = 0; i < buffers; ++i) {
      buffers_.push_back(newBuffer());
    }
    // Left uninitialised, as the buffers are; the blocks given out last are taken first, so
    // that a small archive touches few of them.
    blocks += kReservedBlocks;
    arena_ = std::unique_ptr<char[]>(new char[blocks * kOutputBlock]);
    for (size_t i = blocks; i-- > 0;) {
      blocks_.push_back(arena_.get() + i * kOutputBlock);
    }
    for (unsigned i = 0; i < workers; ++i) {
      auto worker = std::make_unique<Worker>();
      worker->ready = deflateInit2(&worker->stream, 9, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                                   Z_DEFAULT_STRATEGY) == Z_OK;
      workers_.push_back(std::move(worker));
    }
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back(WorkerMain<Pool>{this, i});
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
    room_.notify_all();
    for (auto& thread : threads_) {
      thread.join();
    }
    for (auto& worker : workers_) {
      if (worker->ready) {
        deflateEnd(&worker->stream);
      }
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A slot that nobody holds, without a buffer, or null. The writer's thread alone calls this
  // and `release`.
  Slot* takeFree() {
    if (free_.empty()) {
      return nullptr;
    }
    Slot* slot = free_.back();
    free_.pop_back();
    return slot;
  }
  // Takes back a slot that was written or not used, its buffer and its blocks.
  void release(Slot* slot) {
    bool blocks = false;
    {
      std::lock_guard lock(mutex_);
      if (slot->buffer) {
        buffers_.push_back(std::move(slot->buffer));
      }
      blocks = !slot->blocks.empty();
      blocks_.insert(blocks_.end(), slot->blocks.begin(), slot->blocks.end());
    }
    if (blocks) {
      room_.notify_all();
    }
    slot->reset();
    free_.push_back(slot);
  }

  // A buffer for the reader, waiting for one; null once the oldest slot is compressed, which the
  // writer then writes to hand its blocks back to the workers.
  std::unique_ptr<char[]> takeBuffer() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] {
      return !buffers_.empty() || (!ordered_.empty() && ordered_.front()->done);
    });
    if (buffers_.empty()) {
      return nullptr;
    }
    auto buffer = std::move(buffers_.back());
    buffers_.pop_back();
    return buffer;
  }

  void submit(Slot* slot) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(slot);
      ordered_.push_back(slot);
    }
    available_.notify_one();
  }

  // The oldest slot once compressed (waiting for it when `wait`), or null.
  Slot* takeOldest(bool wait) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mutex_);
      if (ordered_.empty()) {
        return nullptr;
      }
      if (wait) {
        done_.wait(lock, [this] { return ordered_.front()->done; });
      } else if (!ordered_.front()->done) {
        return nullptr;
      }
      slot = ordered_.front();
      ordered_.pop_front();
    }
    // The next slot is the oldest now: its worker may take the reserve.
    room_.notify_all();
    return slot;
  }

  // Compresses waiting slots on worker `index` until the pool stops.
  void work(size_t index) {
    Worker& worker = *workers_[index];
    std::unique_lock lock(mutex_);
    while (true) {
      available_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) {
        break;  // what still waits is dropped with the pool
      }
      Slot* slot = waiting_.front();
      waiting_.pop_front();
      lock.unlock();
      const bool ok = worker.ready && compress(worker.stream, *slot);
      lock.lock();
      // The input is free for the reader; the output stays with the slot.
      buffers_.push_back(std::move(slot->buffer));
      slot->ok = ok;
      slot->done = true;
      done_.notify_one();
    }
  }

 private:
  struct Worker {
    z_stream stream{};
    bool ready = false;
  };

  // An output block for `slot`, waiting until there is one it may take: the oldest slot takes
  // any, the others only while the reserve stays whole. Null once the pool stops.
  char* takeBlock(const Slot* slot) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return stopping_ || blocks_.size() > kReservedBlocks ||
             (!blocks_.empty() && ordered_.front() == slot);
    });
    if (stopping_) {
      return nullptr;
    }
    char* block = blocks_.back();
    blocks_.pop_back();
    return block;
  }

  // CRC and raw Deflate of every item, one after the other into the slot's blocks. A chunk
  // that is not its entry's last ends with a sync flush, so that the next chunk's stream
  // continues it on a byte boundary. No chunk takes the one before it as its dictionary: that
  // would save a thousandth of the size, and a reader could then only inflate the chunks one
  // after the other.
  bool compress(z_stream& stream, Slot& slot) {
    const auto* in = reinterpret_cast<const Bytef*>(slot.buffer.get());
    size_t produced = 0;  // of every item before this one, in the blocks
    stream.avail_out = 0;
    for (Item& item : slot.items) {
      item.crc = static_cast<uint32_t>(crc32_z(0, in + item.inputOffset, item.inputSize));
      item.outputOffset = produced;
      item.outputSize = 0;
      if (!item.compress) {
        continue;
      }
      if (deflateReset(&stream) != Z_OK) {
        return false;
      }
      stream.next_in = const_cast<Bytef*>(in + item.inputOffset);
      stream.avail_in = static_cast<uInt>(item.inputSize);
      const int flush = item.last ? Z_FINISH : Z_SYNC_FLUSH;
      while (true) {
        if (stream.avail_out == 0) {
          char* block = takeBlock(&slot);
          if (block == nullptr) {
            return false;
          }
          slot.blocks.push_back(block);
          stream.next_out = reinterpret_cast<Bytef*>(block);
          stream.avail_out = static_cast<uInt>(kOutputBlock);
        }
        const uInt room = stream.avail_out;
        const int rc = deflate(&stream, flush);
        produced += room - stream.avail_out;
        if (rc == Z_STREAM_END) {
          break;
        }
        if (rc != Z_OK) {
          return false;
        }
        // A flush is complete once Deflate stops short of the end of its output.
        if (!item.last && stream.avail_in == 0 && stream.avail_out != 0) {
          break;
        }
      }
      item.outputSize = produced - item.outputOffset;
    }
    return true;
  }

  std::vector<Slot> slots_;
  std::vector<Slot*> free_;                       // the writer's thread's alone
  std::vector<std::unique_ptr<char[]>> buffers_;  // those nobody holds
  std::unique_ptr<char[]> arena_;                 // every output block
  std::vector<char*> blocks_;                     // the output blocks nobody holds
  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex mutex_;
  std::condition_variable available_;  // a slot is there for a worker, or the pool stops
  std::condition_variable done_;       // a slot was compressed and its input buffer freed
  std::condition_variable room_;       // blocks came back, the oldest slot changed, or a stop
  std::deque<Slot*> waiting_;          // not yet taken by a worker
  std::deque<Slot*> ordered_;          // every slot handed on and not yet written, in order
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

ZipWriter::ZipWriter(platform::FileManager& files, unsigned workers)
    : files_(files), workers_(workers != 0 ? workers : platform::Host::activeProcessorCount()) {}

ZipWriter::~ZipWriter() = default;

int ZipWriter::open(const std::string& path) {
  // Archives hold keychain items, so one that is made is its owner's only from the start.
  writeErrno_ = 0;
  out_ = files_.openForWriting(path, platform::WriteMode::truncate, platform::kOwnerOnlyFileMode);
  if (!out_) {
    writeErrno_ = errno != 0 ? errno : EIO;
    return ZIP_ERRNO;
  }
  // An input buffer for each worker to compress, a few for slots that wait for a worker, and
  // the two the reader fills (a chunk and the next); output blocks for what the workers make
  // while the oldest slot is still being compressed.
  const size_t buffers = workers_ + kBuffersAhead + 2;
  try {
    pool_ = std::make_unique<Pool>(workers_, buffers, kBlocksPerWorker * workers_);
  } catch (const std::system_error&) {
    out_.reset();
    return ZIP_INTERNALERROR;
  } catch (const std::bad_alloc&) {
    out_.reset();
    return ZIP_INTERNALERROR;
  }
  entries_.clear();
  names_.clear();
  buffer_.clear();
  buffer_.reserve(kOutputBuffer);
  gathering_ = nullptr;
  offset_ = 0;
  notStarted_ = 0;
  failure_ = 0;
  return ZIP_OK;
}

void ZipWriter::fail(int code) {
  if (failure_ == 0) {
    failure_ = code;
  }
}

void ZipWriter::failWriting() {
  const int err = errno != 0 ? errno : EIO;
  if (failure_ == 0) {
    writeErrno_ = err;
  }
  fail(ZIP_ERRNO);
}

size_t ZipWriter::beginEntry(const std::string& name, const platform::FileAttributes& attributes,
                             bool folder, bool streamed, bool zip64) {
  Entry entry;
  entry.nameOffset = names_.size();
  entry.nameSize = name.size();
  names_ += name;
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

ZipWriter::Slot& ZipWriter::freeSlot() {
  Slot* slot = nullptr;
  while ((slot = pool_->takeFree()) == nullptr) {
    // The reader holds two slots at most, so the others are on their way to the writer.
    writeOldest(true);
  }
  while (!(slot->buffer = pool_->takeBuffer())) {
    writeOldest(false);
  }
  return *slot;
}

ZipWriter::Slot& ZipWriter::gatherer(size_t bytes) {
  // One byte more than declared, so that the end of the file is seen within the room.
  if (gathering_ != nullptr &&
      (gathering_->items.size() == kMostItems || gathering_->inputEnd + bytes + 1 > kChunkSize ||
       gathering_->bound + outputBound(bytes) > kBufferSize)) {
    submitGathered();
  }
  if (gathering_ == nullptr) {
    gathering_ = &freeSlot();
  }
  return *gathering_;
}

void ZipWriter::submitGathered() {
  if (gathering_ == nullptr) {
    return;
  }
  Slot* slot = gathering_;
  gathering_ = nullptr;
  if (slot->items.empty()) {
    pool_->release(slot);
  } else {
    pool_->submit(slot);
  }
  // Whatever is compressed at the front is written, to hand its slot back early.
  while (writeOldest(false)) {
  }
}

bool ZipWriter::writeOldest(bool wait) {
  Slot* slot = pool_->takeOldest(wait);
  if (slot == nullptr) {
    return false;
  }
  writeSlot(*slot);
  pool_->release(slot);
  return true;
}

void ZipWriter::writeSlot(const Slot& slot) {
  if (!slot.ok) {
    fail(ZIP_INTERNALERROR);
  }
  if (failure_ != 0) {
    return;  // the archive is lost: nothing more is written
  }
  for (const Item& item : slot.items) {
    Entry& entry = entries_[item.entry];
    if (item.first) {
      entry.localHeaderOffset = offset_;
      entry.crc = item.crc;
      entry.size = item.inputSize;
      entry.compressedSize = item.outputSize;
      writeLocalHeader(entry);
    } else {
      entry.crc = static_cast<uint32_t>(
          crc32_combine64(entry.crc, item.crc, static_cast<z_off64_t>(item.inputSize)));
      entry.size += item.inputSize;
      entry.compressedSize += item.outputSize;
    }
    for (size_t at = item.outputOffset, end = at + item.outputSize; at < end;) {
      const size_t within = at % kOutputBlock;
      const size_t size = std::min(end - at, kOutputBlock - within);
      put(slot.blocks[at / kOutputBlock] + within, size);
      at += size;
    }
    if (entry.streamed) {
      entry.chunkSizes.push_back(static_cast<uint32_t>(item.outputSize));
    }
    if (item.last && entry.streamed) {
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
  put16(header, entry.nameSize);
  put16(header, zip64 ? 20 : 0);
  header.append(names_, entry.nameOffset, entry.nameSize);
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
  if (data.size() >= kChunkSize) {
    return ZIP_PARAMERROR;
  }
  try {
    Slot& slot = gatherer(data.size());
    std::memcpy(slot.buffer.get() + slot.inputEnd, data.data(), data.size());
    Item item;
    item.entry = beginEntry(name, attributes, false, false, false);
    item.inputOffset = slot.inputEnd;
    item.inputSize = data.size();
    slot.items.push_back(item);
    slot.inputEnd += data.size();
    slot.bound += outputBound(data.size());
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
    Slot& slot = gatherer(0);
    Item item;
    item.entry = beginEntry(name, attributes, true, false, false);
    item.inputOffset = slot.inputEnd;
    item.compress = false;
    slot.items.push_back(item);
    slot.bound += outputBound(0);
  } catch (const std::exception&) {
    fail(ZIP_INTERNALERROR);
    throw;
  }
  return failure_;
}

int ZipWriter::addFile(const std::string& name, const std::string& path) {
  const auto attributes = files_.attributesOfItem(path);
  if (!attributes) {
    return failure_ != 0 ? failure_ : kCannotRead;
  }
  return addFile(name, path, *attributes);
}

int ZipWriter::addFile(const std::string& name, const std::string& path,
                       const platform::FileAttributes& attributes) {
  if (failure_ != 0) {
    return failure_;
  }
  if (name.size() > kMaxNameLength) {
    return kNameTooLong;
  }
  auto reader = files_.openRegularFile(path);
  if (!reader) {
    return kCannotRead;
  }
  try {
    if (attributes.size >= kChunkSize) {
      submitGathered();
      const bool zip64 = attributes.size >= kStreamedZip64Size;
      const size_t entry = beginEntry(name, attributes, false, true, zip64);
      return streamFile(entry, *reader, freeSlot(), 0, zip64);
    }
    // Read whole into the slot that gathers small entries, behind those already there.
    Slot* slot = &gatherer(attributes.size);
    size_t start = slot->inputEnd;
    size_t got = 0;
    bool ended = false;
    bool failed = false;
    const auto readUpTo = [&](size_t limit) {
      while (!ended && !failed && got < limit) {
        const long n = reader->read(slot->buffer.get() + start + got, limit - got);
        failed = n < 0;
        ended = n == 0;
        got += n > 0 ? static_cast<size_t>(n) : 0;
      }
    };
    readUpTo(kChunkSize - start);
    if (!failed && (!ended || slot->bound + outputBound(got) > kBufferSize) &&
        !slot->items.empty()) {
      // It grew since it was looked at: on to a slot of its own, with what was read of it.
      Slot& fresh = freeSlot();
      std::memcpy(fresh.buffer.get(), slot->buffer.get() + start, got);
      submitGathered();
      gathering_ = &fresh;
      slot = &fresh;
      start = 0;
      readUpTo(kChunkSize);
    }
    if (failed) {
      return kCannotRead;  // nothing of it was queued
    }
    if (!ended) {
      // A chunk's worth and more: streamed after all, from the chunk read so far.
      gathering_ = nullptr;
      const size_t entry = beginEntry(name, attributes, false, true, false);
      return streamFile(entry, *reader, *slot, got, false);
    }
    Item item;
    item.entry = beginEntry(name, attributes, false, false, false);
    item.inputOffset = start;
    item.inputSize = got;
    slot->items.push_back(item);
    slot->inputEnd = start + got;
    slot->bound += outputBound(got);
    return failure_;
  } catch (const std::exception&) {
    fail(ZIP_INTERNALERROR);  // an entry may stand in the directory without its data
    throw;
  }
}

int ZipWriter::streamFile(size_t entry, platform::FileHandle& reader, Slot& first, size_t got,
                          bool zip64) {
  bool readFailed = false;
  uint64_t total = 0;
  // Fills `slot` from `at` up to kChunkSize bytes, after `already` bytes there; shorter only at
  // the end of the file or after a failure. Returns the bytes it holds.
  const auto readChunk = [&](Slot& slot, size_t at, size_t already) {
    size_t size = already;
    while (!readFailed && size < kChunkSize) {
      const long n = reader.read(slot.buffer.get() + at + size, kChunkSize - size);
      if (n <= 0) {
        readFailed = n < 0;
        break;
      }
      size += static_cast<size_t>(n);
    }
    total += size - already;
    if (!zip64 && total > kMostStreamedWithoutZip64) {
      readFailed = true;  // it grew beyond what 32-bit sizes hold while it was read
    }
    return size;
  };
  total = got;
  Slot* current = &first;
  size_t size = readChunk(first, 0, got);
  for (bool firstChunk = true;; firstChunk = false) {
    // One chunk ahead, to know which is the last.
    Slot* next = nullptr;
    size_t nextSize = 0;
    if (!readFailed && size == kChunkSize) {
      next = &freeSlot();
      nextSize = readChunk(*next, 0, 0);
      if (nextSize == 0) {
        pool_->release(next);
        next = nullptr;
      }
    }
    Item item;
    item.entry = entry;
    item.inputOffset = 0;
    item.inputSize = size;
    item.first = firstChunk;
    item.last = next == nullptr;
    current->items.push_back(item);
    current->inputEnd = size;
    current->bound = outputBound(size);
    pool_->submit(current);
    while (writeOldest(false)) {
    }
    if (next == nullptr) {
      break;
    }
    current = next;
    size = nextSize;
  }
  return readFailed ? kCannotRead : failure_;
}

void ZipWriter::put(const char* bytes, size_t size) {
  offset_ += size;
  if (buffer_.size() + size > kOutputBuffer) {
    flush();
  }
  if (size >= kOutputBuffer) {
    if (failure_ == 0 && out_->write(bytes, size) != static_cast<long>(size)) {
      failWriting();
    }
    wroteOut(size);
    return;
  }
  buffer_.append(bytes, size);
}

void ZipWriter::flush() {
  if (failure_ == 0 && !buffer_.empty() &&
      out_->write(buffer_.data(), buffer_.size()) != static_cast<long>(buffer_.size())) {
    failWriting();
  }
  wroteOut(buffer_.size());
  buffer_.clear();
}

void ZipWriter::wroteOut(size_t size) {
  // The archive goes to storage while it is written, so that forcing it there at the end
  // waits for its last part only.
  notStarted_ += size;
  if (notStarted_ >= kWritebackStep) {
    notStarted_ = 0;
    out_->startWriteback();
  }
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
    std::string zip64Field;
    if (!extra.empty()) {
      put16(zip64Field, 0x0001);
      put16(zip64Field, extra.size());
      zip64Field += extra;
    }
    // Every chunk but the last is a whole one: a read that failed ended the entry.
    const std::string chunkField =
        entry.streamed ? ChunkIndex{static_cast<uint32_t>(kChunkSize), entry.chunkSizes}.encode(
                             0xFFFF - zip64Field.size())
                       : std::string();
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
    put16(record, entry.nameSize);
    put16(record, zip64Field.size() + chunkField.size());
    put16(record, 0);  // comment
    put16(record, 0);  // disk
    put16(record, 0);  // internal attributes
    put32(record, entry.externalAttributes);
    put32(record, field32(entry.localHeaderOffset));
    record.append(names_, entry.nameOffset, entry.nameSize);
    record += zip64Field;
    record += chunkField;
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
  submitGathered();
  while (writeOldest(true)) {
  }
  pool_.reset();
  writeCentralDirectory();
  flush();
  // An archive that was written reaches storage before anyone renames or trusts it.
  if (failure_ == 0 && !out_->synchronize()) {
    failWriting();
  }
  if (!out_->close()) {
    failWriting();
  }
  out_.reset();
  return failure_;
}

}  // namespace tarsek::archive
