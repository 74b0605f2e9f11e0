// The device's web server against clients that send too much, too slowly or too often: each
// is refused or closed after a bounded read, and good requests are answered afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/device_server.h"

namespace tarsek::host {
namespace {

using namespace std::chrono_literals;

// Long enough for a sanitized build on a busy machine; a wait ends as soon as its event comes.
constexpr int kWaitMs = 20000;
// What a flooding client offers: far more than any limit lets in.
constexpr size_t kFlood = 32 << 20;
// The most a refused request may have had read of it: its head's limits, one read beyond
// them, and the largest head of these cases.
constexpr std::uint64_t kReadAllowance = (8 << 10) + (64 << 10) + (16 << 10) + (80 << 10);
// The most the process may grow by while it is offered `kFlood` bytes.
constexpr long kGrowthAllowance = 8 << 20;

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A TCP connection to the device from the loopback address `from`.
class Client {
 public:
  Client(int port, const char* from) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // Sends `data` while the device takes it; false once the device answers, closes or stops
  // taking bytes.
  bool offer(std::string_view data) {
    while (!data.empty()) {
      pollfd fd = {fd_, POLLIN | POLLOUT, 0};
      if (::poll(&fd, 1, kWaitMs) <= 0 || (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        return false;
      }
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EAGAIN) {
        continue;
      }
      if (sent <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // Sends `text` one byte at a time, the next each time `tick` passes without an answer.
  void trickle(std::string_view text, std::chrono::milliseconds tick) {
    for (const char byte : text) {
      pollfd fd = {fd_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(tick.count())) != 0 || !offer({&byte, 1})) {
        return;
      }
    }
  }

  // Everything the device sends until it closes the connection; `closed` stays false when it
  // does not close it in time.
  std::string answer(bool* closed = nullptr) {
    std::string answer;
    char buffer[4096];
    for (;;) {
      pollfd fd = {fd_, POLLIN, 0};
      if (::poll(&fd, 1, kWaitMs) <= 0) {
        break;
      }
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        if (closed != nullptr) {
          *closed = got == 0 || errno == ECONNRESET;
        }
        break;
      }
      answer.append(buffer, static_cast<size_t>(got));
    }
    return answer;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class DeviceLimitsTest : public ::testing::Test {
 protected:
  static DeviceLimits limits() {
    DeviceLimits limits;
    limits.requests.headDeadline = 300ms;
    limits.requests.idleTimeout = 300ms;
    limits.requests.connectionsPerPeer = 3;
    limits.requests.ioTimeout = 1s;
    limits.requests.bodyRate = 100;
    limits.largestCall = 1 << 10;
    return limits;
  }

  void SetUp() override {
    runner_ = std::thread([this] { queue_.run(); });
    std::string error;
    ASSERT_TRUE(server_.start({"127.0.0.1", 0}, false, "", &error)) << error;
    host_ = "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
    origin_ = "Origin: http://127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
    token_ = "token=" + server_.token();
    tokenHeader_ = "X-Tarsek-Token: " + server_.token() + "\r\n";
  }
  void TearDown() override {
    server_.stop();
    queue_.async([this] { queue_.stop(); });
    runner_.join();
  }

  // The page, asked for from `from` on a connection of its own.
  std::string page(const char* from) {
    Client client(server_.port(), from);
    client.offer("GET /?" + token_ + " HTTP/1.1\r\n" + host_ + "Connection: close\r\n\r\n");
    return client.answer();
  }

  platform::dispatch::MainQueue queue_;
  DeviceServer server_{
      queue_,
      [](const std::string&, const std::string& name, const std::string& body,
         const DeviceServer::Query&) {
        return DeviceReply{200, nlohmann::json{{"call", name}, {"body", body}}.dump()};
      },
      limits()};
  std::thread runner_;
  std::string host_;
  std::string origin_;
  std::string token_;        // the page's address takes the token
  std::string tokenHeader_;  // every call takes it in this header
};

TEST_F(DeviceLimitsTest, RefusesOrClosesWhatIsTooLargeTooSlowOrTooManyAndAnswersAfterwards) {
  const std::string get = "GET /?" + token_ + " HTTP/1.1\r\n" + host_;
  std::string headers101;
  for (int i = 0; i < 101; ++i) {
    headers101 += "X-Header-" + std::to_string(i) + ": 1\r\n";
  }
  std::string headers70KiB;
  for (int i = 0; i < 70; ++i) {
    headers70KiB += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  }
  const std::string upload = "POST /api/upload?name=big HTTP/1.1\r\n" + host_ + origin_ +
                             tokenHeader_ + "Content-Length: ";
  struct Case {
    const char* name;
    std::string head;    // sent first
    std::string flood;   // then sent again and again while the device takes it, up to kFlood
    bool trickled;       // `flood` sent once, a byte at a time, instead
    int held;            // idle connections opened from the same peer before it
    const char* status;  // the answer's status line; "" for a close without an answer
  };
  const Case cases[] = {
      {"a 9 KiB request line",
       "GET /" + std::string(9 << 10, 'a') + " HTTP/1.1\r\n" + host_ + "\r\n", "", false, 0,
       "HTTP/1.1 414 "},
      {"a request line that never ends", "GET /", std::string(1 << 16, 'a'), false, 0,
       "HTTP/1.1 414 "},
      {"101 headers", get + headers101 + "\r\n", "", false, 0, "HTTP/1.1 431 "},
      {"70 KiB of headers", get + headers70KiB + "\r\n", "", false, 0, "HTTP/1.1 431 "},
      {"header lines that never end", get, "X-Filler: " + std::string(500, 'a') + "\r\n", false, 0,
       "HTTP/1.1 431 "},
      {"a line ended by LF alone", "GET / HTTP/1.1\n" + host_ + "\r\n", "", false, 0,
       "HTTP/1.1 400 "},
      {"a refused upload and its body",
       "POST /api/upload?name=big HTTP/1.1\r\n" + host_ + origin_ +
           "Content-Length: " + std::to_string(kFlood) + "\r\n\r\n",
       std::string(1 << 16, 'b'), false, 0, "HTTP/1.1 403 "},
      {"an upload over its limit", upload + std::to_string((64 << 20) + 1) + "\r\n\r\n",
       std::string(1 << 16, 'b'), false, 0, "HTTP/1.1 413 "},
      {"a call over its limit",
       "POST /api/touch HTTP/1.1\r\n" + host_ + origin_ + tokenHeader_ +
           "Content-Length: 1025\r\n\r\n",
       std::string(1 << 16, 'b'), false, 0, "HTTP/1.1 413 "},
      {"a page asked for with a body", get + "Content-Length: 10\r\n\r\n", "", false, 0,
       "HTTP/1.1 413 "},
      {"a body without its length",
       upload.substr(0, upload.size() - 16) + "Transfer-Encoding: chunked\r\n\r\n", "", false, 0,
       "HTTP/1.1 411 "},
      {"two lengths", upload + "1\r\nContent-Length: 2\r\n\r\nab", "", false, 0, "HTTP/1.1 400 "},
      {"a head that stops half way", get + "X-Slow: ", "", false, 0, "HTTP/1.1 408 "},
      {"a head that trickles past its deadline", get, std::string(400, 'x'), true, 0,
       "HTTP/1.1 408 "},
      {"a body that trickles past its time", upload + "200\r\n\r\n", std::string(200, 'b'), true, 0,
       "HTTP/1.1 400 "},
      {"a connection that sends nothing", "", "", false, 0, ""},
      {"a connection more than its peer may open", get + "\r\n", "", false, 3, "HTTP/1.1 503 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < c.held; ++i) {
      held.push_back(std::make_unique<Client>(server_.port(), "127.0.0.1"));
      ASSERT_TRUE(held.back()->connected());
    }
    const long residentBefore = residentBytes();
    const std::uint64_t receivedBefore = server_.bytesReceived();
    Client client(server_.port(), "127.0.0.1");
    ASSERT_TRUE(client.connected());
    if (client.offer(c.head) && !c.flood.empty()) {
      if (c.trickled) {
        client.trickle(c.flood, limits().requests.headDeadline / 10);
      } else {
        for (size_t offered = 0; offered < kFlood && client.offer(c.flood);
             offered += c.flood.size()) {
        }
      }
    }
    bool closed = false;
    const std::string answer = client.answer(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.substr(0, std::string(c.status).size()), c.status) << answer.substr(0, 200);
    // Nothing sent after the refused request is read as a request of its own.
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << answer.substr(0, 400);
    EXPECT_LE(server_.bytesReceived() - receivedBefore, kReadAllowance);
    EXPECT_LE(residentBytes() - residentBefore, kGrowthAllowance);

    if (c.held > 0) {
      // Another peer is answered while this one is at its limit; this one again once its
      // idle connections have been closed.
      EXPECT_TRUE(page("127.0.0.2").starts_with("HTTP/1.1 200 ")) << page("127.0.0.2");
      for (auto& idle : held) {
        bool idleClosed = false;
        EXPECT_EQ(idle->answer(&idleClosed), "");
        EXPECT_TRUE(idleClosed);
      }
    }
    const std::string after = page("127.0.0.1");
    EXPECT_TRUE(after.starts_with("HTTP/1.1 200 ")) << after.substr(0, 200);
    EXPECT_NE(after.find("<html"), std::string::npos);
  }
}

TEST_F(DeviceLimitsTest, KeepsAConnectionAcrossRequestsAndTheirBodies) {
  // Three requests in one write: the router must take each body whole and no more, and the
  // upload may be larger than any other call.
  const std::string data(2048, 'd');
  Client client(server_.port(), "127.0.0.1");
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.offer("POST /api/type HTTP/1.1\r\n" + host_ + origin_ + tokenHeader_ +
                           "Content-Length: 14\r\n\r\n{\"text\":\"hi\"}\n" +
                           "POST /api/upload?name=a HTTP/1.1\r\n" + host_ + origin_ + tokenHeader_ +
                           "Content-Length: 2048\r\n\r\n" + data + "GET /?" + token_ +
                           " HTTP/1.1\r\n" + host_ + "Connection: close\r\n\r\n"));
  bool closed = false;
  const std::string answer = client.answer(&closed);
  EXPECT_TRUE(closed);
  const auto type = answer.find(R"({"body":"{\"text\":\"hi\"}\n","call":"type"})");
  const auto uploaded = answer.find(R"({"body":")" + data + R"(","call":"upload"})");
  const auto page = answer.find("<html");
  EXPECT_NE(type, std::string::npos) << answer.substr(0, 400);
  EXPECT_NE(uploaded, std::string::npos);
  EXPECT_NE(page, std::string::npos);
  EXPECT_TRUE(type < uploaded && uploaded < page);
}

}  // namespace
}  // namespace tarsek::host
