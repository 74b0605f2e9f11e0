#include "archive/bundle_packer.h"

#include <sys/stat.h>
#include <unzip.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "archive/entry_names.h"
#include "archive/parallel_unzip.h"
#include "archive/zip_io.h"
#include "archive/zip_writer.h"
#include "platform/crypto.h"
#include "platform/system_log.h"
#include "platform/text.h"

namespace tarsek {

using platform::appendingPathComponent;
namespace syslog = platform::syslog;

namespace {

// The writer streams the files it is given from this size on.
constexpr uint64_t kStreamingThreshold = archive::ZipWriter::kChunkSize;
constexpr size_t kExtractBuffer = 65536;

// Inflates the current entry, which is open, into `sink` and closes it; a sink that returns
// false stops the reading as a failed write. Returns what went wrong (a CRC or length that
// does not match, data that does not inflate) or nothing; `total` gets the bytes read.
std::optional<std::string> pumpCurrentEntry(unzFile zip, const unz_file_info64& info,
                                            const std::function<bool(const char*, size_t)>& sink,
                                            uint64_t* total) {
  auto buffer = std::make_unique<char[]>(kExtractBuffer);
  *total = 0;
  std::optional<std::string> failure;
  while (true) {
    const int got = unzReadCurrentFile(zip, buffer.get(), kExtractBuffer);
    if (got == 0) {
      break;
    }
    if (got < 0) {
      failure = platform::format("data cannot be inflated (%d)", got);
      break;
    }
    if (!sink(buffer.get(), static_cast<size_t>(got))) {
      failure = "write failed";
      break;
    }
    *total += static_cast<uint64_t>(got);
  }
  const int closed = unzCloseCurrentFile(zip);
  if (!failure && closed == UNZ_CRCERROR) {
    failure = "CRC mismatch";
  } else if (!failure && *total != info.uncompressed_size) {
    failure = platform::format("entry ends after %llu of %llu bytes",
                               static_cast<unsigned long long>(*total),
                               static_cast<unsigned long long>(info.uncompressed_size));
  }
  return failure;
}

// One packing's walk of its folder: each item becomes an entry of `writer` or is left out
// with its reason, counted as the log reports it.
class FolderWalk {
 public:
  FolderWalk(archive::ZipWriter& writer, platform::FileManager& files, const std::string& directory,
             std::string prefix, PackSummary& stored)
      : writer_(writer),
        files_(files),
        directory_(directory),
        prefix_(std::move(prefix)),
        stored_(stored) {}

  // Packs the item at `relative` below the folder; what goes wrong is logged and leaves it out.
  void packItem(const std::string& relative) {
    ++total;
    const std::string full = appendingPathComponent(directory_, relative);
    try {
      // The item itself decides, never what a link points at: a link could lead out of the
      // tree, to a device that never ends or to a FIFO whose opening blocks.
      Error error;
      const auto attributes = files_.attributesOfItem(full, &error);
      if (!attributes) {
        syslog::writef("[BundlePacker] WARNING: File not found: %s - %s", relative.c_str(),
                       error.localizedDescription.c_str());
        leaveOut(relative, "not found: " + error.localizedDescription);
        return;
      }
      const std::string entryName = prefix_.empty() ? relative : prefix_ + "/" + relative;
      if (attributes->type == platform::FileType::directory) {
        packFolder(relative, entryName, *attributes);
      } else if (attributes->type == platform::FileType::symbolicLink) {
        syslog::writef("[BundlePacker] Skipping symbolic link: %s", relative.c_str());
        leaveOut(relative, "symbolic link");
      } else if (attributes->type != platform::FileType::regular) {
        syslog::writef("[BundlePacker] Skipping special file: %s", relative.c_str());
        leaveOut(relative, "special file");
      } else {
        packFile(relative, full, entryName, *attributes);
      }
    } catch (const std::exception& e) {
      syslog::writef("[BundlePacker] EXCEPTION while processing %s: %s", relative.c_str(),
                     e.what());
      leaveOut(relative, e.what());
    }
  }

  int total = 0;
  int processed = 0;
  int skipped = 0;

 private:
  void leaveOut(const std::string& relative, std::string why) {
    stored_.leftOut.push_back({relative, std::move(why)});
    ++skipped;
  }

  // Its own entry, so that a folder without files comes back too.
  void packFolder(const std::string& relative, const std::string& entryName,
                  const platform::FileAttributes& attributes) {
    if (const int rc = writer_.addFolder(entryName + "/", attributes); rc != 0) {
      syslog::writef("[BundlePacker] ERROR: add_folder failed for %s: %d", relative.c_str(), rc);
      leaveOut(relative, platform::format("the folder entry cannot be written (%d)", rc));
    } else {
      ++processed;
      ++stored_.folders;
    }
  }

  void packFile(const std::string& relative, const std::string& full, const std::string& entryName,
                const platform::FileAttributes& attributes) {
    const uint64_t size = attributes.size;
    if (processed % 10 == 0 || size > kStreamingThreshold) {
      syslog::writef("[BundlePacker] Processing file %d: %s (%.2f KB)", processed, relative.c_str(),
                     static_cast<double>(size) / 1024.0);
    }
    int rc = 0;
    if (size < kStreamingThreshold) {
      // Read whole into the writer's own buffers, beside other small files.
      rc = writer_.addFile(entryName, full, attributes);
      if (rc == archive::ZipWriter::kCannotRead) {
        syslog::writef("[BundlePacker] ERROR: Cannot read %s", relative.c_str());
        leaveOut(relative, "cannot be read");
        return;
      }
      if (rc != 0) {
        syslog::writef("[BundlePacker] ERROR: add_buffer failed for %s: %d", relative.c_str(), rc);
      }
    } else {
      syslog::writef("[BundlePacker] Large file detected: %s (%.2f MB) - using streaming",
                     relative.c_str(), static_cast<double>(size) / 1024.0 / 1024.0);
      rc = writer_.addFile(entryName, full, attributes);
      if (rc != 0) {
        syslog::writef("[BundlePacker] ERROR: add_file failed for %s: %d", relative.c_str(), rc);
      }
    }
    if (rc == 0) {
      ++processed;
      ++stored_.files;
    } else {
      leaveOut(relative, platform::format("the entry cannot be written (%d)", rc));
    }
  }

  archive::ZipWriter& writer_;
  platform::FileManager& files_;
  const std::string& directory_;
  const std::string prefix_;
  PackSummary& stored_;
};

// Walks the folder into `walk`, item by item as the enumerator finds them (a large tree is
// never listed whole in memory), `trailing` last once it is ready; false when it was not.
bool walkFolder(platform::FileManager& files, const std::string& directory,
                const TrailingEntry* trailing, FolderWalk& walk) {
  auto walker = files.enumerator(directory);
  while (walker) {
    const auto relative = walker->nextObject();
    if (!relative) {
      break;
    }
    // Written only once everything else is on its way into the archive.
    if (trailing == nullptr || *relative != trailing->relative) {
      walk.packItem(*relative);
    }
  }
  if (trailing == nullptr) {
    return true;
  }
  if (!trailing->ready()) {
    syslog::writef("[BundlePacker] ERROR: %s was not written", trailing->relative.c_str());
    return false;
  }
  walk.packItem(trailing->relative);
  return true;
}

}  // namespace

bool BundlePacker::createZipFileAtPath(const std::string& zipPath, const std::string& directory,
                                       platform::FileManager& files) {
  return createZipFileAtPath(zipPath, directory, true, files);
}

bool BundlePacker::createZipFileAtPath(const std::string& zipPath, const std::string& directory,
                                       bool keepParentDirectory, platform::FileManager& files,
                                       PackSummary* summary, unsigned workers,
                                       const TrailingEntry* trailing) {
  syslog::writef("[BundlePacker] START: Creating zip at %s", zipPath.c_str());
  syslog::writef("[BundlePacker] Source directory: %s", directory.c_str());
  PackSummary local;
  PackSummary& stored = summary != nullptr ? *summary : local;
  stored = PackSummary();
  archive::ZipWriter writer(files, workers);
  if (const int rc = writer.open(zipPath); rc != 0) {
    syslog::writef("[BundlePacker] ERROR: Failed to open zip file for writing: %d", rc);
    stored.writeError = writer.writeError();
    return false;
  }
  FolderWalk walk(writer, files, directory,
                  keepParentDirectory ? platform::lastPathComponent(directory) : "", stored);
  const bool trailingWritten = walkFolder(files, directory, trailing, walk);
  syslog::write("[BundlePacker] Closing zip writer...");
  const int closed = writer.close();
  stored.writeError = writer.writeError();
  if (closed != 0) {
    syslog::writef("[BundlePacker] ERROR: Failed to close zip file: %d%s%s", closed,
                   stored.writeError != 0 ? " - " : "",
                   stored.writeError != 0 ? std::strerror(stored.writeError) : "");
  }
  if (closed != 0 || !trailingWritten) {
    files.discardItem(zipPath);  // an archive without its directory is of no use to anyone
  }
  const bool exists = files.fileExists(zipPath);
  syslog::writef("[BundlePacker] COMPLETE: Total=%d, Processed=%d, Skipped=%d, ZipExists=%d",
                 walk.total, walk.processed, walk.skipped, exists ? 1 : 0);
  return exists;
}

bool BundlePacker::unzipFileAtPath(const std::string& zipPath, const std::string& destination,
                                   platform::FileManager& files,
                                   std::vector<EntryProblem>* problems) {
  syslog::writef("[BundlePacker] Unzipping %s to %s", zipPath.c_str(), destination.c_str());
  archive::UnpackResult result;
  const bool opened = archive::ParallelUnzip::unzip(zipPath, destination, files, {}, &result);
  if (problems != nullptr) {
    problems->insert(problems->end(), result.problems.begin(), result.problems.end());
  }
  return opened;
}

std::optional<EntryLocation> BundlePacker::locateEntry(const std::string& zipPath,
                                                       platform::FileManager& files,
                                                       const std::string& name,
                                                       uint64_t* declaredSize) {
  zlib_filefunc64_def functions = archive::fileFunctionsFor(files);
  unzFile zip = unzOpen2_64(zipPath.c_str(), &functions);
  if (zip == nullptr) {
    return std::nullopt;
  }
  std::optional<EntryLocation> found;
  // Room for the longest name and extra field a record can hold.
  std::string stored(65536, '\0');
  std::string extra(65536, '\0');
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK && !found; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, stored.data(), static_cast<uLong>(stored.size()),
                                extra.data(), static_cast<uLong>(extra.size()), nullptr,
                                0) != UNZ_OK) {
      break;
    }
    const std::string decoded = archive::decodeEntryName(
        std::string_view(stored.data(), std::min<size_t>(info.size_filename, stored.size())),
        static_cast<uint32_t>(info.flag), (info.version >> 8) == 3,
        std::string_view(extra.data(), std::min<size_t>(info.size_file_extra, extra.size())));
    unz64_file_pos position{};
    if (decoded == name && unzGetFilePos64(zip, &position) == UNZ_OK) {
      found = EntryLocation{position.pos_in_zip_directory, position.num_of_file};
      if (declaredSize != nullptr) {
        *declaredSize = info.uncompressed_size;
      }
    }
  }
  unzClose(zip);
  return found;
}

std::optional<std::string> BundlePacker::readEntry(
    const std::string& zipPath, platform::FileManager& files, EntryLocation location,
    const std::function<void(const char*, size_t)>& sink) {
  zlib_filefunc64_def functions = archive::fileFunctionsFor(files);
  unzFile zip = unzOpen2_64(zipPath.c_str(), &functions);
  if (zip == nullptr) {
    return "cannot open entry";
  }
  unz64_file_pos position{location.directoryOffset, location.entryNumber};
  unz_file_info64 info{};
  std::optional<std::string> failure;
  if (unzGoToFilePos64(zip, &position) != UNZ_OK ||
      unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
      unzOpenCurrentFile(zip) != UNZ_OK) {
    failure = "cannot open entry";
  } else {
    uint64_t total = 0;
    failure = pumpCurrentEntry(
        zip, info,
        [&](const char* bytes, size_t length) {
          sink(bytes, length);
          return true;
        },
        &total);
  }
  unzClose(zip);
  return failure;
}

}  // namespace tarsek
