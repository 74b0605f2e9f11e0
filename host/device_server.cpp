#include "host/device_server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <future>
#include <random>

#include "host/device_page.h"

namespace tarsek::host {

namespace {

constexpr char kTokenHeader[] = "X-Tarsek-Token";
// How long a client of /events may go without a frame before it gets a comment line, which
// finds a client that went away.
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// Compares without returning early, so that the time taken says nothing about the token.
bool sameSecret(const std::string& given, const std::string& expected) {
  if (given.size() != expected.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

// The icon a browser asks for with each page load. The device has none: it answers 204, so
// that no load ends in a "not found".
constexpr const char* kIconPath = "/favicon.ico";

// Whether a request to `path` must carry the device's token, in its header. The page and its
// files are the same compiled-in bytes for everyone and hold no secret, so they are served
// without it: a reload of the page works, and the page takes the token from the address that
// tarsek-device printed (or, after that, from its tab's session storage). Everything else
// (the calls, the frames) takes the token in the header alone: never in an address, which
// history and logs keep, nor in a cookie, which the browser hands to every port of the host,
// so to any other local server the browser visits.
bool needsToken(const std::string& method, const std::string& path) {
  if (method != "GET" && method != "HEAD") {
    return true;
  }
  if (path == "/" || path == kIconPath) {
    return false;
  }
  const auto files = devicePageFiles();
  return std::none_of(files.begin(), files.end(),
                      [&](const DevicePageFile& file) { return path == file.path; });
}

DeviceServer::Query queryOf(const httplib::Request& request) {
  DeviceServer::Query query;
  for (const auto& [key, value] : request.params) {
    if (key != "token") {
      query.emplace(key, value);
    }
  }
  return query;
}

void refuse(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content("{\"error\":\"" + message + "\"}", "application/json");
}

void addPageHeaders(httplib::Response& response) {
  // The token is in the page's address: no other site may frame the page, and no link from it
  // carries the address away.
  response.set_header("Cache-Control", "no-store");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("X-Frame-Options", "DENY");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Content-Security-Policy",
                      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                      "frame-ancestors 'none'");
}

}  // namespace

std::string randomToken() {
  std::random_device source;
  std::string token;
  constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const unsigned int word = source();
    for (int shift = 0; shift < 32; shift += 4) {
      token.push_back(kDigits[(word >> shift) & 0xF]);
    }
  }
  return token;
}

bool isLoopbackAddress(const std::string& host) {
  if (host == "localhost") {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<ListenAddress> parseListenAddress(const std::string& text, std::string* error) {
  const auto fail = [&](const std::string& message) -> std::optional<ListenAddress> {
    if (error != nullptr) {
      *error = message;
    }
    return std::nullopt;
  };
  ListenAddress address;
  std::string portText;
  if (text.starts_with("[")) {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      return fail("not HOST:PORT: " + text);
    }
    address.host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.host.c_str(), &v6) != 1) {
      return fail("not an IPv6 address: " + address.host);
    }
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      return fail("not HOST:PORT: " + text);
    }
    address.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    in_addr v4{};
    if (address.host != "localhost" && inet_pton(AF_INET, address.host.c_str(), &v4) != 1) {
      return fail("not an IPv4 address or localhost: " + address.host);
    }
  }
  int port = -1;
  const auto [end, status] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || status != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return fail("not a port: " + portText);
  }
  address.port = port;
  return address;
}

DeviceServer::DeviceServer(platform::dispatch::MainQueue& mainQueue, Handler handler,
                           DeviceLimits limits)
    : mainQueue_(mainQueue), handler_(std::move(handler)), limits_(limits) {}

DeviceServer::~DeviceServer() {
  stop();
}

std::string DeviceServer::url() const {
  const bool v6 = address_.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address_.host + "]" : address_.host) + ":" +
         std::to_string(port_) + "/?token=" + token_;
}

bool DeviceServer::allowed(const std::string& hostHeader, const std::string& origin) const {
  bool hostOk = listenAny_;
  if (!hostOk) {
    const std::string port = ":" + std::to_string(port_);
    const bool v6 = address_.host.find(':') != std::string::npos;
    const std::string named = (v6 ? "[" + address_.host + "]" : address_.host) + port;
    hostOk = hostHeader == named ||
             (isLoopbackAddress(address_.host) && hostHeader == "localhost" + port);
  }
  if (!hostOk || hostHeader.empty()) {
    return false;
  }
  return origin.empty() || origin == "http://" + hostHeader;
}

void DeviceServer::guardRequests(httplib::Server& server) {
  server.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        const std::string host = request.get_header_value("Host");
        const std::string origin = request.get_header_value("Origin");
        if (!allowed(host, origin)) {
          refuse(response, 403, "this address or origin is not the device's");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method == "POST" && origin.empty()) {
          refuse(response, 403, "a call from the page names its origin");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (needsToken(request.method, request.path) &&
            !sameSecret(request.get_header_value(kTokenHeader), token_)) {
          refuse(response, 403, "the device's token is missing or wrong");
          return httplib::Server::HandlerResponse::Handled;
        }
        addPageHeaders(response);
        return httplib::Server::HandlerResponse::Unhandled;
      });
}

void DeviceServer::servePage(httplib::Server& server) {
  for (const auto& file : devicePageFiles()) {
    const std::string path(file.path);
    const auto serve = [file](const httplib::Request&, httplib::Response& response) {
      response.set_content(file.content.data(), file.content.size(),
                           std::string(file.contentType).c_str());
    };
    server.Get(path, serve);
    if (path == "/index.html") {
      server.Get("/", serve);
    }
  }

  server.Get(kIconPath,
             [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
}

void DeviceServer::serveEvents(httplib::Server& server) {
  server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
    ++followers_;
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, sent = std::uint64_t{0}](size_t, httplib::DataSink& sink) mutable {
          std::unique_lock lock(mutex_);
          changed_.wait_for(lock, kKeepAlive, [&] { return stopping_ || sequence_ != sent; });
          // Stopping drops the stream without its closing chunk: the page reconnects or
          // notices either way, and the closing chunk would be written from a buffer the
          // library shares between its threads.
          if (stopping_) {
            return false;
          }
          if (sequence_ == sent) {
            lock.unlock();
            return sink.write(": idle\n\n", 8);
          }
          // Only the latest frame goes out; frames published while this one was written are
          // skipped.
          sent = sequence_;
          const std::string message = "id: " + std::to_string(sent) + "\ndata: " + frame_ + "\n\n";
          lock.unlock();
          return sink.write(message.data(), message.size());
        },
        [this](bool) { --followers_; });
  });
}

void DeviceServer::serveCalls(httplib::Server& server) {
  server.Get(R"(/api/(\w+))", [this](const httplib::Request& request, httplib::Response& response) {
    const DeviceReply reply = call("GET", request.matches[1], "", queryOf(request));
    response.status = reply.status;
    response.set_content(reply.body, "application/json");
  });
  server.Post(
      R"(/api/(\w+))", [this](const httplib::Request& request, httplib::Response& response) {
        const DeviceReply reply = call("POST", request.matches[1], request.body, queryOf(request));
        response.status = reply.status;
        response.set_content(reply.body, "application/json");
      });
}

bool DeviceServer::start(const ListenAddress& address, bool listenAny, std::string token,
                         std::string* error) {
  address_ = address;
  listenAny_ = listenAny;
  token_ = token.empty() ? randomToken() : std::move(token);
  // Only the page's calls take a body.
  listener_ = std::make_unique<HttpListener>(
      limits_.requests, [limits = limits_](const std::string& method, const std::string& path) {
        if (method != "POST" || !path.starts_with("/api/")) {
          return size_t{0};
        }
        return path == "/api/upload" ? limits.largestUpload : limits.largestCall;
      });
  auto& server = listener_->router();
  server.set_payload_max_length(std::max(limits_.largestUpload, limits_.largestCall));
  guardRequests(server);
  servePage(server);
  serveEvents(server);
  serveCalls(server);

  const int bound = listener_->bindTo(address.host, address.port);
  if (bound < 0) {
    if (error != nullptr) {
      *error = "cannot listen on " + address.host + ":" + std::to_string(address.port);
    }
    listener_.reset();
    return false;
  }
  // The handlers read the port (`allowed`): it is set before the first connection is served.
  port_ = bound;
  listener_->serve();
  return true;
}

void DeviceServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (listener_) {
    listener_->stop();
  }
}

void DeviceServer::publish(std::string frame) {
  {
    std::lock_guard lock(mutex_);
    frame_ = std::move(frame);
    ++sequence_;
  }
  changed_.notify_all();
}

DeviceReply DeviceServer::call(const std::string& method, const std::string& name,
                               const std::string& body, Query query) {
  auto reply = std::make_shared<std::promise<DeviceReply>>();
  auto answer = reply->get_future();
  mainQueue_.async([this, reply, method, name, body, query = std::move(query)] {
    reply->set_value(handler_(method, name, body, query));
  });
  // The main queue stops before the server does: a call it never ran must not hold the
  // server's thread.
  while (answer.wait_for(kStopPoll) != std::future_status::ready) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return {503, "{\"error\":\"the device is stopping\"}"};
    }
  }
  return answer.get();
}

}  // namespace tarsek::host
