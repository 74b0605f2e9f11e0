// tarsek-host: the host application on a host folder, with the libraries the loader inserts,
// driven by the simulated device's actions from a script or from standard input.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/device_action.h"
#include "host/device_session.h"
#include "host/library_loader.h"
#include "host/notes_app.h"
#include "platform/dispatch.h"
#include "platform/host.h"
#include "platform/uikit/application.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/toolkit.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitHost = 3;

constexpr char kUsage[] =
    "usage: tarsek-host [--host DIR] [--script FILE]\n"
    "  Runs the notes application on the host folder DIR (else TARSEK_HOST's), with the\n"
    "  libraries named in TARSEK_INSERT_LIBRARIES loaded first. Device actions, one a line,\n"
    "  come from FILE, else from standard input; the host stops at `quit`, at their end or on\n"
    "  SIGTERM. Actions: touch X Y | touches X1 Y1 X2 Y2 ... | text STRING | background |\n"
    "  foreground | rotate portrait|landscape | post NAME | wait SECONDS | snapshot | quit\n";

// Written by the signal handler, read by the main run loop: a termination request becomes a
// readable descriptor, which is all a handler may safely do.
int stopPipe[2] = {-1, -1};

extern "C" void onTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(stopPipe[1], &byte, 1);
}

// The script's actions, every line checked before the application starts.
std::optional<std::vector<tarsek::host::DeviceAction>> readScript(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "tarsek-host: cannot read the script %s\n", path.c_str());
    return std::nullopt;
  }
  std::vector<tarsek::host::DeviceAction> actions;
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    std::string error;
    auto action = tarsek::host::parseDeviceAction(line, &error);
    if (!action) {
      std::fprintf(stderr, "tarsek-host: %s:%d: %s\n", path.c_str(), number, error.c_str());
      return std::nullopt;
    }
    if (action->kind != tarsek::host::DeviceAction::Kind::none) {
      actions.push_back(std::move(*action));
    }
  }
  return actions;
}

}  // namespace

int main(int argc, char** argv) {
  namespace uikit = tarsek::platform::uikit;
  std::optional<std::string> hostFolder;
  std::optional<std::string> scriptPath;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((argument == "--host" || argument == "--script") && i + 1 < argc) {
      (argument == "--host" ? hostFolder : scriptPath) = argv[++i];
      continue;
    }
    std::fprintf(stderr, "tarsek-host: unexpected argument: %s\n%s", argument.c_str(), kUsage);
    return kExitUsage;
  }
  if (!hostFolder) {
    if (const char* fromEnvironment = std::getenv("TARSEK_HOST");
        fromEnvironment != nullptr && *fromEnvironment != '\0') {
      hostFolder = fromEnvironment;
    } else {
      std::fprintf(stderr, "tarsek-host: no host folder: give --host DIR or set TARSEK_HOST\n");
      return kExitUsage;
    }
  }

  std::optional<std::vector<tarsek::host::DeviceAction>> script;
  if (scriptPath) {
    script = readScript(*scriptPath);
    if (!script) {
      return kExitUsage;
    }
  }

  tarsek::Error error;
  auto host = tarsek::platform::Host::open(*hostFolder, &error);
  if (!host) {
    std::fprintf(stderr, "tarsek-host: the host folder cannot be opened: %s\n",
                 error.localizedDescription.c_str());
    return kExitHost;
  }
  tarsek::platform::Host::setCurrent(*host);

  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("tarsek-host: pipe");
    return kExitHost;
  }
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  // The platform is ready before any inserted library runs: the main queue, the screen, the
  // application and the notification centre exist.
  auto& runtime = uikit::toolkitRuntime();
  auto& mainQueue = runtime.mainQueue();
  uikit::UIScreen::mainScreen();
  uikit::toolkitNotificationCenter();
  auto& application = uikit::UIApplication::sharedApplication();

  tarsek::host::NotesApp notes(host->displayName(), host->documentsPath());
  tarsek::host::DeviceSession session(
      runtime, stdout, stderr,
      {.typeText = [&notes](const std::string& text) { return notes.typeText(text); },
       .quit = [&mainQueue] { mainQueue.stop(); }});

  auto stopWatch =
      mainQueue.watchFileDescriptor(stopPipe[0], tarsek::platform::dispatch::FdEvent::read,
                                    [&mainQueue](auto) { mainQueue.stop(); });

  std::string pendingInput;
  tarsek::platform::dispatch::FdWatch inputWatch;
  mainQueue.async([&] {
    // On the main queue, so that a library's constructor runs where the application's code
    // runs and can post to it and observe it synchronously.
    if (const char* list = std::getenv(tarsek::host::kInsertLibrariesVariable); list != nullptr) {
      tarsek::host::loadInsertedLibraries(list, stderr);
    }
    application.setDelegate(&notes);
    application.launch();
    if (script) {
      for (auto& scripted : *script) {
        session.perform(std::move(scripted));
      }
      session.endOfInput();
      return;
    }
    inputWatch = mainQueue.watchFileDescriptor(
        STDIN_FILENO, tarsek::platform::dispatch::FdEvent::read, [&](auto) {
          char buffer[4096];
          const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
          if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
          }
          if (count <= 0) {
            if (!pendingInput.empty()) {
              session.performLine(pendingInput);
              pendingInput.clear();
            }
            inputWatch.cancel();
            session.endOfInput();
            return;
          }
          pendingInput.append(buffer, static_cast<size_t>(count));
          size_t newline;
          while ((newline = pendingInput.find('\n')) != std::string::npos) {
            session.performLine(pendingInput.substr(0, newline));
            pendingInput.erase(0, newline + 1);
          }
        });
  });
  mainQueue.run();
  // The application outlives `main`'s objects; it must not keep the delegate that goes now.
  application.setDelegate(nullptr);
  inputWatch.cancel();
  stopWatch.cancel();
  std::fflush(stdout);
  return 0;
}
