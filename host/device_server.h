#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/http_listener.h"
#include "platform/dispatch.h"

namespace tarsek::host {

// Where the device listens: an IP address (or "localhost") and a port, 0 for a free one.
struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;
};

// Reads "HOST:PORT" ("[::1]:PORT" for IPv6). Null, with `error` set, when it is not one.
std::optional<ListenAddress> parseListenAddress(const std::string& text, std::string* error);
// True for "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackAddress(const std::string& host);

// How much the device takes from a client: the limits of every request and connection, and
// the largest body of each of its calls.
struct DeviceLimits {
  HttpLimits requests;
  size_t largestUpload = 64 << 20;  // POST /api/upload
  size_t largestCall = 1 << 20;     // every other POST /api/<name>
};

// The answer of the device to one call of its page.
struct DeviceReply {
  int status = 200;
  std::string body;  // JSON
};

// The simulated device's web server, on threads of its own (`HttpListener`'s). It serves the
// page (compiled-in files), the screen as server-sent events at /events (the latest frame
// given to `publish`, each at most once, older ones skipped while a client is slow) and the
// page's calls: GET /api/<name> and POST /api/<name> (a body within `DeviceLimits`), each
// handed to `handler` on the main queue, the reply going back to the page. A request over a
// limit is refused as `HttpListener` says, before its body is read and before any check below.
//
// Every request but those of the page's script and style sheet must carry the server's token:
// the page's address takes it as the query parameter "token", everything else in the header
// "X-Tarsek-Token" only (no cookie is read or set: cookies are shared by every port of a host).
// Every request needs a Host header naming the address it listens on (with "localhost" for a
// loopback address; any host with `listenAny`) and, when it has an Origin header, the same
// origin ("http://" and that host); a POST must have an Origin. Anything else is refused with 403
// before it reaches a handler.
class DeviceServer {
 public:
  // The query's parameters, decoded, the token's left out.
  using Query = std::map<std::string, std::string>;
  using Handler = std::function<DeviceReply(const std::string& method, const std::string& name,
                                            const std::string& body, const Query& query)>;

  // `handler` is called on `mainQueue`, which must outlive the server.
  DeviceServer(platform::dispatch::MainQueue& mainQueue, Handler handler, DeviceLimits limits = {});
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Binds to `address` and starts serving. `token` empty: a random one. False, with `error`
  // set, when the address cannot be bound. `listenAny` accepts requests whatever their Host
  // names. Call once, on the main thread.
  bool start(const ListenAddress& address, bool listenAny, std::string token, std::string* error);
  // Stops serving and waits for the server's thread; handlers not yet run get 503. Any thread
  // but the server's; also done by the destructor.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://HOST:PORT/?token=TOKEN".
  std::string url() const;

  // Makes `frame` (a JSON text) the latest frame of the screen, to be sent to every client
  // with the next sequence number. Any thread.
  void publish(std::string frame);
  // How many clients follow /events now. Any thread.
  int followers() const { return followers_.load(); }
  // Bytes received from all clients so far. Any thread, after `start`.
  std::uint64_t bytesReceived() const { return listener_ ? listener_->bytesReceived() : 0; }

 private:
  bool allowed(const std::string& hostHeader, const std::string& origin) const;
  // The routes `start` sets up: the checks every request passes first (address, origin,
  // token), the page's files, the frame stream, and the calls handed to `handler`.
  void guardRequests(httplib::Server& server);
  void servePage(httplib::Server& server);
  void serveEvents(httplib::Server& server);
  void serveCalls(httplib::Server& server);
  DeviceReply call(const std::string& method, const std::string& name, const std::string& body,
                   Query query);

  platform::dispatch::MainQueue& mainQueue_;
  Handler handler_;
  const DeviceLimits limits_;
  std::unique_ptr<HttpListener> listener_;
  ListenAddress address_;
  bool listenAny_ = false;
  int port_ = 0;
  std::string token_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a new frame, or stopping
  std::uint64_t sequence_ = 0;
  std::string frame_;
  bool stopping_ = false;
  std::atomic<int> followers_{0};
};

// A random token of 32 hexadecimal digits from the system's random source.
std::string randomToken();

}  // namespace tarsek::host
