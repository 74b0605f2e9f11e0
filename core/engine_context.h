#pragma once

#include <string>

#include "platform/host.h"

namespace tarsek {

namespace platform {
class Clock;
class FileManager;
class NotificationCenter;
namespace dispatch {
class MainQueue;
}
}  // namespace platform
class LifecycleLog;
class LogViewController;
class OperationLock;
class ProgressReporter;

// Where the engine works, fixed from the host when the manager starts.
struct BackupPaths {
  std::string backupRoot;          // the host's Documents folder
  std::string appData;             // the data container, the parent of `backupRoot`
  std::string temporaryDirectory;  // the platform's temporary directory
};

// The services that the engine's operations share. Everything named must outlive the
// operations that are given it.
struct EngineContext {
  platform::Host host;
  BackupPaths paths;
  platform::FileManager& files;
  platform::Clock& clock;
  platform::dispatch::MainQueue& mainQueue;
  platform::NotificationCenter& notifications;
  LifecycleLog& lifecycle;    // the engine's step messages
  LogViewController& logger;  // the steps of backups and restores
  ProgressReporter& progress;
  // The host's one-operation-at-a-time lock; null where no lock is taken (tests of one part).
  OperationLock* operationLock = nullptr;

  // Queues "BackupListDidChange" on the main queue. Any thread.
  void postBackupListDidChange() const;
  // Records `path` as a working item of the running operation (see
  // OperationLock::recordWorkingItem), so that housekeeping leaves it alone. Call it before
  // making the item. Any thread.
  void recordWorkingItem(const std::string& path) const;
};

}  // namespace tarsek
