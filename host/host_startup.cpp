#include "host/host_startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "host/device_session.h"
#include "host/library_loader.h"
#include "host/notes_app.h"
#include "platform/host.h"
#include "platform/uikit/application.h"
#include "platform/uikit/keyboard.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"

namespace tarsek::host {

namespace uikit = platform::uikit;

namespace {

// Written by the signal handler, read by the main run loop: a termination request becomes a
// readable descriptor, which is all a handler may safely do.
int stopPipe[2] = {-1, -1};

extern "C" void onTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(stopPipe[1], &byte, 1);
}

}  // namespace

std::optional<std::string> resolveHostFolder(const std::optional<std::string>& option,
                                             const std::string& program, std::FILE* errors) {
  if (option) {
    return option;
  }
  if (const char* fromEnvironment = std::getenv("TARSEK_HOST");
      fromEnvironment != nullptr && *fromEnvironment != '\0') {
    return std::string(fromEnvironment);
  }
  std::fprintf(errors, "%s: no host folder: give --host DIR or set TARSEK_HOST\n", program.c_str());
  return std::nullopt;
}

bool typeIntoFirstResponder(const std::string& text) {
  uikit::UIKeyInput* input = uikit::Keyboard::input();
  if (input == nullptr) {
    return false;
  }
  // Through the keys the view asks for (a number pad types no letters); what comes between
  // two keys is one insertion, as the computer's input and its pastes arrive.
  uikit::Keyboard::type(*input, text, /*inRuns=*/true);
  return true;
}

int runHostApplication(const HostStartup& startup) {
  const char* program = startup.program.c_str();
  Error error;
  auto host = platform::Host::open(startup.hostFolder, &error);
  if (!host) {
    std::fprintf(startup.errors, "%s: the host folder cannot be opened: %s\n", program,
                 error.localizedDescription.c_str());
    return kExitHost;
  }
  platform::Host::setCurrent(*host);

  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(startup.errors, "%s: pipe: %s\n", program, std::strerror(errno));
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

  NotesApp notes(host->displayName(), host->documentsPath());
  DeviceSession session(runtime, startup.output, startup.errors,
                        {.typeText =
                             [&notes](const std::string& text) {
                               return typeIntoFirstResponder(text) || notes.typeText(text);
                             },
                         .quit = [&mainQueue] { mainQueue.stop(); }});
  HostContext context{
      .host = *host, .runtime = runtime, .notes = notes, .session = session, .stop = [&mainQueue] {
        mainQueue.stop();
      }};

  auto stopWatch = mainQueue.watchFileDescriptor(stopPipe[0], platform::dispatch::FdEvent::read,
                                                 [&mainQueue](auto) { mainQueue.stop(); });

  mainQueue.async([&] {
    // On the main queue, so that a library's constructor runs where the application's code
    // runs and can post to it and observe it synchronously.
    // Libraries the dynamic loader preloaded start now; the inserted ones as they load.
    platform::uikit::UIApplication::setHostingApplication(true);
    if (const char* list = std::getenv(kInsertLibrariesVariable); list != nullptr) {
      loadInsertedLibraries(list, startup.errors);
    }
    application.setDelegate(&notes);
    application.launch();
    if (startup.launched) {
      startup.launched(context);
    }
  });
  mainQueue.run();
  if (startup.stopped) {
    startup.stopped(context);
  }
  // The application outlives this function's objects; it must not keep the delegate that
  // goes now.
  application.setDelegate(nullptr);
  stopWatch.cancel();
  std::fflush(startup.output);
  return 0;
}

}  // namespace tarsek::host
