// tarsek-host: the host application on a host folder, with the libraries the loader inserts,
// driven by the simulated device's actions from a script or from standard input.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/device_action.h"
#include "host/device_session.h"
#include "host/host_startup.h"

namespace {

constexpr char kUsage[] =
    "usage: tarsek-host [--host DIR] [--script FILE]\n"
    "  Runs the notes application on the host folder DIR (else TARSEK_HOST's), with the\n"
    "  libraries named in TARSEK_INSERT_LIBRARIES loaded first. Device actions, one a line,\n"
    "  come from FILE, else from standard input; the host stops at `quit`, at their end or on\n"
    "  SIGTERM. Actions: touch X Y | touches X1 Y1 X2 Y2 ... | text STRING | background |\n"
    "  foreground | rotate portrait|landscape | post NAME | wait SECONDS | snapshot | quit\n";

// The script's actions, every line checked before the application starts.
std::optional<std::vector<tarsek::host::DeviceAction>> readScript(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "tarsek-host: cannot read the script %s\n", path.c_str());
    return std::nullopt;
  }
  std::vector<tarsek::host::DeviceAction> actions;
  std::string line;
  // Counts blank and skipped lines too, so the message names the line as an editor shows it.
  for (int number = 1; std::getline(file, line); ++number) {
    std::string error;
    auto action = tarsek::host::parseDeviceAction(line, &error);
    if (!action) {
      std::fprintf(stderr, "tarsek-host: %s:%d: %s\n", path.c_str(), number, error.c_str());
      // One bad line rejects the whole script, so no part of it is carried out.
      return std::nullopt;
    }
    if (action->kind != tarsek::host::DeviceAction::Kind::none) {
      actions.push_back(std::move(*action));
    }
  }
  return actions;
}

}  // namespace

// Arguments, host folder and script are all checked before anything starts; a mistake in them
// returns kExitUsage. After that the exit code is whatever runHostApplication returns.
int main(int argc, char** argv) {
  using tarsek::host::kExitUsage;
  std::optional<std::string> hostOption;
  std::optional<std::string> scriptPath;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // An option given last, without its value, falls through to the error below. A repeated option
    // keeps its last value.
    if ((argument == "--host" || argument == "--script") && i + 1 < argc) {
      (argument == "--host" ? hostOption : scriptPath) = argv[++i];
      continue;
    }
    std::fprintf(stderr, "tarsek-host: unexpected argument: %s\n%s", argument.c_str(), kUsage);
    return kExitUsage;
  }
  const auto hostFolder = tarsek::host::resolveHostFolder(hostOption, "tarsek-host", stderr);
  if (!hostFolder) {
    return kExitUsage;
  }

  std::optional<std::vector<tarsek::host::DeviceAction>> script;
  if (scriptPath) {
    script = readScript(*scriptPath);
    if (!script) {
      return kExitUsage;
    }
  }

  // Both are declared here because the callbacks capture them by reference and use them across
  // calls while runHostApplication runs.
  std::string pendingInput;
  tarsek::platform::dispatch::FdWatch inputWatch;
  return tarsek::host::runHostApplication(
      {.program = "tarsek-host",
       .hostFolder = *hostFolder,
       .launched =
           [&](tarsek::host::HostContext& context) {
             auto& session = context.session;
             if (script) {
               // The actions are moved out, so the script is used up. Ending the input right
               // behind them makes the host stop once they have run.
               for (auto& scripted : *script) {
                 session.perform(std::move(scripted));
               }
               session.endOfInput();
               return;
             }
             // Watching the descriptor instead of blocking in read leaves the main queue free to
             // run the application between lines.
             inputWatch = context.runtime.mainQueue().watchFileDescriptor(
                 STDIN_FILENO, tarsek::platform::dispatch::FdEvent::read, [&](auto) {
                   char buffer[4096];
                   const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
                   // Nothing to read at this moment is not the end; the watch calls again when
                   // there is input.
                   if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
                     return;
                   }
                   // End of file and other read errors end the input alike. A last line without a
                   // newline is still carried out first.
                   if (count <= 0) {
                     if (!pendingInput.empty()) {
                       session.performLine(pendingInput);
                       pendingInput.clear();
                     }
                     // A descriptor at end of file stays readable, so without this the handler
                     // would be called over and over.
                     inputWatch.cancel();
                     session.endOfInput();
                     return;
                   }
                   pendingInput.append(buffer, static_cast<size_t>(count));
                   size_t newline;
                   // A read may split a line or hold several: "touch 10 2" and then "0\nquit\n"
                   // give "touch 10 20" and "quit". What follows the last newline waits for the
                   // next read.
                   while ((newline = pendingInput.find('\n')) != std::string::npos) {
                     session.performLine(pendingInput.substr(0, newline));
                     pendingInput.erase(0, newline + 1);
                   }
                 });
           },
       .stopped = [&](tarsek::host::HostContext&) { inputWatch.cancel(); }});
}
