#include "cloud/transfer_progress.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "cloud/testing/cloud_fixture.h"
#include "platform/url_session.h"

namespace tarsek {
namespace {

namespace net = platform::net;
using namespace std::chrono_literals;
using testing::Gate;

constexpr size_t kMiB = 1024 * 1024;

// Serves 10 MiB in two halves (with a length, or chunked without one) and takes uploads,
// holding each reply until its gate opens.
class HalfwayServer {
 public:
  HalfwayServer() {
    const auto halves = [this](size_t offset, size_t length, httplib::DataSink& sink) {
      if (offset == kHalf) {
        midway.pass();
      }
      const size_t end = offset < kHalf ? kHalf : 2 * kHalf;
      return sink.write(body_.data() + offset, std::min(length, end - offset));
    };
    server_.Get("/sized", [halves](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(2 * kHalf, "application/octet-stream", halves);
    });
    server_.Get("/unsized", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/octet-stream",
          [this, sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
            if (sent == kHalf) {
              midway.pass();
            }
            if (sent == 2 * kHalf) {
              sink.done();
              return true;
            }
            sink.write(body_.data() + sent, kHalf);
            sent += kHalf;
            return true;
          });
    });
    server_.Post("/upload", [this](const httplib::Request&, httplib::Response& response) {
      received.pass();
      response.set_content("ok", "text/plain");
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HalfwayServer() {
    midway.open();
    received.open();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static constexpr size_t kHalf = 5 * kMiB;
  Gate midway;
  Gate received;

 private:
  std::string body_ = std::string(2 * kHalf, 'x');
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class TransferProgressTest : public testing::CloudFixture {
 protected:
  // Real time: waits until the network thread has counted `bytes`.
  static void waitForCount(const std::function<int64_t()>& count, int64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count() < bytes && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(count(), bytes);
  }

  using Report = std::tuple<std::string, float, std::string>;

  HalfwayServer server;
  std::shared_ptr<net::URLSession> transfers = net::URLSession::sessionWithConfiguration({});
  TransferProgress progress{context};
};

TEST_F(TransferProgressTest, DownloadReportsTheShareReceivedEveryTickAndStopsWhenItEnds) {
  struct Case {
    const char* path;
    int64_t fileSize;  // what the caller announces
    Report halfway;
  };
  const std::vector<Case> cases = {
      // The service's length counts; the caller's figure stands in only when there is none.
      {"/sized", 123, {"Đang tải xuống...", 0.55f, "5.0 / 10.0 MB"}},
      {"/unsized", 10 * kMiB, {"Đang tải xuống...", 0.55f, "5.0 / 10.0 MB"}},
      // More bytes than announced stay within the range.
      {"/unsized", 4 * kMiB, {"Đang tải xuống...", 0.8f, "4.0 / 4.0 MB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.fileSize));
    HalfwayServer local;
    std::vector<Report> reports;
    std::promise<void> completed;
    auto task = transfers->downloadTaskWithRequest(
        net::URLRequest(local.url(c.path)), [&](const std::string*, const net::HTTPURLResponse*,
                                                const Error*) { completed.set_value(); });
    task->resume();
    progress.trackDownloadProgress(
        task,
        [&](const std::string& status, float value, const std::string& detail) {
          reports.emplace_back(status, value, detail);
        },
        c.fileSize);
    waitForCount([&] { return task->countOfBytesReceived(); },
                 static_cast<int64_t>(HalfwayServer::kHalf));

    platform::dispatch::runFor(runtime, clock, platform::seconds(0.29));
    EXPECT_TRUE(reports.empty());
    platform::dispatch::runFor(runtime, clock, platform::seconds(0.01));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(std::get<0>(reports[0]), std::get<0>(c.halfway));
    EXPECT_FLOAT_EQ(std::get<1>(reports[0]), std::get<1>(c.halfway));
    EXPECT_EQ(std::get<2>(reports[0]), std::get<2>(c.halfway));
    platform::dispatch::runFor(runtime, clock, platform::seconds(0.3));
    EXPECT_EQ(reports.size(), 2u);

    // Finished between two ticks: the next tick stops the timer without a report.
    local.midway.open();
    completed.get_future().wait();
    platform::dispatch::runFor(runtime, clock, platform::seconds(3));
    EXPECT_EQ(reports.size(), 2u);
  }
}

TEST_F(TransferProgressTest, UploadReportsThroughTheManagersProgressFromATenthToNineTenths) {
  std::promise<void> completed;
  auto task = transfers->uploadTaskWithRequest(
      [&] {
        net::URLRequest request(server.url("/upload"));
        request.setHTTPMethod("POST");
        // Not a form: the server would refuse so large a form at once, without holding its
        // reply, and the task could end before the tick.
        request.setValue("application/octet-stream", "Content-Type");
        return request;
      }(),
      std::string(10 * kMiB, 'u'),
      [&](const std::string*, const net::HTTPURLResponse*, const Error*) {
        completed.set_value();
      });
  task->resume();
  progress.trackUploadProgress(task, 1);
  waitForCount([&] { return task->countOfBytesSent(); }, static_cast<int64_t>(10 * kMiB));

  platform::dispatch::runFor(runtime, clock, platform::seconds(0.3));
  ASSERT_EQ(progressReports.size(), 1u);
  EXPECT_EQ(std::get<0>(progressReports[0]), "Đang upload...");
  EXPECT_FLOAT_EQ(std::get<1>(progressReports[0]), 0.9f);
  EXPECT_EQ(std::get<2>(progressReports[0]), "10.0 / 10.0 MB");

  server.received.open();
  completed.get_future().wait();
  platform::dispatch::runFor(runtime, clock, platform::seconds(1));
  EXPECT_EQ(progressReports.size(), 1u);
}

}  // namespace
}  // namespace tarsek
