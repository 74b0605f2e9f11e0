#include "archive/bundle_packer.h"

#include <sys/stat.h>
#include <unzip.h>

#include <exception>
#include <functional>
#include <memory>

#include "archive/entry_names.h"
#include "archive/zip_io.h"
#include "archive/zip_writer.h"
#include "platform/crypto.h"
#include "platform/system_log.h"
#include "platform/text.h"

namespace tarsek {

using platform::appendingPathComponent;
namespace syslog = platform::syslog;

namespace {

constexpr uint64_t kStreamingThreshold = 1048576;
constexpr size_t kExtractBuffer = 65536;

bool isSymbolicLinkEntry(const unz_file_info64& info) {
  const bool unixHost = (info.version >> 8) == 3;
  return unixHost && ((info.external_fa >> 16) & S_IFMT) == S_IFLNK;
}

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

// Streams the current entry into `target` through a temporary file beside it. Returns a
// description of what went wrong, or nothing on success; `wrote` tells whether a file was
// made.
std::optional<std::string> extractCurrentEntry(unzFile zip, const unz_file_info64& info,
                                               const std::string& target,
                                               platform::FileManager& files, bool* wrote) {
  *wrote = false;
  if (unzOpenCurrentFile(zip) != UNZ_OK) {
    return "cannot open entry";
  }
  const std::string temp = platform::deletingLastPathComponent(target) + "/." +
                           platform::lastPathComponent(target) + ".part-" +
                           platform::makeUuidString().substr(0, 8);
  auto out =
      files.openForWriting(temp, platform::WriteMode::truncate, platform::kOwnerOnlyFileMode);
  if (!out) {
    unzCloseCurrentFile(zip);
    return "cannot create " + platform::lastPathComponent(temp);
  }
  uint64_t total = 0;
  std::optional<std::string> failure = pumpCurrentEntry(
      zip, info,
      [&](const char* bytes, size_t length) {
        return out->write(bytes, length) == static_cast<long>(length);
      },
      &total);
  if (!failure && !out->close()) {
    failure = "write failed";
  }
  Error error;
  if (!failure && !files.replaceItem(temp, target, &error)) {
    failure = error.localizedDescription;
  }
  if (failure) {
    out.reset();
    files.discardItem(temp);
    return failure;
  }
  *wrote = true;
  return std::nullopt;
}

// Makes one entry's file at `target`; the failure text, or nothing. `wrote` tells whether a
// file was made.
using EntryWriter = std::function<std::optional<std::string>(
    unzFile zip, const unz_file_info64& info, const std::string& target, bool* wrote)>;

// The walk that unpacking and outlining share: every entry in archive order, its name decoded
// and resolved below `destination`, folders made with `files`, every regular file handed to
// `write`. False only when the archive cannot be opened or has no entries.
bool walkEntries(const std::string& zipPath, const std::string& destination,
                 platform::FileManager& archiveFiles, platform::FileManager& files,
                 std::vector<EntryProblem>* problems, const EntryWriter& write) {
  zlib_filefunc64_def functions = archive::fileFunctionsFor(archiveFiles);
  unzFile zip = unzOpen2_64(zipPath.c_str(), &functions);
  if (zip == nullptr) {
    syslog::writef("[BundlePacker] ERROR: Failed to open zip file: %d", UNZ_BADZIPFILE);
    return false;
  }
  int rc = unzGoToFirstFile(zip);
  if (rc != UNZ_OK) {
    syslog::writef("[BundlePacker] ERROR: No entries in zip: %d", rc);
    unzClose(zip);
    return false;
  }
  int extracted = 0;
  const auto passOver = [&](const std::string& entryName, const std::string& problem) {
    syslog::writef("[BundlePacker] EXCEPTION extracting %s: %s", entryName.c_str(),
                   problem.c_str());
    if (problems != nullptr) {
      problems->push_back({entryName, problem});
    }
  };
  std::string name(65536, '\0');
  std::string extra(65536, '\0');
  for (; rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size(), extra.data(), extra.size(),
                                nullptr, 0) != UNZ_OK) {
      passOver("(unreadable entry)", "its central directory record cannot be read");
      continue;
    }
    const std::string entryName = archive::decodeEntryName(
        std::string_view(name.data(), info.size_filename), static_cast<uint32_t>(info.flag),
        (info.version >> 8) == 3,
        std::string_view(extra.data(), std::min<size_t>(info.size_file_extra, extra.size())));
    if (entryName.empty()) {
      continue;
    }
    const auto relative = archive::resolveEntryPath(entryName);
    if (!relative) {
      passOver(entryName, "name leads outside the destination");
      continue;
    }
    const std::string target = appendingPathComponent(destination, *relative);
    try {
      Error folderError;
      if (platform::hasSuffix(*relative, "/")) {
        if (info.uncompressed_size != 0) {
          // A folder holds no data: an entry that declares some was damaged or crafted.
          passOver(entryName, "folder entry declares data");
        } else if (!files.createDirectory(target, true, &folderError,
                                          platform::kOwnerOnlyFolderMode)) {
          passOver(entryName, folderError.localizedDescription);
        }
        continue;
      }
      if (isSymbolicLinkEntry(info)) {
        passOver(entryName, "symbolic links are not extracted");
        continue;
      }
      bool wrote = false;
      if (!files.createDirectory(platform::deletingLastPathComponent(target), true, &folderError,
                                 platform::kOwnerOnlyFolderMode)) {
        passOver(entryName, folderError.localizedDescription);
      } else if (auto failure = write(zip, info, target, &wrote)) {
        passOver(entryName, *failure);
      } else if (wrote) {
        ++extracted;
      }
    } catch (const std::exception& e) {
      passOver(entryName, e.what());
    }
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) {
    passOver("(central directory)", platform::format("the entry list breaks off (%d)", rc));
  }
  syslog::writef("[BundlePacker] Extracted %d files", extracted);
  unzClose(zip);
  return true;
}

}  // namespace

bool BundlePacker::createZipFileAtPath(const std::string& zipPath, const std::string& directory,
                                       platform::FileManager& files) {
  return createZipFileAtPath(zipPath, directory, true, files);
}

bool BundlePacker::createZipFileAtPath(const std::string& zipPath, const std::string& directory,
                                       bool keepParentDirectory, platform::FileManager& files,
                                       PackSummary* summary, unsigned workers) {
  syslog::writef("[BundlePacker] START: Creating zip at %s", zipPath.c_str());
  syslog::writef("[BundlePacker] Source directory: %s", directory.c_str());
  PackSummary local;
  PackSummary& stored = summary != nullptr ? *summary : local;
  stored = PackSummary();
  archive::ZipWriter writer(files, workers);
  if (const int rc = writer.open(zipPath); rc != 0) {
    syslog::writef("[BundlePacker] ERROR: Failed to open zip file for writing: %d", rc);
    return false;
  }
  const std::string prefix = keepParentDirectory ? platform::lastPathComponent(directory) : "";
  int total = 0;
  int processed = 0;
  int skipped = 0;
  const auto leaveOut = [&](const std::string& relative, std::string why) {
    stored.leftOut.push_back({relative, std::move(why)});
    ++skipped;
  };
  for (const std::string& relative : files.subpaths(directory)) {
    ++total;
    const std::string full = appendingPathComponent(directory, relative);
    try {
      // The item itself decides, never what a link points at: a link could lead out of the
      // tree, to a device that never ends or to a FIFO whose opening blocks.
      Error error;
      const auto attributes = files.attributesOfItem(full, &error);
      if (!attributes) {
        syslog::writef("[BundlePacker] WARNING: File not found: %s - %s", relative.c_str(),
                       error.localizedDescription.c_str());
        leaveOut(relative, "not found: " + error.localizedDescription);
        continue;
      }
      const std::string entryName = prefix.empty() ? relative : prefix + "/" + relative;
      if (attributes->type == platform::FileType::directory) {
        // Its own entry, so that a folder without files comes back too.
        if (const int rc = writer.addFolder(entryName + "/", *attributes); rc != 0) {
          syslog::writef("[BundlePacker] ERROR: add_folder failed for %s: %d", relative.c_str(),
                         rc);
          leaveOut(relative, platform::format("the folder entry cannot be written (%d)", rc));
        } else {
          ++processed;
          ++stored.folders;
        }
        continue;
      }
      if (attributes->type == platform::FileType::symbolicLink) {
        syslog::writef("[BundlePacker] Skipping symbolic link: %s", relative.c_str());
        leaveOut(relative, "symbolic link");
        continue;
      }
      if (attributes->type != platform::FileType::regular) {
        syslog::writef("[BundlePacker] Skipping special file: %s", relative.c_str());
        leaveOut(relative, "special file");
        continue;
      }
      const uint64_t size = attributes->size;
      if (processed % 10 == 0 || size > kStreamingThreshold) {
        syslog::writef("[BundlePacker] Processing file %d: %s (%.2f KB)", processed,
                       relative.c_str(), static_cast<double>(size) / 1024.0);
      }
      int rc = 0;
      if (size < kStreamingThreshold) {
        const auto content = files.contentsOfRegularFile(full);
        if (!content) {
          syslog::writef("[BundlePacker] ERROR: Cannot read %s", relative.c_str());
          leaveOut(relative, "cannot be read");
          continue;
        }
        rc = writer.addBuffer(entryName, std::move(*content), *attributes);
        if (rc != 0) {
          syslog::writef("[BundlePacker] ERROR: add_buffer failed for %s: %d", relative.c_str(),
                         rc);
        }
      } else {
        syslog::writef("[BundlePacker] Large file detected: %s (%.2f MB) - using streaming",
                       relative.c_str(), static_cast<double>(size) / 1024.0 / 1024.0);
        rc = writer.addFile(entryName, full);
        if (rc != 0) {
          syslog::writef("[BundlePacker] ERROR: add_file failed for %s: %d", relative.c_str(), rc);
        }
      }
      if (rc == 0) {
        ++processed;
        ++stored.files;
      } else {
        leaveOut(relative, platform::format("the entry cannot be written (%d)", rc));
      }
    } catch (const std::exception& e) {
      syslog::writef("[BundlePacker] EXCEPTION while processing %s: %s", relative.c_str(),
                     e.what());
      leaveOut(relative, e.what());
    }
  }
  syslog::write("[BundlePacker] Closing zip writer...");
  const int closed = writer.close();
  if (closed != 0) {
    syslog::writef("[BundlePacker] ERROR: Failed to close zip file: %d", closed);
    files.discardItem(zipPath);  // an archive without its directory is of no use to anyone
  }
  const bool exists = files.fileExists(zipPath);
  syslog::writef("[BundlePacker] COMPLETE: Total=%d, Processed=%d, Skipped=%d, ZipExists=%d", total,
                 processed, skipped, exists ? 1 : 0);
  return exists;
}

bool BundlePacker::unzipFileAtPath(const std::string& zipPath, const std::string& destination,
                                   platform::FileManager& files,
                                   std::vector<EntryProblem>* problems) {
  syslog::writef("[BundlePacker] Unzipping %s to %s", zipPath.c_str(), destination.c_str());
  return walkEntries(
      zipPath, destination, files, files, problems,
      [&](unzFile zip, const unz_file_info64& info, const std::string& target, bool* wrote) {
        return extractCurrentEntry(zip, info, target, files, wrote);
      });
}

bool BundlePacker::outlineArchive(const std::string& zipPath, platform::FileManager& files,
                                  platform::FileManager& outline, const std::string& destination,
                                  const KeepContents& keepContents,
                                  std::map<std::string, EntryLocation>* locations,
                                  std::vector<EntryProblem>* problems) {
  syslog::writef("[BundlePacker] Checking %s", zipPath.c_str());
  return walkEntries(
      zipPath, destination, files, outline, problems,
      [&](unzFile zip, const unz_file_info64& info, const std::string& target, bool* wrote) {
        *wrote = false;
        unz64_file_pos position{};
        if (unzGetFilePos64(zip, &position) != UNZ_OK || unzOpenCurrentFile(zip) != UNZ_OK) {
          return std::optional<std::string>("cannot open entry");
        }
        const std::string relative = target.substr(destination.size() + 1);
        const bool keep = keepContents(relative, info.uncompressed_size);
        std::string contents;
        uint64_t total = 0;
        auto failure = pumpCurrentEntry(
            zip, info,
            [&](const char* bytes, size_t length) {
              if (keep) {
                contents.append(bytes, length);
              }
              return true;
            },
            &total);
        Error error;
        if (!failure && !outline.writeAtomically(target, contents, &error)) {
          failure = error.localizedDescription;
        }
        if (!failure) {
          *wrote = true;
          if (locations != nullptr) {
            (*locations)[relative] = {position.pos_in_zip_directory, position.num_of_file};
          }
        }
        return failure;
      });
}

std::optional<uint64_t> BundlePacker::declaredSize(const std::string& zipPath,
                                                   platform::FileManager& files) {
  zlib_filefunc64_def functions = archive::fileFunctionsFor(files);
  unzFile zip = unzOpen2_64(zipPath.c_str(), &functions);
  if (zip == nullptr) {
    return std::nullopt;
  }
  uint64_t total = 0;
  int rc = unzGoToFirstFile(zip);
  for (; rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      continue;
    }
    // Saturates: a crafted directory may declare more than 64 bits hold.
    total =
        info.uncompressed_size > UINT64_MAX - total ? UINT64_MAX : total + info.uncompressed_size;
  }
  unzClose(zip);
  return total;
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
