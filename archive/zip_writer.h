#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_manager.h"

namespace tarsek::archive {

// Writes a ZIP archive: Deflate at level 9, entry names as their bytes (flag bit 11, UTF-8,
// set only on names that are valid UTF-8), every entry dated with its item's modification
// time in the device's local time (DOS dates hold 1980 to 2107: earlier times are written as
// the first moment of 1980, later ones as the last of 2107), Zip64 fields for entries and
// offsets of 4 GiB and more, and Zip64 end records when the archive needs them.
//
// Worker threads compress the entries side by side while the calling thread appends finished
// ones in the order they were added, through a buffered output that never seeks back. An entry
// added from a buffer carries its CRC and sizes in its local header. A streamed file is read in
// chunks of kChunkSize, each compressed on its own worker with the last 32 KiB before it as
// its dictionary, so that the chunks join into one Deflate stream; its CRC and sizes follow its
// data in a data descriptor. Memory stays bounded by a few chunks per worker, whatever the
// file sizes.
//
// Not thread-safe: one thread makes every call, and only that thread touches `files`. Results
// are minizip's codes (0 for success). Writing happens behind the calls, so a failure to write
// shows in the result of a later call and in that of `close`; the archive is then of no use.
class ZipWriter {
 public:
  static constexpr size_t kMaxNameLength = 65535;
  static constexpr int kNameTooLong = -102;  // minizip's parameter error
  static constexpr size_t kChunkSize = 1048576;

  // `workers` threads compress (0: one per hardware thread).
  explicit ZipWriter(platform::FileManager& files, unsigned workers = 0);
  // Stops the workers; an archive that was not closed is left without its directory.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Creates (or empties) the archive at `path`; one that is made gets mode 0600.
  int open(const std::string& path);
  // One file entry with `data` as content (which may be empty, and is below 2 GiB), compressed
  // in one piece, with the date and permissions of `attributes`.
  int addBuffer(const std::string& name, std::string data,
                const platform::FileAttributes& attributes);
  // One folder entry; `name` ends with "/". Date and permissions from `attributes`.
  int addFolder(const std::string& name, const platform::FileAttributes& attributes);
  // One entry streamed in chunks from the regular file at `path`, with the file's own date
  // and permissions; a symbolic link, a device or a FIFO at `path` is not opened (ZIP_ERRNO).
  // A read that fails part way ends the entry with what was read and returns ZIP_ERRNO.
  int addFile(const std::string& name, const std::string& path);
  // Writes what is still being compressed, the central directory and the end records, forces
  // the archive to storage and closes it.
  int close();

 private:
  struct Entry;
  struct Piece;
  class Pool;

  // Starts an entry and returns its index.
  size_t beginEntry(const std::string& name, const platform::FileAttributes& attributes,
                    bool folder, bool streamed, bool zip64);
  // Reads the file behind `reader` in chunks and queues them as the pieces of `entry`.
  int streamFile(size_t entry, platform::FileHandle& reader, bool zip64);
  // Hands `piece` to the workers, first writing the oldest pieces until it fits the budget.
  void enqueue(std::unique_ptr<Piece> piece);
  // Writes the oldest piece when it is compressed (waiting for it when `wait`); false when
  // there is none to write.
  bool writeOldest(bool wait);
  void writePiece(Piece& piece);
  void writeLocalHeader(const Entry& entry);
  void writeCentralDirectory();
  void put(const std::string& bytes);
  void flush();
  void fail(int code);

  platform::FileManager& files_;
  const unsigned workers_;
  std::unique_ptr<platform::FileHandle> out_;
  std::unique_ptr<Pool> pool_;
  std::vector<Entry> entries_;
  std::string buffer_;
  std::vector<std::string> spare_;  // chunk buffers written out, for the next chunks read
  uint64_t offset_ = 0;             // bytes of the archive written or buffered
  uint64_t budget_ = 0;             // the most memory the pieces not yet written hold
  int failure_ = 0;                 // the first failure, sticky
};

}  // namespace tarsek::archive
