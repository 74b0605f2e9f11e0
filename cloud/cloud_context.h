#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cloud/retry_policy.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/url.h"

namespace tarsek {

namespace platform {
class Keychain;
class Settings;
namespace dispatch {
class Runtime;
}
namespace net {
class URLSession;
}
}  // namespace platform
class LifecycleLog;

// How long the cloud operations wait for an answer before they give up. Settings of the
// manager, so that a test can shorten them.
struct CloudTimeouts {
  // One token exchange.
  platform::Duration tokenRequest = platform::seconds(30);
  // The whole Drive folder chain of an upload (root folder, check, bundle folder).
  platform::Duration driveFolderChain = platform::seconds(30);
  // The Dropbox bundle folder of an upload.
  platform::Duration dropboxFolder = platform::seconds(10);
};

// The services the cloud operations share. Everything named must outlive the operations.
struct CloudContext {
  platform::Host host;  // the bundle identifier names the application's cloud folder
  platform::Settings& defaults;
  platform::Keychain& keychain;
  LifecycleLog& lifecycle;  // every step of the cloud operations
  // Main queue (completions, progress timers), global queue (runners), clock (waits).
  platform::dispatch::Runtime& runtime;
  // The session of the short requests (tokens, folders, listings): the shared one in a host.
  platform::net::URLSession& session;
  std::string backupRootPath;      // where the stored backup files are
  std::string temporaryDirectory;  // where copies made for an upload go
  // The manager's progress reports (`reportProgress:progress:detail:`). Any thread.
  std::function<void(const std::string& status, float progress, const std::string& detail)>
      reportProgress;
  // The file to send for a backup (`prepareBackupForExport:backupName:error:`). Blocking.
  std::function<std::optional<platform::Url>(const std::string& backupID,
                                             const std::string& backupName, Error* error)>
      prepareBackupForExport;
  CloudTimeouts timeouts;
  // When a failed request is sent again (every cloud request goes through it).
  RetryPolicy retryPolicy;
  // What went wrong last in a cloud request, for the failure text the user sees.
  std::shared_ptr<LastCloudFailure> lastFailure = std::make_shared<LastCloudFailure>();
  // Last, so that it closes first when the context goes.
  RetryGate retryGate;
};

}  // namespace tarsek
