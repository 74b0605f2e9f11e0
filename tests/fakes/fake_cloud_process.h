#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tarsek::fakes {

// A tarsek-fake-cloud process started for one test: on a free loopback port, stopped (standard
// input closed, then waited for) when the object goes away. Use from one thread.
class FakeCloudProcess {
 public:
  struct Options {
    std::string services = "google,dropbox";
  };

  // Starts the program and reads its port. On failure `ok()` is false and `error()` says why.
  FakeCloudProcess();
  explicit FakeCloudProcess(const Options& options);
  ~FakeCloudProcess();
  FakeCloudProcess(const FakeCloudProcess&) = delete;
  FakeCloudProcess& operator=(const FakeCloudProcess&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT": the base of every service and of the control endpoints.
  std::string baseURL() const;
  // The endpoint variables of the engine's net layer, each pointing at this process, for a
  // child's environment or setenv. Each host gets its own path segment ("/google-oauth",
  // "/google-api", "/dropbox-api", "/dropbox-content", "/google-accounts", "/dropbox-web"), so a
  // request sent to the wrong host is answered 404.
  std::vector<std::pair<std::string, std::string>> endpointEnvironment() const;

  struct Reply {
    int status = 0;  // 0: no answer
    std::string body;
    std::string location;  // the "Location" header of a redirect, which is not followed
    // The body as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
  };
  // One request to the process, for the control endpoints under "/_fake/" ("GET /_fake/state",
  // "POST /_fake/seed" with a JSON body), or a GET of a service's page such as an authorisation
  // page (its path and query).
  Reply control(const std::string& method, const std::string& path,
                const nlohmann::json& body = nlohmann::json()) const;

  // Closes the program's standard input and waits for it to end; returns its exit status (-1
  // when it did not start or ended by a signal). Called by the destructor when needed.
  int stop();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = -1;
  std::string error_;
};

}  // namespace tarsek::fakes
