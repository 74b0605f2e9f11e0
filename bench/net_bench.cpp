// Uploads one large file to a loopback server that discards what it reads, first through an
// upload task of the URL session, then with the curl command line streaming the same file, and
// prints wall time, CPU time and peak memory of each. The file is sparse and read once
// before, so the transfer is what is measured. A bench, never a test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "bench_support.h"
#include "platform/url_session.h"

namespace tarsek::bench {
namespace {

// Answers every request on its port with 200 after reading and dropping its body.
class DiscardServer {
 public:
  DiscardServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DiscardServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

 private:
  void serve() {
    while (true) {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) {
        return;
      }
      answer(connection);
      close(connection);
    }
  }
  static void answer(int connection) {
    std::string head;
    char buffer[1 << 16];
    size_t end = std::string::npos;
    while (end == std::string::npos) {
      const ssize_t got = read(connection, buffer, sizeof buffer);
      if (got <= 0) {
        return;
      }
      head.append(buffer, static_cast<size_t>(got));
      end = head.find("\r\n\r\n");
    }
    long long length = 0;
    for (size_t at = 0; at < end;) {
      const size_t next = head.find("\r\n", at);
      const std::string line = head.substr(at, next - at);
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0) {
        length = std::atoll(line.c_str() + 15);
      }
      if (strncasecmp(line.c_str(), "expect: 100-continue", 20) == 0) {
        const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!write(connection, kContinue, sizeof kContinue - 1);
      }
      at = next + 2;
    }
    long long left = length - static_cast<long long>(head.size() - end - 4);
    while (left > 0) {
      const ssize_t got = read(connection, buffer, sizeof buffer);
      if (got <= 0) {
        return;
      }
      left -= got;
    }
    const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!write(connection, kReply, sizeof kReply - 1);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

bool uploadWithSession(const std::string& url, const std::string& path, int64_t size) {
  using namespace platform::net;
  platform::RealClock clock;
  platform::dispatch::Runtime runtime(clock);
  auto session =
      URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(),
                                           runtime.createSerialQueue("bench.session"));
  URLRequest request(url);
  request.setHTTPMethod("POST");
  request.setValue("application/octet-stream", "Content-Type");
  std::promise<long> status;
  auto task = session->uploadTaskWithRequestFromFile(
      request, path, [&](const std::string*, const HTTPURLResponse* response, const Error* error) {
        status.set_value(error == nullptr && response != nullptr ? response->statusCode() : 0);
      });
  task->resume();
  return status.get_future().get() == 200 && task->countOfBytesSent() == size;
}

void print(const char* name, const Run& run, double mib) {
  std::printf("%-28s %s  %7.2f s  %6.1f MiB/s  cpu %6.2f s  peak %7.1f MiB\n", name,
              run.ok ? "ok    " : "FAILED", run.seconds, mib / run.seconds, run.cpuSeconds,
              run.peakMiB);
}

}  // namespace
}  // namespace tarsek::bench

int main(int argc, char** argv) {
  using namespace tarsek::bench;
  long mib = 2048;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0) {
      mib = std::atol(argv[++i]);
    }
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tarsek-net-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "backup.tarsekbackup").string();
  const int64_t size = static_cast<int64_t>(mib) * 1024 * 1024;
  std::filesystem::resize_file(
      (std::ofstream(path, std::ios::binary).close(), std::filesystem::path(path)),
      static_cast<uintmax_t>(size));

  // Read once beforehand, so that neither run pays for filling the page cache.
  measure([&] { return shell("cat '" + path + "' > /dev/null"); });
  DiscardServer server;
  std::printf("upload of a %ld MiB file to a loopback server\n", mib);
  const Run ours = measure([&] { return uploadWithSession(server.url(), path, size); });
  print("URLSession upload task", ours, static_cast<double>(mib));
  const Run peer = measure([&] {
    return shell("curl -sS -o /dev/null -X POST -H 'Content-Type: application/octet-stream' -T '" +
                 path + "' '" + server.url() + "'");
  });
  print("curl -T (streams the file)", peer, static_cast<double>(mib));
  if (ours.ok && peer.ok) {
    std::printf("time ratio %.2f, peak memory ratio %.2f (URLSession / curl)\n",
                ours.seconds / peer.seconds, ours.peakMiB / peer.peakMiB);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
