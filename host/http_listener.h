#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tarsek::host {

// What one client may send and hold before it is refused.
struct HttpLimits {
  size_t requestLine = 8 << 10;  // bytes of the request line, its CRLF left out
  size_t headerCount = 100;
  size_t headerBytes = 64 << 10;  // the header lines and the blank line that ends them
  // The whole head of a request (request line and headers) arrives within this time of the
  // connection being ready for it: accepted, or the previous answer sent.
  std::chrono::milliseconds headDeadline{10000};
  // A kept-alive connection that starts no new request in this time is closed.
  std::chrono::milliseconds idleTimeout{5000};
  // A body that sends nothing, or a client that takes nothing of its answer, for this long.
  std::chrono::milliseconds ioTimeout{5000};
  // A body arrives whole within `ioTimeout` and a second for each `bodyRate` bytes of it.
  size_t bodyRate = 1 << 20;
  int connectionsPerPeer = 16;  // open connections from one address
  int connections = 64;         // open connections in all
  int backlog = 128;            // connections the system queues before they are accepted
  int requestsPerConnection = 100;
};

// The largest body, in bytes, that a request with this method and path (its target without
// the query) may carry.
using BodyLimit = std::function<size_t(const std::string& method, const std::string& path)>;

// An HTTP/1.1 server that reads every request's head itself, within `HttpLimits`, before the
// router (a cpp-httplib server) parses it. The router sees only heads within the limits, and
// only the bytes of the body that the request's Content-Length declares and `BodyLimit`
// allows; it never reads past them. A request over a limit is answered with its status (414,
// 431, 413, 411, 400, 408) and the connection closed without reading its body; so is a
// connection beyond the connection limits (503), before anything is read from it. A body
// that does not arrive in its time ends its request. Every answer of 400 or above closes its
// connection, and so does an answer that left some of its request's body unread.
//
// Each connection is served on a thread of its own.
class HttpListener {
 public:
  HttpListener(HttpLimits limits, BodyLimit bodyLimit);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Where the routes and the handlers go. Its own listening and timeouts are not used; its
  // post-routing handler is the listener's, which finds the answers that close a connection.
  httplib::Server& router();

  // Binds to `host` (an address or a name that resolves to one) and `port` (0 for a free
  // one) and listens; connections wait in the backlog until `serve`. Returns the bound port,
  // or -1 when it cannot be bound. Once.
  int bindTo(const std::string& host, int port);
  // Starts accepting and serving connections, after a successful `bindTo`. Whatever the
  // caller wrote before this is visible to every handler. Once.
  void serve();
  // Stops accepting, wakes every connection and waits for their threads. Handlers that are
  // running must return by themselves. Any thread but a connection's.
  void stop();

  // Bytes taken from all connections so far.
  std::uint64_t bytesReceived() const { return bytesReceived_.load(); }

 private:
  class Router;

  void acceptLoop();
  void serve(int fd, const std::string& peer, std::uint64_t id);
  void release(const std::string& peer, std::uint64_t id);
  void joinFinished();

  const HttpLimits limits_;
  const BodyLimit bodyLimit_;
  std::unique_ptr<Router> router_;
  int listenFd_ = -1;
  int wakeRead_ = -1;  // readable once stopping: every wait polls it
  int wakeWrite_ = -1;
  std::thread acceptThread_;
  std::atomic<std::uint64_t> bytesReceived_{0};

  std::mutex mutex_;
  std::map<std::string, int> perPeer_;
  int open_ = 0;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
};

}  // namespace tarsek::host
