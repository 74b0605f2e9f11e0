// tarsek-fake-cloud: Google's and Dropbox's token endpoints and storage APIs, faked on loopback.
//
//   tarsek-fake-cloud [--port N] [--services google,dropbox] [--data-dir DIR]
//
// Listens on 127.0.0.1 only (port 0: a free one), prints "listening 127.0.0.1:PORT" as its first
// line of standard output, and serves until standard input closes or SIGTERM or SIGINT arrives.
// Uploaded contents live in DIR (by default a new folder under the temporary directory), which is
// removed on exit.
//
// Service paths (one port serves all; "/google-oauth", "/google-api", "/dropbox-api",
// "/dropbox-content", "/google-accounts" or "/dropbox-web" in front of a path restricts it to
// that host's endpoints):
//   Google token endpoint   POST /token (refresh_token and authorization_code grants)
//   Drive v3                GET/POST /drive/v3/files, GET/PATCH/DELETE /drive/v3/files/ID
//                           (alt=media downloads), GET /drive/v3/about,
//                           POST /upload/drive/v3/files?uploadType=multipart|media
//   Dropbox token endpoint  POST /oauth2/token
//   Dropbox RPC             /2/files/create_folder_v2, list_folder, list_folder/continue,
//                           delete_v2, get_metadata, /2/users/get_current_account
//   Dropbox content         /2/files/upload, upload_session/start, append_v2, finish, download
//   Authorisation pages     GET /o/oauth2/v2/auth (Google: redirects with a new code),
//                           GET /oauth2/authorize (Dropbox: redirects, or shows the code);
//                           a code issued with a PKCE code_challenge is traded only with its
//                           code_verifier, one issued without takes none
//
// Control endpoints for tests (JSON bodies and replies):
//   POST /_fake/seed      {"google": CREDS, "dropbox": CREDS, "drive_files": [...],
//                          "dropbox_entries": [...]}; CREDS = {"clients": [{"client_id",
//                          "client_secret"}], "refresh_tokens": [...], "access_tokens": [...],
//                          "codes": ["code" or {"code", "redirect_uri", "code_challenge",
//                          "code_challenge_method" (default "plain")}]}; a Drive file is
//                          {"name", "folder", "mimeType", "parents" (ids, "root" or "@ref"),
//                          "properties", "trashed", "createdTime", "content", "ref"}; a Dropbox
//                          entry is {"path", "folder", "content", "server_modified", "ref"}.
//                          Replies {"ids": {ref: id}}.
//   POST /_fake/revoke    {"service": "google"|"dropbox", "refresh_token"?, "access_token"?}
//   POST /_fake/config    {"drive_page_size"?, "dropbox_page_size"?}: default page sizes
//   GET  /_fake/state     every file, entry, session, credential, held request and request
//                         received (headers and bodies cut short)
//   GET  /_fake/requests  the requests received alone
//   POST /_fake/faults    {"method", "path" (prefix), "count", "status", "body", "content_type",
//                          "headers", "hold"}: the next `count` matching requests are answered
//                          with `status` and `body`; with "hold" each waits first until released
//                          (and without a status is then answered normally). Replies {"id"}.
//                          "stream_bytes": N makes the body N bytes (`body`, then "x"s), made
//                          while sent, without a length when "chunked" is true; the state's
//                          "streamed_bytes" counts what connections took of such bodies.
//                          "drop_after_bytes": N closes the connection after N bytes of the
//                          answer's body; without a status the request is served first (what
//                          it stores stays, its answer is lost). "store_bytes": N keeps only
//                          the first N bytes of a file the request uploads. "headers" carries a
//                          "Retry-After"; "body" a service's own error (Drive's 403
//                          rateLimitExceeded, Dropbox's 429 too_many_requests).
//   DELETE /_fake/faults  removes every fault
//   GET  /_fake/held?count=N&timeout_ms=T   waits until N requests are held (408 on time-out)
//   POST /_fake/release   {"all": true} | {"id": held id} | {"fault": fault id}
//   POST /_fake/reset     forgets everything
//   POST /_fake/hostile   {"method", "path" (prefix), "members", "in", "add", "nest": {"member",
//                          "depth"}, "endless"}: answers no real service gives (see
//                          fake_cloud_server.cpp); DELETE /_fake/hostile removes them
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/fakes/fake_cloud_server.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "tarsek-fake-cloud: %s\nusage: tarsek-fake-cloud [--port N] "
               "[--services google,dropbox] [--data-dir DIR]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  tarsek::fakes::FakeCloudServer::Options options;
  std::string dataDir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc)
      return usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      const long parsed = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || parsed < 0 || parsed > 65535)
        return usage("bad port");
      port = static_cast<int>(parsed);
    } else if (arg == "--services") {
      options.google = value.find("google") != std::string::npos;
      options.dropbox = value.find("dropbox") != std::string::npos;
      if (!options.google && !options.dropbox)
        return usage("no known service named");
    } else if (arg == "--data-dir") {
      dataDir = value;
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  bool ownDataDir = false;
  if (dataDir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarsek-fake-cloud-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr)
      return usage("cannot make a data folder");
    dataDir = pattern;
    ownDataDir = true;
  }
  options.dataDir = dataDir;

  // Signals are taken through a descriptor, so no thread is interrupted in the server's calls.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

  int exitCode = 0;
  {
    tarsek::fakes::FakeCloudServer server(options);
    const int bound = server.bind(port);
    if (bound < 0) {
      std::fprintf(stderr, "tarsek-fake-cloud: cannot listen on 127.0.0.1:%d\n", port);
      exitCode = 1;
    } else {
      std::thread serving([&server] { server.serve(); });
      std::printf("listening 127.0.0.1:%d\n", bound);
      std::fflush(stdout);
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR)
            continue;
          break;
        }
        if (fds[1].revents != 0) {
          signalfd_siginfo info;
          if (::read(signalFd, &info, sizeof info) == sizeof info && info.ssi_signo == SIGPIPE) {
            continue;
          }
          break;
        }
        if (fds[0].revents != 0) {
          char buffer[256];
          // Input is ignored; its end is the signal to stop.
          if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            break;
        }
      }
      server.stop();
      serving.join();
    }
  }
  if (ownDataDir) {
    std::error_code ignored;
    std::filesystem::remove_all(dataDir, ignored);
  }
  return exitCode;
}
