#include "logging/lifecycle_log.h"

#include <algorithm>
#include <exception>

#include "layout/file_names.h"
#include "platform/date_format.h"
#include "platform/system_log.h"
#include "platform/text.h"

namespace tarsek {

using platform::format;

LifecycleLog::LifecycleLog(platform::FileManager& files, platform::Clock& clock,
                           std::string documentsPath)
    : files_(files), clock_(clock), documentsPath_(std::move(documentsPath)) {}

std::string LifecycleLog::logsDirectory() const {
  return platform::appendingPathComponent(documentsPath_, layout::kLogsFolder);
}

std::string LifecycleLog::filePathForNow() const {
  const std::string day = platform::formatDate(clock_.now(), "yyyy-MM-dd");
  return platform::appendingPathComponent(logsDirectory(),
                                          format(layout::kLifecycleLogFile, day.c_str()));
}

namespace {

std::string bounded(const std::string& message) {
  if (message.size() <= LifecycleLog::kMaximumMessageLength) {
    return message;
  }
  size_t cut = LifecycleLog::kMaximumMessageLength;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return message.substr(0, cut) + format("… (%zu bytes)", message.size());
}

}  // namespace

void LifecycleLog::log(const std::string& whole) {
  const std::string message = bounded(whole);
  {
    std::lock_guard lock(writeMutex_);
    const platform::TimePoint now = clock_.now();
    const std::string folder = logsDirectory();
    const std::string path = filePathForNow();
    std::optional<std::string> failure;
    Error error;
    if (!files_.fileExists(folder) && !files_.createDirectory(folder, true, &error)) {
      failure = error.localizedDescription;
    } else if (!files_.fileExists(path) &&
               !files_.writeAtomically(path,
                                       format("=== App Lifecycle Log - %s ===\n\n",
                                              platform::defaultDateDescription(now).c_str()),
                                       &error)) {
      failure = error.localizedDescription;
    } else {
      const std::string line =
          format("[%s] %s\n", platform::formatDate(now, "HH:mm:ss").c_str(), message.c_str());
      try {
        failure = append(path, line);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (failure) {
      platform::syslog::writef("[BackupManager] Log error: %s", failure->c_str());
    }
  }
  platform::syslog::writef("[BackupManager] %s", message.c_str());
}

void LifecycleLog::synchronize() {
  std::lock_guard lock(writeMutex_);
  for (const std::string& path : unsynchronized_) {
    if (!files_.synchronizeFile(path) && files_.fileExists(path)) {
      platform::syslog::writef("[BackupManager] Log error: cannot synchronize %s",
                               platform::lastPathComponent(path).c_str());
    }
  }
  unsynchronized_.clear();
}

std::optional<std::string> LifecycleLog::append(const std::string& path, const std::string& line) {
  const std::string name = platform::lastPathComponent(path);
  bool opened = false;
  // One sync per operation instead of one per line: the line is in the file already.
  if (files_.appendToExistingFile(path, line, &opened, false)) {
    if (std::find(unsynchronized_.begin(), unsynchronized_.end(), path) == unsynchronized_.end()) {
      unsynchronized_.push_back(path);
    }
    return std::nullopt;
  }
  if (opened) {
    return format("cannot append to %s", name.c_str());
  }
  // The file cannot be opened for writing: rewrite it whole with the line added.
  auto text = files_.contentsAtPath(path);
  if (!text) {
    return format("cannot read %s", name.c_str());
  }
  Error error;
  if (!files_.writeAtomically(path, *text + line, &error)) {
    return error.localizedDescription;
  }
  return std::nullopt;
}

}  // namespace tarsek
