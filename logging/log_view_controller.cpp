#include "logging/log_view_controller.h"

#include <algorithm>
#include <exception>

#include "layout/file_names.h"
#include "platform/date_format.h"
#include "platform/host.h"
#include "platform/shared_instance.h"
#include "platform/system_log.h"
#include "platform/text.h"

namespace tarsek {

using platform::format;
namespace syslog = platform::syslog;

LogViewController::LogViewController(platform::FileManager& files, platform::Clock& clock,
                                     platform::dispatch::MainQueue& mainQueue,
                                     std::string documentsPath)
    : files_(files), clock_(clock), main_(mainQueue), documentsPath_(std::move(documentsPath)) {
  loadLogFiles();
}

LogViewController::~LogViewController() = default;

LogViewController* LogViewController::sharedLogger(Error* error) {
  static platform::SharedInstance<LogViewController> logger;
  return logger.get([error]() -> LogViewController* {
    const platform::Host* host = platform::Host::current(error);
    if (host == nullptr) {
      return nullptr;
    }
    platform::dispatch::Runtime& runtime = platform::dispatch::Runtime::shared();
    return new LogViewController(platform::PosixFileManager::shared(), runtime.clock(),
                                 runtime.mainQueue(), host->documentsPath());
  });
}

std::string LogViewController::logsDirectory() const {
  return platform::appendingPathComponent(documentsPath_, layout::kLogsFolder);
}

void LogViewController::setupLogFile() {
  std::lock_guard lock(mutex_);
  setupLogFileLocked();
}

void LogViewController::setupLogFileLocked() {
  if (currentLogFile_) {
    return;
  }
  const platform::TimePoint now = clock_.now();
  const std::string stamp = platform::formatDate(now, "yyyy-MM-dd_HH-mm-ss");
  const std::string path = platform::appendingPathComponent(
      logsDirectory(), format(layout::kOperationLogFile, stamp.c_str()));
  const std::string header = format("=== Backup/Restore Log ===\nStarted: %s\n\n",
                                    platform::formatDate(now, "dd/MM/yyyy HH:mm:ss").c_str());
  // Another run in the same second has the same file name: this run's header and lines go
  // after that run's, which stay.
  Error error;
  bool started = files_.createDirectory(logsDirectory(), true, &error);
  if (started) {
    bool opened = false;
    started = files_.appendToExistingFile(path, header, &opened, false);
    if (!opened) {
      started = files_.writeAtomically(path, header, &error);
    } else if (!started) {
      error.localizedDescription = "the append failed";
    }
  }
  if (!started) {
    // No current file: the next line tries again.
    syslog::writef("[LogViewController] Write error: cannot start %s: %s",
                   platform::lastPathComponent(path).c_str(), error.localizedDescription.c_str());
    return;
  }
  currentLogFile_ = path;
  unsynchronized_ = path;
}

void LogViewController::addLog(const std::string& message) {
  const std::string line =
      format("[%s] %s", platform::formatDate(clock_.now(), "HH:mm:ss").c_str(), message.c_str());
  {
    // One line at a time: the append seeks to the end and then writes.
    std::lock_guard lock(mutex_);
    setupLogFileLocked();
    logs_.push_back(line);
    try {
      // A file deleted meanwhile does not open and is not recreated.
      bool opened = false;
      // One sync per operation instead of one per line: the line is in the file already.
      if (currentLogFile_) {
        if (files_.appendToExistingFile(*currentLogFile_, line + "\n", &opened, false)) {
          unsynchronized_ = currentLogFile_;
        } else if (opened) {
          syslog::writef("[LogViewController] Write error: cannot append to %s",
                         platform::lastPathComponent(*currentLogFile_).c_str());
        }
      }
    } catch (const std::exception& e) {
      syslog::writef("[LogViewController] Write error: %s", e.what());
    }
  }
  syslog::write(line);
}

void LogViewController::loadLogFiles() {
  std::vector<LogItem> items;
  const std::string folder = logsDirectory();
  const auto names = files_.contentsOfDirectory(folder).value_or(std::vector<std::string>{});
  syslog::writef("[LogViewController] Found %lu files in logs dir",
                 static_cast<unsigned long>(names.size()));
  for (const std::string& name : names) {
    if (!platform::hasSuffix(name, ".log")) {
      continue;
    }
    LogItem item;
    item.fileName = name;
    item.filePath = platform::appendingPathComponent(folder, name);
    if (auto attributes = files_.attributesOfItem(item.filePath)) {
      item.createdDate = attributes->creationDate;
      item.fileSize = attributes->size;
    }
    syslog::writef("[LogViewController] Added log file: %s (%.1f KB)", name.c_str(),
                   static_cast<double>(item.fileSize) / 1024.0);
    items.push_back(std::move(item));
  }
  syslog::writef("[LogViewController] Total log items: %lu",
                 static_cast<unsigned long>(items.size()));
  // Newest first; items without a date go last.
  std::stable_sort(items.begin(), items.end(), [](const LogItem& a, const LogItem& b) {
    if (!a.createdDate || !b.createdDate) {
      return a.createdDate.has_value() && !b.createdDate.has_value();
    }
    return *b.createdDate < *a.createdDate;
  });
  {
    std::lock_guard lock(mutex_);
    logItems_ = std::move(items);
  }
  main_.async([weak = weakSelf_.ref()] {
    const auto self = weak.lock();
    if (self && self->tableView_ != nullptr) {
      self->tableView_->reloadData();
    }
  });
}

void LogViewController::clearLogs() {
  std::lock_guard lock(mutex_);
  logs_.clear();
}

void LogViewController::synchronize() {
  std::lock_guard lock(mutex_);
  synchronizeLocked();
}

void LogViewController::synchronizeLocked() {
  // A file deleted meanwhile has nothing left to keep.
  if (unsynchronized_ && !files_.synchronizeFile(*unsynchronized_) &&
      files_.fileExists(*unsynchronized_)) {
    syslog::writef("[LogViewController] Write error: cannot synchronize %s",
                   platform::lastPathComponent(*unsynchronized_).c_str());
  }
  unsynchronized_.reset();
}

void LogViewController::closeLogFile() {
  std::lock_guard lock(mutex_);
  synchronizeLocked();
  currentLogFile_.reset();
}

std::optional<std::string> LogViewController::currentLogFile() const {
  std::lock_guard lock(mutex_);
  return currentLogFile_;
}

std::vector<std::string> LogViewController::logs() const {
  std::lock_guard lock(mutex_);
  return logs_;
}

std::vector<LogItem> LogViewController::logItems() const {
  std::lock_guard lock(mutex_);
  return logItems_;
}

bool LogViewController::removeLogItem(const std::string& filePath) {
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(logItems_.begin(), logItems_.end(),
                   [&filePath](const LogItem& item) { return item.filePath == filePath; });
  if (it == logItems_.end()) {
    return false;
  }
  logItems_.erase(it);
  return true;
}

void LogViewController::removeAllLogItems() {
  std::lock_guard lock(mutex_);
  logItems_.clear();
}

void LogViewController::setTableView(LogListView* view) {
  tableView_ = view;
}

}  // namespace tarsek
