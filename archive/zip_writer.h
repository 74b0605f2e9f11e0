#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_manager.h"

namespace tarsek::archive {

// Writes a ZIP archive: Deflate at level 9; names as their bytes, with flag bit 11 (UTF-8) only
// on valid UTF-8; each entry dated with its item's modification time in local time, held to
// the DOS range (before 1980 as its first moment, after 2107 as its last); Zip64 fields and
// end records where sizes or offsets reach 4 GiB.
//
// Workers compress side by side while the calling thread reads the files and appends finished
// entries in the order added, through a buffered output that never seeks back. Small entries
// share work units of up to kChunkSize, each its own Deflate stream with its CRC and sizes in
// its local header. A file of kChunkSize or more goes in chunks of kChunkSize, each a Deflate
// stream of its own ended on a byte boundary, so that they join into one stream; its CRC and
// sizes follow in a data descriptor and its central record lists where each chunk ends
// (ChunkIndex), for readers that inflate the chunks side by side.
//
// Memory is fixed at open, whatever the sizes: input buffers of a chunk per worker and a few
// more, output blocks of part of a chunk per worker, one Deflate state per worker; nothing is
// allocated per chunk.
//
// Not thread-safe: one thread makes every call and alone touches `files`. Results are minizip's
// codes (0 for success). Writing happens behind the calls, so a write failure shows in a later
// call's result and in `close`'s; the archive is then of no use.
class ZipWriter {
 public:
  static constexpr size_t kMaxNameLength = 65535;
  static constexpr int kNameTooLong = -102;  // minizip's parameter error
  static constexpr size_t kChunkSize = 1048576;

  static constexpr int kCannotRead = -1;  // ZIP_ERRNO: a file that cannot be opened or read

  // `workers` threads compress (0: one per processor this process may run on).
  explicit ZipWriter(platform::FileManager& files, unsigned workers = 0);
  // Stops the workers; an archive that was not closed is left without its directory.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Creates (or empties) the archive at `path`; one that is made gets mode 0600.
  int open(const std::string& path);
  // One file entry with `data` as content (which may be empty, and is below kChunkSize, else
  // ZIP_PARAMERROR), compressed in one piece, with the date and permissions of `attributes`.
  int addBuffer(const std::string& name, std::string data,
                const platform::FileAttributes& attributes);
  // One folder entry; `name` ends with "/". Date and permissions from `attributes`.
  int addFolder(const std::string& name, const platform::FileAttributes& attributes);
  // One entry from the regular file at `path`, with the date and permissions of `attributes`
  // (the file's own when not given). Below kChunkSize (by `attributes`) it is read whole and
  // written like a buffer, else streamed in chunks. A link, device or FIFO is not opened
  // (kCannotRead). A small file that cannot be read to its end gets no entry (kCannotRead); a
  // streamed one whose read fails part way ends its entry with what was read (kCannotRead).
  int addFile(const std::string& name, const std::string& path);
  int addFile(const std::string& name, const std::string& path,
              const platform::FileAttributes& attributes);
  // Writes what is still being compressed, the central directory and the end records, forces
  // the archive to storage and closes it.
  int close();

  // The errno of the first write to the archive's file that failed (its opening, a write, the
  // sync or the close: ENOSPC when the volume filled); 0 while none has.
  int writeError() const { return writeErrno_; }

  // The number of compressing threads asked for (those started may be fewer).
  unsigned workers() const { return workers_; }

 private:
  struct Entry;
  struct Item;
  struct Slot;
  class Pool;

  // Starts an entry and returns its index.
  size_t beginEntry(const std::string& name, const platform::FileAttributes& attributes,
                    bool folder, bool streamed, bool zip64);
  // The slot that small entries are gathered in, with room for `bytes` of input and an entry
  // more; the one gathering is handed on first when it has not.
  Slot& gatherer(size_t bytes);
  // Hands the slot gathering small entries to the workers, when there is one.
  void submitGathered();
  // A free slot with a buffer, writing the oldest slots until there is one.
  Slot& freeSlot();
  // Reads the rest of the file behind `reader` in chunks and queues them as the pieces of
  // `entry`; `first` holds the `got` bytes read of it so far, from its start.
  int streamFile(size_t entry, platform::FileHandle& reader, Slot& first, size_t got, bool zip64);
  // Writes the oldest slot when it is compressed (waiting for it when `wait`); false when
  // there is none to write.
  bool writeOldest(bool wait);
  void writeSlot(const Slot& slot);
  void writeLocalHeader(const Entry& entry);
  void writeCentralDirectory();
  void put(const char* bytes, size_t size);
  void put(const std::string& bytes) { put(bytes.data(), bytes.size()); }
  void flush();
  // Counts bytes handed to the archive's file and starts their writeback now and then.
  void wroteOut(size_t size);
  void fail(int code);
  // A failure of the archive's file itself: `fail` with ZIP_ERRNO, keeping errno.
  void failWriting();

  platform::FileManager& files_;
  const unsigned workers_;
  std::unique_ptr<platform::FileHandle> out_;
  std::unique_ptr<Pool> pool_;
  std::vector<Entry> entries_;
  std::string names_;  // every entry's name, one after the other
  std::string buffer_;
  Slot* gathering_ = nullptr;  // small entries read but not yet handed to the workers
  uint64_t offset_ = 0;        // bytes of the archive written or buffered
  uint64_t notStarted_ = 0;    // bytes written since writeback was last started
  int failure_ = 0;            // the first failure, sticky
  int writeErrno_ = 0;         // the errno of the first failed write to the archive's file
};

}  // namespace tarsek::archive
