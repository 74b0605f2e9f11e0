// tarsek-device: the host application as tarsek-host runs it, shown and driven through a web
// page that a browser opens on a loopback address.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host/device_controller.h"
#include "host/device_server.h"
#include "host/host_startup.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/system_services.h"

namespace {

constexpr char kUsage[] =
    "usage: tarsek-device [--host DIR] [--files DIR] [--listen HOST:PORT] [--listen-any]\n"
    "                     [--tablet]\n"
    "  Runs the notes application on the host folder DIR (else TARSEK_HOST's), with the\n"
    "  libraries named in TARSEK_INSERT_LIBRARIES loaded first, and serves the device's screen\n"
    "  on HOST:PORT (default 127.0.0.1:0, a free port). The address with its token is printed\n"
    "  on start. A HOST that is not loopback is refused unless --listen-any is given. --tablet\n"
    "  starts it as a tablet. The device's Files folder (where \"Save to Files\" writes and\n"
    "  what the document picker lists) is DIR of --files, else Files beside the host folder;\n"
    "  it is made readable by this user alone.\n"
    "  Stops on SIGTERM or SIGINT.\n";

// What the command line asks for.
struct Options {
  std::optional<std::string> host;
  std::optional<std::string> files;
  std::string listen = "127.0.0.1:0";
  bool listenAny = false;
  bool tablet = false;
};

// The options, or the exit code when the command line ends the run (--help, a wrong argument).
std::variant<Options, int> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((argument == "--host" || argument == "--listen" || argument == "--files") && i + 1 < argc) {
      if (argument == "--host") {
        options.host = argv[++i];
      } else if (argument == "--files") {
        options.files = argv[++i];
      } else {
        options.listen = argv[++i];
      }
      continue;
    }
    if (argument == "--listen-any") {
      options.listenAny = true;
      continue;
    }
    if (argument == "--tablet") {
      options.tablet = true;
      continue;
    }
    std::fprintf(stderr, "tarsek-device: unexpected argument: %s\n%s", argument.c_str(), kUsage);
    return tarsek::host::kExitUsage;
  }
  return options;
}

// The address to serve on; nothing, with the reason printed, when it cannot be used.
std::optional<tarsek::host::ListenAddress> listenAddress(const Options& options) {
  std::string error;
  auto address = tarsek::host::parseListenAddress(options.listen, &error);
  if (!address) {
    std::fprintf(stderr, "tarsek-device: --listen: %s\n", error.c_str());
    return std::nullopt;
  }
  if (!options.listenAny && !tarsek::host::isLoopbackAddress(address->host)) {
    std::fprintf(stderr,
                 "tarsek-device: %s is not a loopback address; give --listen-any to serve the "
                 "device to other machines\n",
                 address->host.c_str());
    return std::nullopt;
  }
  return address;
}

// Makes the device's Files folder and hands it to the system services; false, with the reason
// printed, when it cannot be made.
bool prepareFilesFolder(const std::optional<std::string>& filesOption,
                        const std::string& hostFolder) {
  namespace fs = std::filesystem;
  fs::path filesFolder =
      filesOption ? fs::absolute(fs::path(*filesOption)).lexically_normal()
                  : fs::absolute(fs::path(hostFolder)).lexically_normal().parent_path() / "Files";
  if (filesFolder.filename().empty()) {
    filesFolder = filesFolder.parent_path();  // "DIR/"
  }
  // The Files folder holds the backups saved there: the device makes it readable by its user
  // alone, and says so when one it is given lets others in.
  std::error_code made;
  fs::create_directories(filesFolder.parent_path(), made);
  if (!made && ::mkdir(filesFolder.c_str(), 0700) != 0 && errno != EEXIST) {
    made.assign(errno, std::generic_category());
  }
  struct stat folder {};
  if (!made && ::stat(filesFolder.c_str(), &folder) != 0) {
    made.assign(errno, std::generic_category());
  }
  if (!made && !S_ISDIR(folder.st_mode)) {
    made = std::make_error_code(std::errc::not_a_directory);
  }
  if (made) {
    std::fprintf(stderr, "tarsek-device: the Files folder %s cannot be made: %s\n",
                 filesFolder.c_str(), made.message().c_str());
    return false;
  }
  if ((folder.st_mode & 077) != 0) {
    std::fprintf(stderr,
                 "tarsek-device: the Files folder %s can be opened by other users; chmod 700 it "
                 "to keep them out\n",
                 filesFolder.c_str());
  }
  tarsek::platform::uikit::SystemServices::shared().setFilesFolder(filesFolder.string());
  return true;
}

// Runs the host application with the device's server beside it until it is stopped.
int serveDevice(const std::string& hostFolder, const tarsek::host::ListenAddress& address,
                const Options& options) {
  int status = 0;
  std::unique_ptr<tarsek::host::DeviceController> controller;
  std::unique_ptr<tarsek::host::DeviceServer> server;
  const int ran = tarsek::host::runHostApplication(
      {.program = "tarsek-device",
       .hostFolder = hostFolder,
       .launched =
           [&](tarsek::host::HostContext& context) {
             if (options.tablet) {
               tarsek::platform::uikit::UIDevice::currentDevice().setUserInterfaceIdiom(
                   tarsek::platform::uikit::UIUserInterfaceIdiom::pad);
             }
             controller = std::make_unique<tarsek::host::DeviceController>(
                 context.runtime, context.session, context.notes);
             server = std::make_unique<tarsek::host::DeviceServer>(
                 context.runtime.mainQueue(),
                 [&controller](const std::string& method, const std::string& name,
                               const std::string& body,
                               const tarsek::host::DeviceServer::Query& query) {
                   return controller->handle(method, name, body, query);
                 });
             std::string listenError;
             if (!server->start(address, options.listenAny, "", &listenError)) {
               std::fprintf(stderr, "tarsek-device: %s\n", listenError.c_str());
               status = tarsek::host::kExitHost;
               context.stop();
               return;
             }
             controller->attach(*server);
             std::printf("tarsek-device: %s\n", server->url().c_str());
             std::fflush(stdout);
           },
       .stopped =
           [&](tarsek::host::HostContext&) {
             if (server) {
               server->stop();
             }
             if (controller) {
               controller->detach();
             }
           }});
  return ran != 0 ? ran : status;
}

}  // namespace

int main(int argc, char** argv) {
  using tarsek::host::kExitUsage;
  const std::variant<Options, int> parsed = parseOptions(argc, argv);
  if (const int* exitCode = std::get_if<int>(&parsed)) {
    return *exitCode;
  }
  const Options& options = std::get<Options>(parsed);
  const auto address = listenAddress(options);
  if (!address) {
    return kExitUsage;
  }
  const auto hostFolder = tarsek::host::resolveHostFolder(options.host, "tarsek-device", stderr);
  if (!hostFolder) {
    return kExitUsage;
  }
  if (!prepareFilesFolder(options.files, *hostFolder)) {
    return tarsek::host::kExitHost;
  }
  return serveDevice(*hostFolder, *address, options);
}
