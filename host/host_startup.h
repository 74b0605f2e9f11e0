#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "platform/dispatch.h"

namespace tarsek::platform {
class Host;
}

namespace tarsek::host {

class DeviceSession;
class NotesApp;

// What a running host application offers to the front end that drives it (the script and
// standard-input reader of tarsek-host, the web server of tarsek-device). Lives from the
// launch until the main queue's run ends.
struct HostContext {
  platform::Host& host;
  platform::dispatch::Runtime& runtime;
  NotesApp& notes;
  DeviceSession& session;
  // Ends the application's run loop. Any thread.
  std::function<void()> stop;
};

struct HostStartup {
  // Names the program in messages on `errors`, as "<program>: ...".
  std::string program;
  std::string hostFolder;
  std::FILE* output = stdout;
  std::FILE* errors = stderr;
  // Called on the main queue once the inserted libraries were loaded and the application has
  // launched. May be null.
  std::function<void(HostContext&)> launched;
  // Called on the main thread after the run loop ended, while the context still exists and
  // before the application lets go of its delegate. May be null.
  std::function<void(HostContext&)> stopped;
};

// Exit statuses of the host executables.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitHost = 3;

// The host folder named by `option`, else by TARSEK_HOST; none (after a note on `errors`)
// when neither names one.
std::optional<std::string> resolveHostFolder(const std::optional<std::string>& option,
                                             const std::string& program, std::FILE* errors);

// Runs the host application as a device starts one: opens the host folder, makes the platform
// ready (main queue, screen, application, notification centre), loads the libraries named in
// TARSEK_INSERT_LIBRARIES on the main queue's first task, launches the notes application and
// runs the main queue until `stop`, SIGTERM or SIGINT. Text typed through the session goes to
// the key window's first responder. Returns the exit status: 0, or kExitHost when the host
// folder cannot be opened or the process cannot watch for signals. On the main thread, once.
int runHostApplication(const HostStartup& startup);

// Types `text` into the first responder of the key window (else of any window that has one),
// through the keys of the keyboard it asks for: "\n" presses the return key, "\b" deletes
// backwards, the rest is inserted where the layout has a key for it (a number pad drops
// letters). False when no view takes the keyboard's input. Main thread.
bool typeIntoFirstResponder(const std::string& text);

}  // namespace tarsek::host
