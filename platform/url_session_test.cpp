#include "platform/url_session.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/test_support.h"

namespace tarsek::platform::net {
namespace {

using namespace std::chrono_literals;
using tarsek::testing::Gate;
using ::testing::AnyOf;

// Deterministic bytes that no shifted or truncated copy matches.
std::string patternBytes(size_t length) {
  std::string out(length, '\0');
  uint32_t x = 0x9E3779B9u;
  for (size_t i = 0; i < length; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

constexpr size_t kDownloadLength = 3 * 1024 * 1024 + 17;

// An HTTP server on a free loopback port, in its own threads.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/hello", [](const httplib::Request& request, httplib::Response& response) {
      response.status = 203;
      response.set_header("X-Reply", "one");
      response.set_header("Set-Cookie", "a=1");
      response.set_header("Set-Cookie", "b=2");
      response.set_content("hello " + request.get_header_value("X-Probe"), "text/plain");
    });
    auto echo = [](const httplib::Request& request, httplib::Response& response) {
      response.status = 202;
      response.set_header("X-Method", request.method);
      response.set_header("X-Content-Type", request.get_header_value("Content-Type"));
      response.set_content(request.body, "application/octet-stream");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Patch("/echo", echo);
    server_.Put("/echo", echo);
    server_.Delete("/echo", echo);
    server_.Post("/upload", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        uploaded_ = request.body;
      }
      response.set_content("stored", "text/plain");
    });
    server_.Get("/download", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(kDownloadLength, "application/octet-stream",
                                    [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                      const size_t half = kDownloadLength / 2;
                                      if (offset == half) {
                                        midDownload.pass();
                                      }
                                      const size_t end = offset < half ? half : kDownloadLength;
                                      const size_t count = std::min(length, end - offset);
                                      return sink.write(downloadBody.data() + offset, count);
                                    });
    });
    // "/moved/<status>": a redirect to `setRedirectTarget`'s URL.
    auto moved = [this](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
      std::lock_guard lock(mutex_);
      response.set_header("Location", redirectTarget_);
      response.set_content("moved", "text/plain");
    };
    server_.Get(R"(/moved/(\d+))", moved);
    server_.Post(R"(/moved/(\d+))", moved);
    server_.Put(R"(/moved/(\d+))", moved);
    // "/big?length=N": N pattern bytes made as they are sent, announced, or chunked without a
    // length with "&chunked=1"; "&headers=N" adds N header fields of 1 KiB first; "&tag=T"
    // counts the bytes sent under T (see `streamed`).
    auto big = [this](const httplib::Request& request, httplib::Response& response) {
      const size_t total = std::stoull(request.get_param_value("length"));
      const std::string tag = request.get_param_value("tag");
      const size_t fields =
          request.has_param("headers") ? std::stoull(request.get_param_value("headers")) : 0;
      for (size_t i = 0; i < fields; ++i) {
        response.set_header("X-Filler-" + std::to_string(i), std::string(1024, 'f'));
      }
      auto provide = [this, total, tag](size_t offset, httplib::DataSink& sink) {
        const size_t count = std::min(bigChunk.size(), total - offset);
        if (count == 0) {
          sink.done();
          return true;
        }
        if (!sink.write(bigChunk.data(), count)) {
          return false;
        }
        std::lock_guard lock(mutex_);
        streamed_[tag] += static_cast<int64_t>(count);
        return true;
      };
      if (request.has_param("chunked")) {
        response.set_chunked_content_provider("application/json", provide);
      } else {
        response.set_content_provider(total, "application/json",
                                      [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                        return provide(offset, sink);
                                      });
      }
    };
    server_.Get("/big", big);
    server_.Post("/big", big);
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("{\"error\":\"not_found\"}", "application/json");
    });
    server_.Get("/hold", [this](const httplib::Request&, httplib::Response& response) {
      held.pass();
      response.set_content("late", "text/plain");
    });
    // Counted before the answer is made, so a client that has its answer sees the count.
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requestsServed;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // One request per connection: a connection kept open by a session would hold the
    // server's stop until its keep-alive time ran out.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound sockets already listen; connections wait in the backlog until the loop starts.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    held.open();
    midDownload.open();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  std::string uploaded() {
    std::lock_guard lock(mutex_);
    return uploaded_;
  }
  void setRedirectTarget(std::string url) {
    std::lock_guard lock(mutex_);
    redirectTarget_ = std::move(url);
  }
  // Body bytes of the "/big" answers tagged `tag` handed to connections so far. An answer
  // the client gave up on can still be writing after the client has its error, so each
  // request counts under its own tag.
  int64_t streamed(const std::string& tag) {
    std::lock_guard lock(mutex_);
    const auto found = streamed_.find(tag);
    return found == streamed_.end() ? 0 : found->second;
  }

  const std::string downloadBody = patternBytes(kDownloadLength);
  const std::string bigChunk = patternBytes(64 * 1024);
  Gate held;
  Gate midDownload;
  std::atomic<int> requestsServed{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string uploaded_;
  std::string redirectTarget_;
  std::map<std::string, int64_t> streamed_;
};

// Writes a fresh self-signed certificate for 127.0.0.1 and its key as PEM files.
void writeSelfSignedCertificate(const std::string& certificatePath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  ASSERT_GT(X509_sign(certificate, key, EVP_sha256()), 0);
  FILE* out = std::fopen(certificatePath.c_str(), "w");
  ASSERT_NE(out, nullptr);
  PEM_write_X509(out, certificate);
  std::fclose(out);
  out = std::fopen(keyPath.c_str(), "w");
  ASSERT_NE(out, nullptr);
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(certificate);
  EVP_PKEY_free(key);
}

// Whether the current thread is running a task of a `MarkingQueue`.
thread_local bool tInMarkingQueue = false;

// A serial queue that marks the tasks it runs, so a test can tell where a completion ran.
class MarkingQueue final : public dispatch::Queue {
 public:
  explicit MarkingQueue(std::shared_ptr<dispatch::SerialQueue> inner)
      : Queue("marking"), inner_(std::move(inner)) {}
  void async(dispatch::Task task) override {
    inner_->async([task = std::move(task)] {
      tInMarkingQueue = true;
      task();
      tInMarkingQueue = false;
    });
  }

 private:
  std::shared_ptr<dispatch::SerialQueue> inner_;
};

// What a data or upload task's completion saw.
struct DataResult {
  std::optional<std::string> data;
  std::optional<long> status;
  HeaderFields headers;
  std::string responseURL;
  std::optional<Error> error;
  bool onSessionQueue = false;
};

class URLSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<URLSession> makeSession(URLSessionConfiguration configuration = {}) {
    return URLSession::sessionWithConfiguration(configuration, queue);
  }

  static DataTaskCompletion recordInto(std::promise<DataResult>& promise) {
    return
        [&promise](const std::string* data, const HTTPURLResponse* response, const Error* error) {
          DataResult result;
          if (data != nullptr) {
            result.data = *data;
          }
          if (response != nullptr) {
            result.status = response->statusCode();
            result.headers = response->allHeaderFields();
            result.responseURL = response->URL();
          }
          if (error != nullptr) {
            result.error = *error;
          }
          result.onSessionQueue = tInMarkingQueue;
          promise.set_value(std::move(result));
        };
  }

  DataResult run(URLSession& session, URLRequest request) {
    std::promise<DataResult> promise;
    auto task = session.dataTaskWithRequest(std::move(request), recordInto(promise));
    EXPECT_EQ(task->state(), URLSessionTask::State::suspended);
    task->resume();
    DataResult result = promise.get_future().get();
    EXPECT_EQ(task->state(), URLSessionTask::State::completed);
    return result;
  }

  RealClock clock;
  dispatch::Runtime runtime{clock};
  std::shared_ptr<MarkingQueue> queue =
      std::make_shared<MarkingQueue>(runtime.createSerialQueue("test.session"));
  LoopbackServer server;
  testing::TempDir dir;
};

TEST_F(URLSessionTest, DataTaskGivesStatusHeadersAndBodyOnTheSessionQueue) {
  auto session = makeSession();
  URLRequest request(server.url("/hello"));
  request.setValue("probe-value", "x-probe");
  const DataResult result = run(*session, request);

  ASSERT_FALSE(result.error) << result.error->localizedDescription;
  EXPECT_TRUE(result.onSessionQueue);
  EXPECT_EQ(result.status, 203);
  EXPECT_EQ(result.data, "hello probe-value");
  EXPECT_EQ(result.responseURL, server.url("/hello"));
  // Looked up without regard to case; repeated fields joined.
  EXPECT_EQ(result.headers.at("x-reply"), "one");
  EXPECT_EQ(result.headers.at("SET-COOKIE"), "a=1, b=2");
  EXPECT_EQ(result.headers.at("Content-Length"), "17");
}

TEST_F(URLSessionTest, SharedSessionRunsDataTasks) {
  URLSession& shared = URLSession::sharedSession();
  EXPECT_EQ(&shared, &URLSession::sharedSession());
  const DataResult result = run(shared, URLRequest(server.url("/hello")));
  ASSERT_FALSE(result.error) << result.error->localizedDescription;
  EXPECT_EQ(result.status, 203);
  EXPECT_EQ(result.data, "hello ");
}

TEST_F(URLSessionTest, MethodsHeadersAndBodiesReachTheServer) {
  auto session = makeSession();
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* contentType;
  };
  const Case cases[] = {
      {"GET", std::nullopt, nullptr},
      {"POST", std::string("a=1&b=%2B"), "application/x-www-form-urlencoded"},
      {"POST", std::string(), "text/plain"},
      {"PATCH", std::string("{\"properties\":{\"isMainFolder\":\"true\"}}"), "application/json"},
      {"PUT", std::string("put\r\nbody\0bytes", 15), "application/octet-stream"},
      {"DELETE", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    URLRequest request(server.url("/echo"));
    request.setHTTPMethod(c.method);
    request.setHTTPBody(c.body);
    if (c.contentType != nullptr) {
      request.setValue(c.contentType, "Content-Type");
    }
    const DataResult result = run(*session, request);
    ASSERT_FALSE(result.error) << c.method << ": " << result.error->localizedDescription;
    EXPECT_EQ(result.status, 202) << c.method;
    EXPECT_EQ(result.headers.at("X-Method"), c.method);
    EXPECT_EQ(result.headers.at("X-Content-Type"), c.contentType ? c.contentType : "");
    EXPECT_EQ(result.data, c.body.value_or("")) << c.method;
  }
}

TEST_F(URLSessionTest, ARedirectIsTheAnswerAndNothingReachesTheHostItNames) {
  const std::string path = dir / "body.bin";
  testing::writeFile(path, patternBytes(300 * 1024));
  LoopbackServer elsewhere;
  server.setRedirectTarget(elsewhere.url("/echo"));
  struct Case {
    const char* method;
    long status;
    bool fileBody;
    bool download;
  };
  const Case cases[] = {
      {"POST", 307, true, false},  // keeps the method: would send the body again
      {"PUT", 308, true, false},   // the same, permanent
      {"POST", 303, true, false},  // would turn into a GET without the body
      {"GET", 302, false, false},  // would carry the credentials along
      {"GET", 301, false, true},   // a download task
  };
  URLSessionConfiguration configuration;
  configuration.downloadDirectory = dir / "downloads";
  std::filesystem::create_directories(configuration.downloadDirectory);
  auto session = makeSession(configuration);
  for (const Case& c : cases) {
    const std::string url = server.url("/moved/" + std::to_string(c.status));
    URLRequest request(url);
    request.setHTTPMethod(c.method);
    request.setValue("Bearer secret-token", "Authorization");
    if (c.fileBody) {
      request.setValue("application/octet-stream", "Content-Type");
      request.setHTTPBodyFilePath(path);
    }
    long status = 0;
    std::string body;
    std::string responseURL;
    if (c.download) {
      std::promise<void> done;
      auto task = session->downloadTaskWithRequest(
          request,
          [&](const std::string* location, const HTTPURLResponse* response, const Error* error) {
            EXPECT_EQ(error, nullptr);
            if (response != nullptr && location != nullptr) {
              status = response->statusCode();
              responseURL = response->URL();
              body = testing::readFile(*location);
            }
            done.set_value();
          });
      task->resume();
      done.get_future().get();
    } else {
      const DataResult result = run(*session, request);
      ASSERT_FALSE(result.error) << c.status << ": " << result.error->localizedDescription;
      status = result.status.value_or(0);
      body = result.data.value_or("");
      responseURL = result.responseURL;
      EXPECT_EQ(result.headers.at("Location"), elsewhere.url("/echo"));
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, "moved") << c.status;
    EXPECT_EQ(responseURL, url);
  }
  EXPECT_EQ(server.requestsServed.load(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(elsewhere.requestsServed.load(), 0);
}

TEST_F(URLSessionTest, AnAnswerPastItsLimitFailsWithoutTakingMore) {
  constexpr int64_t kTotal = 64 * 1024 * 1024;
  constexpr int64_t kMemoryLimit = URLSessionConfiguration::kDefaultMaximumBodyLengthInMemory;
  constexpr int64_t kDownloadLimit = 100 * 1000;
  struct Case {
    const char* name;
    URLSessionTask::Kind kind;
    int64_t length;
    bool chunked;
    int64_t requestLimit;  // negative: the session's
    long code;             // 0: success
  };
  const Case cases[] = {
      {"announced, data", URLSessionTask::Kind::data, kTotal, false, -1,
       kURLErrorDataLengthExceedsMaximum},
      {"unannounced, data", URLSessionTask::Kind::data, kTotal, true, -1,
       kURLErrorDataLengthExceedsMaximum},
      {"unannounced, upload", URLSessionTask::Kind::upload, kTotal, true, -1,
       kURLErrorDataLengthExceedsMaximum},
      {"exactly the limit, data", URLSessionTask::Kind::data, kMemoryLimit, true, -1, 0},
      {"announced, download", URLSessionTask::Kind::download, kTotal, false, kDownloadLimit,
       kURLErrorDataLengthExceedsMaximum},
      {"unannounced, download", URLSessionTask::Kind::download, kTotal, true, kDownloadLimit,
       kURLErrorDataLengthExceedsMaximum},
      {"one byte past, download", URLSessionTask::Kind::download, kDownloadLimit + 1, true,
       kDownloadLimit, kURLErrorDataLengthExceedsMaximum},
      {"exactly the limit, download", URLSessionTask::Kind::download, kDownloadLimit, false,
       kDownloadLimit, 0},
      {"no limit of its own, download", URLSessionTask::Kind::download, 3 * kMemoryLimit, true, -1,
       0},
  };
  URLSessionConfiguration configuration;
  configuration.downloadDirectory = dir / "downloads";
  std::filesystem::create_directories(configuration.downloadDirectory);
  auto session = makeSession(configuration);
  for (const Case& c : cases) {
    const std::string tag = std::to_string(&c - cases);
    URLRequest request(server.url("/big?length=" + std::to_string(c.length) +
                                  (c.chunked ? "&chunked=1" : "") + "&tag=" + tag));
    request.setMaximumResponseLength(c.requestLimit);
    const int64_t limit = c.requestLimit >= 0 ? c.requestLimit : kMemoryLimit;
    std::promise<std::pair<std::optional<Error>, int64_t>> promise;
    std::shared_ptr<URLSessionTask> task;
    if (c.kind == URLSessionTask::Kind::download) {
      task = session->downloadTaskWithRequest(
          request, [&](const std::string* location, const HTTPURLResponse*, const Error* error) {
            int64_t size = -1;
            if (location != nullptr) {
              size = static_cast<int64_t>(std::filesystem::file_size(*location));
            }
            promise.set_value({error ? std::optional<Error>(*error) : std::nullopt, size});
          });
    } else {
      auto record = [&](const std::string* data, const HTTPURLResponse*, const Error* error) {
        promise.set_value({error ? std::optional<Error>(*error) : std::nullopt,
                           data ? static_cast<int64_t>(data->size()) : -1});
      };
      task = c.kind == URLSessionTask::Kind::upload
                 ? session->uploadTaskWithRequest(request, "request body", record)
                 : session->dataTaskWithRequest(request, record);
    }
    task->resume();
    const auto [error, size] = promise.get_future().get();
    if (c.code == 0) {
      ASSERT_FALSE(error) << c.name << ": " << error->localizedDescription;
      EXPECT_EQ(size, c.length) << c.name;
    } else {
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->code, c.code) << c.name;
      EXPECT_EQ(error->localizedDescription, "resource exceeds maximum size") << c.name;
      EXPECT_EQ(size, -1) << c.name;
      // Nothing past the limit was taken in, and the server was stopped long before its end.
      EXPECT_LE(task->countOfBytesReceived(), limit) << c.name;
      EXPECT_LT(server.streamed(tag), c.length > limit + 1 ? kTotal : c.length + 1) << c.name;
    }
    // A failed download leaves no file behind.
    std::promise<void> after;
    queue->async([&] { after.set_value(); });
    after.get_future().get();
    EXPECT_TRUE(std::filesystem::is_empty(configuration.downloadDirectory)) << c.name;
  }
}

TEST_F(URLSessionTest, HeadersPastTheirBoundFailTheTask) {
  auto session = makeSession();
  const DataResult fine = run(*session, URLRequest(server.url("/big?length=10&headers=100")));
  ASSERT_FALSE(fine.error) << fine.error->localizedDescription;
  EXPECT_TRUE(fine.headers.contains("X-Filler-99"));
  const DataResult flood = run(*session, URLRequest(server.url("/big?length=10&headers=400")));
  ASSERT_TRUE(flood.error);
  EXPECT_EQ(flood.error->code, kURLErrorBadServerResponse);
  EXPECT_FALSE(flood.data);
}

TEST_F(URLSessionTest, UploadFromFileArrivesWholeAndCountsEveryByte) {
  const std::string content = patternBytes(6 * 1024 * 1024 + 123);
  const std::string path = dir / "backup.bin";
  testing::writeFile(path, content);
  auto session = makeSession();
  URLRequest request(server.url("/upload"));
  request.setHTTPMethod("POST");
  request.setValue("application/octet-stream", "Content-Type");
  std::promise<DataResult> promise;
  auto done = promise.get_future();
  auto task = session->uploadTaskWithRequestFromFile(request, path, recordInto(promise));
  task->resume();

  // The counters are read here while the engine's thread moves them.
  int64_t lastSent = 0;
  while (done.wait_for(0s) != std::future_status::ready) {
    const int64_t sent = task->countOfBytesSent();
    EXPECT_GE(sent, lastSent);
    EXPECT_LE(sent, static_cast<int64_t>(content.size()));
    lastSent = sent;
    const auto state = task->state();
    EXPECT_TRUE(state == URLSessionTask::State::running ||
                state == URLSessionTask::State::completed);
  }
  const DataResult result = done.get();
  ASSERT_FALSE(result.error) << result.error->localizedDescription;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.data, "stored");
  EXPECT_TRUE(server.uploaded() == content)
      << "received " << server.uploaded().size() << " of " << content.size() << " bytes";
  EXPECT_EQ(task->countOfBytesExpectedToSend(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(task->countOfBytesSent(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(task->countOfBytesReceived(), 6);
}

TEST_F(URLSessionTest, UploadFromDataSendsItInPlaceOfTheRequestBody) {
  auto session = makeSession();
  URLRequest request(server.url("/upload"));
  request.setHTTPMethod("POST");
  request.setHTTPBody("ignored");
  std::promise<DataResult> promise;
  auto task = session->uploadTaskWithRequest(request, "the body", recordInto(promise));
  task->resume();
  const DataResult result = promise.get_future().get();
  ASSERT_FALSE(result.error) << result.error->localizedDescription;
  EXPECT_EQ(server.uploaded(), "the body");
  EXPECT_EQ(task->countOfBytesSent(), 8);
  EXPECT_EQ(task->countOfBytesExpectedToSend(), 8);
}

TEST_F(URLSessionTest, UploadFromPartsSendsThemInOrderAndRefusesARangePastTheEnd) {
  const std::string content = patternBytes(3 * 1024 * 1024 + 5);
  const std::string path = dir / "backup.bin";
  testing::writeFile(path, content);
  auto session = makeSession();
  URLRequest request(server.url("/upload"));
  request.setHTTPMethod("POST");
  request.setValue("multipart/related; boundary=b", "Content-Type");
  const size_t offset = 1024 * 1024 + 3;
  const size_t length = 1024 * 1024 + 11;
  {
    std::promise<DataResult> promise;
    auto task = session->uploadTaskWithRequestFromParts(
        request,
        {BodyPart::bytes("--head\r\n"),
         BodyPart::file(path, static_cast<int64_t>(offset), static_cast<int64_t>(length)),
         BodyPart::bytes(""), BodyPart::file(path, static_cast<int64_t>(content.size() - 2)),
         BodyPart::bytes("\r\n--tail--")},
        recordInto(promise));
    task->resume();
    const DataResult result = promise.get_future().get();
    ASSERT_FALSE(result.error) << result.error->localizedDescription;
    const std::string expected = "--head\r\n" + content.substr(offset, length) +
                                 content.substr(content.size() - 2) + "\r\n--tail--";
    EXPECT_TRUE(server.uploaded() == expected) << server.uploaded().size();
    EXPECT_EQ(task->countOfBytesExpectedToSend(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(task->countOfBytesSent(), static_cast<int64_t>(expected.size()));
  }
  for (const BodyPart& part : {BodyPart::file(path, static_cast<int64_t>(content.size()), 1),
                               BodyPart::file(dir / "missing.bin")}) {
    std::promise<DataResult> promise;
    auto task = session->uploadTaskWithRequestFromParts(request, {BodyPart::bytes("x"), part},
                                                        recordInto(promise));
    task->resume();
    const DataResult result = promise.get_future().get();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kURLErrorFileDoesNotExist);
    EXPECT_FALSE(result.status);
  }
}

TEST_F(URLSessionTest, DownloadWritesATemporaryFileWhileCountersMove) {
  URLSessionConfiguration configuration;
  configuration.downloadDirectory = dir.path();
  auto session = makeSession(configuration);
  const std::string kept = dir / "kept.bin";
  std::promise<std::optional<Error>> promise;
  auto task = session->downloadTaskWithRequest(
      URLRequest(server.url("/download")),
      [&](const std::string* location, const HTTPURLResponse* response, const Error* error) {
        if (error == nullptr && location != nullptr && response != nullptr &&
            response->statusCode() == 200 && location->rfind(dir.path(), 0) == 0) {
          std::filesystem::rename(*location, kept);
        }
        promise.set_value(error ? std::optional<Error>(*error) : std::nullopt);
      });
  task->resume();

  // The server stops halfway until let go; the counters show the half while the task runs.
  server.midDownload.waitForArrival();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (task->countOfBytesReceived() < static_cast<int64_t>(kDownloadLength / 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(task->state(), URLSessionTask::State::running);
  EXPECT_EQ(task->countOfBytesReceived(), static_cast<int64_t>(kDownloadLength / 2));
  EXPECT_EQ(task->countOfBytesExpectedToReceive(), static_cast<int64_t>(kDownloadLength));
  ASSERT_NE(task->response(), nullptr);
  EXPECT_EQ(task->response()->statusCode(), 200);
  server.midDownload.open();

  const auto error = promise.get_future().get();
  ASSERT_FALSE(error) << error->localizedDescription;
  EXPECT_TRUE(testing::readFile(kept) == server.downloadBody);
  EXPECT_EQ(task->countOfBytesReceived(), static_cast<int64_t>(kDownloadLength));
  EXPECT_EQ(task->state(), URLSessionTask::State::completed);
}

TEST_F(URLSessionTest, DownloadKeepsAnErrorBodyAndRemovesAFileLeftBehind) {
  URLSessionConfiguration configuration;
  configuration.downloadDirectory = dir.path();
  auto session = makeSession(configuration);
  std::promise<void> called;
  std::string location;
  std::string body;
  long status = 0;
  auto task = session->downloadTaskWithRequest(
      URLRequest(server.url("/missing")),
      [&](const std::string* file, const HTTPURLResponse* response, const Error* error) {
        EXPECT_EQ(error, nullptr);
        if (file != nullptr) {
          location = *file;
          body = testing::readFile(*file);
        }
        status = response != nullptr ? response->statusCode() : 0;
        called.set_value();
      });
  task->resume();
  called.get_future().get();
  // Runs on the session's serial queue after the completion's call has returned.
  std::promise<void> after;
  queue->async([&] { after.set_value(); });
  after.get_future().get();
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, "{\"error\":\"not_found\"}");
  EXPECT_FALSE(location.empty());
  EXPECT_FALSE(testing::exists(location));
}

TEST_F(URLSessionTest, IdleRequestTimesOut) {
  auto session = makeSession();
  URLRequest request(server.url("/hold"));
  request.setTimeoutInterval(0.2);
  const DataResult result = run(*session, request);
  server.held.open();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, kURLErrorDomain);
  EXPECT_EQ(result.error->code, kURLErrorTimedOut);
  EXPECT_FALSE(result.data);
}

TEST_F(URLSessionTest, CancelEndsARunningOrSuspendedTaskWithCancelled) {
  auto session = makeSession();
  std::promise<DataResult> running;
  auto task = session->dataTaskWithRequest(URLRequest(server.url("/hold")), recordInto(running));
  task->resume();
  server.held.waitForArrival();
  task->cancel();
  // Canceling at once; completed as soon as the engine has ended it.
  EXPECT_THAT(task->state(),
              AnyOf(URLSessionTask::State::canceling, URLSessionTask::State::completed));
  const DataResult result = running.get_future().get();
  server.held.open();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, kURLErrorDomain);
  EXPECT_EQ(result.error->code, kURLErrorCancelled);
  EXPECT_EQ(result.error->localizedDescription, "cancelled");
  EXPECT_FALSE(result.data);
  EXPECT_EQ(task->state(), URLSessionTask::State::completed);
  task->resume();  // a completed task stays completed
  EXPECT_EQ(task->state(), URLSessionTask::State::completed);

  std::promise<DataResult> suspended;
  auto never =
      session->dataTaskWithRequest(URLRequest(server.url("/hello")), recordInto(suspended));
  session->cancelAllTasks();
  EXPECT_THAT(never->state(),
              AnyOf(URLSessionTask::State::canceling, URLSessionTask::State::completed));
  const DataResult second = suspended.get_future().get();
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->code, kURLErrorCancelled);
}

TEST_F(URLSessionTest, ServerCertificatesAreVerified) {
  const std::string certificate = dir / "cert.pem";
  const std::string key = dir / "key.pem";
  writeSelfSignedCertificate(certificate, key);
  httplib::SSLServer tls(certificate.c_str(), key.c_str());
  tls.set_keep_alive_max_count(1);
  ASSERT_TRUE(tls.is_valid());
  tls.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("secret", "text/plain");
  });
  const int port = tls.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { tls.listen_after_bind(); });

  auto session = makeSession();
  const DataResult result =
      run(*session, URLRequest("https://127.0.0.1:" + std::to_string(port) + "/hello"));
  tls.stop();
  thread.join();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, kURLErrorDomain);
  EXPECT_EQ(result.error->code, kURLErrorServerCertificateUntrusted)
      << result.error->localizedDescription;
  EXPECT_FALSE(result.data);
}

TEST_F(URLSessionTest, TransportFailuresBecomePlatformErrors) {
  // Bound but not listening: connections to it are refused, and nobody else can take it.
  const int closed = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  struct Case {
    std::string url;
    std::optional<std::string> bodyFile;
    long code;
  };
  const Case cases[] = {
      {refused + "/token", std::nullopt, kURLErrorCannotConnectToHost},
      // TLS against a server that speaks plain HTTP.
      {"https://127.0.0.1:" + std::to_string(server.port()) + "/hello", std::nullopt,
       kURLErrorSecureConnectionFailed},
      {"", std::nullopt, kURLErrorBadURL},
      {"not a url", std::nullopt, kURLErrorBadURL},
      {"/token", std::nullopt, kURLErrorBadURL},
      {"ftp://127.0.0.1/file", std::nullopt, kURLErrorUnsupportedURL},
      {"file:///etc/passwd", std::nullopt, kURLErrorUnsupportedURL},
      {server.url("/upload"), dir / "no-such-file", kURLErrorFileDoesNotExist},
  };
  auto session = makeSession();
  for (const Case& c : cases) {
    URLRequest request(c.url);
    if (c.bodyFile) {
      request.setHTTPMethod("POST");
      request.setHTTPBodyFilePath(*c.bodyFile);
    }
    const DataResult result = run(*session, request);
    ASSERT_TRUE(result.error) << c.url;
    EXPECT_EQ(result.error->domain, kURLErrorDomain) << c.url;
    EXPECT_EQ(result.error->code, c.code) << c.url << ": " << result.error->localizedDescription;
    EXPECT_FALSE(result.data) << c.url;
    EXPECT_FALSE(result.status) << c.url;
  }
  close(closed);
}

}  // namespace
}  // namespace tarsek::platform::net
