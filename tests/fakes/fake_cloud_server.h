#pragma once

#include <memory>
#include <string>

namespace tarsek::fakes {

// An HTTP server on 127.0.0.1 that answers as Google's OAuth 2.0 token endpoint and Drive API v3,
// and as Dropbox's OAuth 2 token endpoint and API v2 (RPC and content endpoints) do, over state
// kept in memory (file contents in files under a data folder). All services share one port:
// their paths differ. A request may also name the service's host by a leading path segment
// ("/google-oauth", "/google-api", "/dropbox-api", "/dropbox-content", "/google-accounts",
// "/dropbox-web"); it is then answered only when the path belongs to that host, so a client that
// sends a request to the wrong host fails as it would against the services.
//
// Tests drive it through the control endpoints under "/_fake/" (see fake_cloud_main.cpp for the
// list): credentials, seeded files, the state and the requests received, and faults.
class FakeCloudServer {
 public:
  struct Options {
    bool google = true;
    bool dropbox = true;
    // Where uploaded contents are kept; created if missing, emptied when the server goes away.
    std::string dataDir;
  };

  explicit FakeCloudServer(const Options& options);
  ~FakeCloudServer();
  FakeCloudServer(const FakeCloudServer&) = delete;
  FakeCloudServer& operator=(const FakeCloudServer&) = delete;

  // Binds 127.0.0.1:`port` (0 for a free one). Returns the port, or -1.
  int bind(int port);
  // Serves until `stop`; call once, after `bind`, from the thread that serves.
  void serve();
  // Releases every held request and makes `serve` return. Any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarsek::fakes
