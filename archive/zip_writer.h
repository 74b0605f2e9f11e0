#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_manager.h"

namespace tarsek::archive {

// Writes a ZIP archive: Deflate at level 9, entry names as their bytes (flag bit 11, UTF-8,
// set only on names that are valid UTF-8), every entry dated with its item's modification
// time in the device's local time (DOS dates hold 1980 to 2107: earlier times are written as
// the first moment of 1980, later ones as the last of 2107), Zip64 fields for entries of 4 GiB
// and more, and Zip64 end records when the archive needs them. Results are minizip's codes (0
// for success).
class ZipWriter {
 public:
  static constexpr size_t kMaxNameLength = 65535;
  static constexpr int kNameTooLong = -102;  // minizip's parameter error

  explicit ZipWriter(platform::FileManager& files);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Creates (or empties) the archive at `path`; one that is made gets mode 0600.
  int open(const std::string& path);
  // One file entry with `data` as content (which may be empty), compressed in one piece, with
  // the date and permissions of `attributes`.
  int addBuffer(const std::string& name, std::string_view data,
                const platform::FileAttributes& attributes);
  // One folder entry; `name` ends with "/". Date and permissions from `attributes`.
  int addFolder(const std::string& name, const platform::FileAttributes& attributes);
  // One entry streamed from the regular file at `path`, with the file's own date and
  // permissions; a symbolic link, a device or a FIFO at `path` is not opened (ZIP_ERRNO).
  int addFile(const std::string& name, const std::string& path);
  // Writes the central directory and closes the archive.
  int close();

 private:
  // Counts an entry that was written and closed; the first failure code otherwise.
  int finishEntry(int written, int closed);
  int addEndRecordsForManyEntries();

  platform::FileManager& files_;
  std::string path_;
  void* zip_ = nullptr;
  uint64_t entries_ = 0;
  // One level-9 Deflate stream, reset for every buffered entry: setting one up per entry
  // costs more than compressing a small file.
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
};

}  // namespace tarsek::archive
