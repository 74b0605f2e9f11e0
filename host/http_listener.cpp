#include "host/http_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

namespace tarsek::host {

namespace {

using Clock = std::chrono::steady_clock;

// The most bytes taken from a socket at once, so that a head over its limits is found with
// at most this much read beyond them.
constexpr size_t kChunk = 16 << 10;
// How long the accept loop rests when the process has no descriptor left for a connection.
constexpr int kOutOfDescriptorsMs = 100;

// The status of the answer the router gave on this thread's connection, set after routing;
// 0 while none was given.
thread_local int tAnswered = 0;

const char* reasonOf(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Service Unavailable";
  }
}

std::string refusalText(int status, const std::string& message) {
  const std::string body = "{\"error\":\"" + message + "\"}";
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
         "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  }
  return text;
}

int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return address.ss_family == AF_INET
             ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
             : 0;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// Where the scan of a head stands.
enum class Scan { more, complete, lineTooLong, tooManyHeaders, headersTooLarge, malformed };

// Finds the end of a head in the bytes received so far, checking each line as it completes
// and the line under way as it grows, so that no limit is passed by more than one read.
class HeadScanner {
 public:
  explicit HeadScanner(const HttpLimits& limits) : limits_(limits) {}

  Scan advance(std::string_view data) {
    for (; scanned_ < data.size(); ++scanned_) {
      if (data[scanned_] != '\n') {
        continue;
      }
      if (scanned_ == lineStart_ || data[scanned_ - 1] != '\r') {
        return Scan::malformed;
      }
      const size_t length = scanned_ + 1 - lineStart_;
      if (lines_ == 0) {
        if (length - 2 > limits_.requestLine) {
          return Scan::lineTooLong;
        }
        if (length == 2) {
          return Scan::malformed;
        }
      } else {
        headerBytes_ += length;
        if (headerBytes_ > limits_.headerBytes) {
          return Scan::headersTooLarge;
        }
        if (length == 2) {
          length_ = scanned_ + 1;
          return Scan::complete;
        }
        if (++headers_ > limits_.headerCount) {
          return Scan::tooManyHeaders;
        }
      }
      ++lines_;
      lineStart_ = scanned_ + 1;
    }
    const size_t partial = data.size() - lineStart_;
    // The line's CR may have come already.
    if (lines_ == 0 && partial > limits_.requestLine + 1) {
      return Scan::lineTooLong;
    }
    if (lines_ > 0 && headerBytes_ + partial > limits_.headerBytes) {
      return Scan::headersTooLarge;
    }
    return Scan::more;
  }

  // The head's length, its blank line included, once complete.
  size_t length() const { return length_; }

 private:
  const HttpLimits& limits_;
  size_t scanned_ = 0;
  size_t lineStart_ = 0;
  size_t lines_ = 0;
  size_t headers_ = 0;
  size_t headerBytes_ = 0;
  size_t length_ = 0;
};

// What the router needs to know before it reads a head.
struct Framing {
  std::string method;
  std::string path;
  std::uint64_t contentLength = 0;
  int refusal = 0;  // the status when the head cannot be served
  std::string why;
};

Framing frame(std::string_view head) {
  Framing framing;
  const auto refuse = [&](int status, const char* why) {
    framing.refusal = status;
    framing.why = why;
    return framing;
  };
  size_t end = head.find("\r\n");
  const std::string_view line = head.substr(0, end);
  const size_t space = line.find(' ');
  const size_t secondSpace = space == std::string_view::npos ? space : line.find(' ', space + 1);
  if (space == 0 || secondSpace == std::string_view::npos || secondSpace == space + 1 ||
      !line.substr(secondSpace + 1).starts_with("HTTP/1.")) {
    return refuse(400, "the request line is not one of HTTP/1.1");
  }
  framing.method = std::string(line.substr(0, space));
  const std::string_view target = line.substr(space + 1, secondSpace - space - 1);
  framing.path = std::string(target.substr(0, target.find('?')));
  bool sawLength = false;
  for (size_t at = end + 2; at + 2 < head.size(); at = end + 2) {
    end = head.find("\r\n", at);
    const std::string_view field = head.substr(at, end - at);
    const size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        field.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return refuse(400, "a header line is not NAME: VALUE");
    }
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trimmed(field.substr(colon + 1));
    if (sameName(name, "Transfer-Encoding")) {
      return refuse(411, "a body is sent with its Content-Length");
    }
    if (sameName(name, "Content-Length")) {
      const auto [stop, status] =
          std::from_chars(value.data(), value.data() + value.size(), framing.contentLength);
      if (sawLength || value.empty() || status != std::errc() ||
          stop != value.data() + value.size()) {
        return refuse(400, "the Content-Length is not one number");
      }
      sawLength = true;
    }
  }
  return framing;
}

// One accepted socket: what has been received of it and not yet handed on, and the waits on
// it, each of which ends when the listener stops.
struct Connection {
  enum class Wait { ready, timedOut, ended, stopped };

  int fd;
  int wake;
  std::atomic<std::uint64_t>& received;
  std::string buffer;
  size_t at = 0;  // bytes of `buffer` already handed on

  size_t buffered() const { return buffer.size() - at; }
  std::string_view pending() const { return std::string_view(buffer).substr(at); }
  // Drops what was handed on; what is left belongs to the next request.
  void compact() {
    buffer.erase(0, at);
    at = 0;
  }

  Wait wait(short events, Clock::time_point until) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      // Past its time a wait ends, even while bytes keep coming.
      if (left <= 0) {
        return Wait::timedOut;
      }
      pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (fds[1].revents != 0) {
        return Wait::stopped;
      }
      if (ready > 0) {
        return Wait::ready;  // or an error, which the next call reports
      }
      if (ready < 0) {
        return Wait::ended;
      }
    }
  }

  // Receives at most `most` bytes into `buffer`. False at the end of the stream or on an
  // error, a timeout or a stop (`why` says which).
  bool fill(size_t most, Clock::time_point until, Wait* why) {
    *why = wait(POLLIN, until);
    if (*why != Wait::ready) {
      return false;
    }
    const size_t had = buffer.size();
    buffer.resize(had + most);
    const ssize_t got = ::recv(fd, buffer.data() + had, most, 0);
    buffer.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got <= 0) {
      *why = Wait::ended;
      return false;
    }
    received += static_cast<std::uint64_t>(got);
    return true;
  }

  // Hands on at most `most` bytes, those received already first. 0 at the end of the stream,
  // -1 on an error, a stop or when nothing came by `until`.
  ssize_t take(char* to, size_t most, Clock::time_point until) {
    if (buffered() > 0) {
      const size_t count = std::min(most, buffered());
      std::memcpy(to, buffer.data() + at, count);
      at += count;
      return static_cast<ssize_t>(count);
    }
    if (wait(POLLIN, until) != Wait::ready) {
      return -1;
    }
    const ssize_t got = ::recv(fd, to, most, 0);
    if (got > 0) {
      received += static_cast<std::uint64_t>(got);
    }
    return got;
  }

  // Sends all of `data`, each part within `timeout` of the one before.
  bool send(std::string_view data, std::chrono::milliseconds timeout) const {
    while (!data.empty()) {
      if (wait(POLLOUT, Clock::now() + timeout) != Wait::ready) {
        return false;
      }
      const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        continue;
      }
      if (sent <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }
};

// The router's view of one request: its head, then no more of its body than `allowed` says;
// past it the stream ends.
class RequestStream final : public httplib::Stream {
 public:
  // `allowed` bytes may be read, each within `timeout` of the one before and all by `until`.
  RequestStream(Connection& connection, std::uint64_t allowed, std::chrono::milliseconds timeout,
                Clock::time_point until)
      : connection_(connection), left_(allowed), timeout_(timeout), until_(until) {}

  // Bytes of the request the router has not read.
  std::uint64_t left() const { return left_; }

  bool is_readable() const override {
    return left_ == 0 || connection_.buffered() > 0 ||
           connection_.wait(POLLIN, readUntil()) == Connection::Wait::ready;
  }
  bool is_writable() const override {
    return connection_.wait(POLLOUT, Clock::now() + timeout_) == Connection::Wait::ready;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (left_ == 0) {
      return 0;
    }
    const ssize_t got = connection_.take(
        ptr, static_cast<size_t>(std::min<std::uint64_t>(size, left_)), readUntil());
    if (got > 0) {
      left_ -= static_cast<std::uint64_t>(got);
    }
    return got;
  }
  ssize_t write(const char* ptr, size_t size) override {
    return connection_.send(std::string_view(ptr, size), timeout_) ? static_cast<ssize_t>(size)
                                                                   : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getpeername(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length);
    ip = addressText(address);
    port = portOf(address);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(connection_.fd, reinterpret_cast<sockaddr*>(&address), &length);
    ip = addressText(address);
    port = portOf(address);
  }
  socket_t socket() const override { return connection_.fd; }

 private:
  Clock::time_point readUntil() const { return std::min(Clock::now() + timeout_, until_); }

  Connection& connection_;
  std::uint64_t left_;
  std::chrono::milliseconds timeout_;
  Clock::time_point until_;
};

}  // namespace

class HttpListener::Router final : public httplib::Server {
 public:
  Router() {
    set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
      tAnswered = response.status;
      if (response.status >= 400) {
        response.set_header("Connection", "close");
      }
    });
  }
  // Parses one request from `stream`, routes it and writes its answer.
  bool serveOne(httplib::Stream& stream, bool last, bool& closed) {
    return process_request(stream, last, closed, nullptr);
  }
  // The router streams an answer only while it has a listening socket: `fd` while serving,
  // none once stopping.
  void setListening(int fd) { svr_sock_ = fd < 0 ? INVALID_SOCKET : fd; }
};

HttpListener::HttpListener(HttpLimits limits, BodyLimit bodyLimit)
    : limits_(limits), bodyLimit_(std::move(bodyLimit)), router_(std::make_unique<Router>()) {
  // What the router says in its answers' Keep-Alive header.
  router_->set_keep_alive_max_count(static_cast<size_t>(limits_.requestsPerConnection));
  router_->set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTimeout).count()));
}

HttpListener::~HttpListener() {
  stop();
}

httplib::Server& HttpListener::router() {
  return *router_;
}

int HttpListener::bindTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return -1;
  }
  for (const addrinfo* at = found; at != nullptr && listenFd_ < 0; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd, limits_.backlog) == 0) {
      listenFd_ = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  int wake[2];
  if (listenFd_ < 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
    return -1;
  }
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
  router_->setListening(listenFd_);
  return portOf(bound);
}

void HttpListener::serve() {
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void HttpListener::stop() {
  router_->setListening(-1);
  if (wakeWrite_ >= 0) {
    const char byte = 0;
    // The pipe stays readable from now on, which ends every wait.
    while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (acceptThread_.joinable()) {
    acceptThread_.join();
  }
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, thread] : threads) {
    thread.join();
  }
  for (int* fd : {&listenFd_, &wakeRead_, &wakeWrite_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

void HttpListener::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd =
        ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays queued: wait for descriptors to come free rather than spin.
        pollfd wake = {wakeRead_, POLLIN, 0};
        ::poll(&wake, 1, kOutOfDescriptorsMs);
      }
      continue;
    }
    joinFinished();
    const std::string peer = addressText(address);
    std::unique_lock lock(mutex_);
    int& fromPeer = perPeer_[peer];
    if (open_ >= limits_.connections || fromPeer >= limits_.connectionsPerPeer) {
      if (fromPeer == 0) {
        perPeer_.erase(peer);
      }
      lock.unlock();
      // Nothing is read from it: the answer goes into the empty send buffer at once.
      const std::string text = refusalText(503, "the device has too many connections");
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    const std::uint64_t id = nextId_++;
    try {
      threads_.emplace(id, std::thread([this, fd, peer, id] { serve(fd, peer, id); }));
    } catch (const std::system_error&) {
      // No thread to serve it: the connection is dropped as one over the limits would be.
      if (fromPeer == 0) {
        perPeer_.erase(peer);
      }
      ::close(fd);
      continue;
    }
    ++open_;
    ++fromPeer;
  }
}

void HttpListener::release(const std::string& peer, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  --open_;
  const auto found = perPeer_.find(peer);
  if (found != perPeer_.end() && --found->second <= 0) {
    perPeer_.erase(found);
  }
  finished_.push_back(id);
}

void HttpListener::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    for (const std::uint64_t id : finished_) {
      const auto found = threads_.find(id);
      if (found != threads_.end()) {
        done.push_back(std::move(found->second));
        threads_.erase(found);
      }
    }
    finished_.clear();
  }
  for (auto& thread : done) {
    thread.join();
  }
}

void HttpListener::serve(int fd, const std::string& peer, std::uint64_t id) {
  Connection connection{fd, wakeRead_, bytesReceived_, {}, 0};
  const auto refuse = [&](int status, const std::string& why) {
    connection.send(refusalText(status, why), limits_.ioTimeout);
  };
  for (int served = 0; served < limits_.requestsPerConnection; ++served) {
    const auto began = Clock::now();
    const auto deadline = began + limits_.headDeadline;
    const auto idleUntil = served == 0 ? deadline : std::min(deadline, began + limits_.idleTimeout);
    HeadScanner scanner(limits_);
    Scan scan = scanner.advance(connection.pending());
    Connection::Wait why = Connection::Wait::ready;
    while (scan == Scan::more) {
      const bool started = connection.buffered() > 0;
      if (!connection.fill(kChunk, started ? deadline : idleUntil, &why)) {
        break;
      }
      scan = scanner.advance(connection.pending());
    }
    if (scan == Scan::more) {
      // A request that began and did not arrive whole in time is told so; an idle
      // connection, one that ended or a stop is closed quietly.
      if (why == Connection::Wait::timedOut && connection.buffered() > 0) {
        refuse(408, "the request did not arrive in time");
      }
      break;
    }
    if (scan == Scan::lineTooLong) {
      refuse(414, "the request line is too long");
      break;
    }
    if (scan == Scan::tooManyHeaders || scan == Scan::headersTooLarge) {
      refuse(431, scan == Scan::tooManyHeaders ? "the request has too many headers"
                                               : "the request's headers are too large");
      break;
    }
    if (scan == Scan::malformed) {
      refuse(400, "the request's lines do not end with CRLF");
      break;
    }
    const Framing framing = frame(connection.pending().substr(0, scanner.length()));
    if (framing.refusal != 0) {
      refuse(framing.refusal, framing.why);
      break;
    }
    if (framing.contentLength > bodyLimit_(framing.method, framing.path)) {
      refuse(413, "the body is larger than this call takes");
      break;
    }
    const auto bodyTime = std::chrono::milliseconds(framing.contentLength * 1000 /
                                                    std::max<std::uint64_t>(limits_.bodyRate, 1));
    RequestStream stream(connection, scanner.length() + framing.contentLength, limits_.ioTimeout,
                         Clock::now() + limits_.ioTimeout + bodyTime);
    const bool last = served + 1 >= limits_.requestsPerConnection;
    bool closed = false;
    tAnswered = 0;
    const bool kept = router_->serveOne(stream, last, closed);
    if (!kept || closed || last || stream.left() > 0 || tAnswered < 100 || tAnswered >= 400) {
      break;
    }
    connection.compact();
  }
  // The connection counts no more once its peer can see it closed.
  release(peer, id);
  ::close(fd);
}

}  // namespace tarsek::host
