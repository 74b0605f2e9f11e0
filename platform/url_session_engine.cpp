#include "platform/url_session_engine.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "platform/host.h"

namespace tarsek::platform::net {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr long kUploadBufferSize = 512 * 1024;
// The most header bytes the answers of one task may bring; the services send a few KiB.
constexpr size_t kMaximumHeaderBytes = 256 * 1024;

// The value written for a field: line breaks would let a value start a header of its own.
std::string sanitizedHeaderValue(std::string_view value) {
  std::string out(value);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

std::string trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) {
    return {};
  }
  const size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

Error urlError(long code, std::string description) {
  return Error(kURLErrorDomain, code, std::move(description));
}

Error cancelledError() {
  return urlError(kURLErrorCancelled, "cancelled");
}

Error timedOutError() {
  return urlError(kURLErrorTimedOut, "The request timed out.");
}

Error tooLongError() {
  return urlError(kURLErrorDataLengthExceedsMaximum, "resource exceeds maximum size");
}

// The one place where a failed transfer becomes the platform's error. `osErrno` is the
// system error behind a failed connection, which tells an unreachable network apart from a
// server that refused.
Error errorForTransfer(CURLcode code, long osErrno) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return urlError(kURLErrorBadURL, "bad URL");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return urlError(kURLErrorUnsupportedURL, "unsupported URL");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return urlError(kURLErrorCannotFindHost,
                      "A server with the specified hostname could not be found.");
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ENETUNREACH || osErrno == ENETDOWN) {
        return urlError(kURLErrorNotConnectedToInternet,
                        "The Internet connection appears to be offline.");
      }
      return urlError(kURLErrorCannotConnectToHost, "Could not connect to the server.");
    case CURLE_OPERATION_TIMEDOUT:
      return timedOutError();
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return urlError(kURLErrorSecureConnectionFailed,
                      "An SSL error has occurred and a secure connection to the server cannot "
                      "be made.");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return urlError(kURLErrorServerCertificateUntrusted,
                      "The certificate for this server is invalid.");
    case CURLE_TOO_MANY_REDIRECTS:
      return urlError(kURLErrorHTTPTooManyRedirects, "too many HTTP redirects");
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return urlError(kURLErrorNetworkConnectionLost, "The network connection was lost.");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return urlError(kURLErrorBadServerResponse, "The server returned a bad response.");
    case CURLE_WRITE_ERROR:
      return urlError(kURLErrorCannotWriteToFile, "The file could not be written.");
    case CURLE_READ_ERROR:
      return urlError(kURLErrorCannotOpenFile, "The body file could not be read.");
    default:
      return urlError(kURLErrorUnknown, std::string("unknown error: ") + curl_easy_strerror(code));
  }
}

// Only web URLs with a host are sent; everything else fails before a connection is tried.
std::optional<Error> checkURL(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) {
    return urlError(kURLErrorUnknown, "out of memory");
  }
  std::optional<Error> result;
  char* scheme = nullptr;
  char* host = nullptr;
  if (url.empty() || curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    result = urlError(kURLErrorBadURL, "bad URL");
  } else if (strcasecmp(scheme, "http") != 0 && strcasecmp(scheme, "https") != 0) {
    result = urlError(kURLErrorUnsupportedURL, "unsupported URL");
  } else if (curl_url_get(handle, CURLUPART_HOST, &host, 0) != CURLUE_OK || host[0] == '\0') {
    result = urlError(kURLErrorBadURL, "bad URL");
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(handle);
  return result;
}

void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string downloadDirectory(const URLSessionConfiguration& configuration) {
  if (!configuration.downloadDirectory.empty()) {
    return configuration.downloadDirectory;
  }
  if (const Host* host = Host::current(); host != nullptr) {
    return host->temporaryDirectory();
  }
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

}  // namespace

// The state of one running transfer. Touched only by the engine's thread.
struct URLSessionTask::Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  // The body: its pieces in order, each bytes or an open file's range, and where the reading
  // stands.
  struct Piece {
    std::string bytes;
    int fd = -1;
    int64_t fileOffset = 0;
    int64_t length = 0;
  };
  std::vector<Piece> pieces;
  size_t piece = 0;
  int64_t pieceOffset = 0;
  bool bodyReadFailed = false;
  // The answer, and the most body bytes it may bring (negative: no limit).
  int64_t bodyLimit = -1;
  size_t headerBytes = 0;
  // What a callback stopped the transfer for, when one did.
  std::optional<Error> stoppedFor;
  long status = 0;
  HeaderFields headers;
  std::string data;
  FILE* downloadFile = nullptr;
  std::string downloadPath;
  // Time-outs.
  SteadyClock::time_point startedAt;
  SteadyClock::time_point lastActivity;
  SteadyClock::duration idleLimit{};
  SteadyClock::duration totalLimit{};

  ~Transfer() {
    if (headerList != nullptr) {
      curl_slist_free_all(headerList);
    }
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    for (const Piece& p : pieces) {
      if (p.fd >= 0) {
        close(p.fd);
      }
    }
    if (downloadFile != nullptr) {
      std::fclose(downloadFile);
    }
  }
};

// The task is made and destroyed here, where its transfer is a complete type.
URLSessionTask::URLSessionTask(std::shared_ptr<Engine> engine, Kind kind, URLRequest request,
                               uint64_t id)
    : engine_(std::move(engine)), kind_(kind), request_(std::move(request)), identifier_(id) {}

URLSessionTask::~URLSessionTask() = default;

// A start or a cancellation of a task, told apart by the task's state.
struct EngineCommand {
  std::shared_ptr<URLSessionTask> task;
};

// The loop of one session: a libcurl multi handle and the thread that drives it. Tasks reach
// it through commands; everything else is the thread's own. It outlives the engine as long as
// its thread runs, so that the thread may drop the last reference to the engine (through the
// last task) and still finish its pass.
class EngineCore {
 public:
  EngineCore(URLSessionConfiguration configuration, std::shared_ptr<dispatch::Queue> queue)
      : configuration_(std::move(configuration)), queue_(std::move(queue)) {
    multi_ = curl_multi_init();
  }
  ~EngineCore() {
    if (multi_ != nullptr) {
      curl_multi_cleanup(multi_);
    }
  }
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  void post(EngineCommand command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }
  void remember(const std::shared_ptr<URLSessionTask>& task) {
    std::lock_guard lock(mutex_);
    std::erase_if(known_, [](const std::weak_ptr<URLSessionTask>& t) { return t.expired(); });
    known_.push_back(task);
  }
  void cancelAll() {
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    {
      std::lock_guard lock(mutex_);
      for (auto& weak : known_) {
        if (auto task = weak.lock()) {
          tasks.push_back(std::move(task));
        }
      }
    }
    for (auto& task : tasks) {
      task->cancel();
    }
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
  }
  void run();

 private:
  // Opens the task's transfer and hands it to the multi handle; a task that cannot start
  // completes with the error at once.
  void start(const std::shared_ptr<URLSessionTask>& task);
  // The body's pieces into `t`: upload tasks bring their own, data and download tasks send the
  // request's. The error when a file of the body cannot be opened.
  std::optional<Error> takeBody(URLSessionTask& task, URLSessionTask::Transfer& t, bool* hasBody,
                                int64_t* bodyLength);
  // The temporary file that a download task's answer goes into.
  std::optional<Error> createDownloadFile(URLSessionTask::Transfer& t);
  // The options of `t.easy`: the URL, the callbacks, the method, the body and the header.
  void configureEasy(URLSessionTask& task, URLSessionTask::Transfer& t, bool hasBody,
                     int64_t bodyLength);
  void finish(std::shared_ptr<URLSessionTask> task, std::optional<Error> error);
  void checkTimeouts();
  int pollTimeoutMs();

  const URLSessionConfiguration configuration_;
  const std::shared_ptr<dispatch::Queue> queue_;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<EngineCommand> commands_;
  std::vector<std::weak_ptr<URLSessionTask>> known_;
  bool stopping_ = false;
  // The thread's own.
  std::map<CURL*, std::shared_ptr<URLSessionTask>> active_;
};

namespace {

size_t onHeader(char* buffer, size_t size, size_t count, void* userdata);
size_t onBodyData(char* buffer, size_t size, size_t count, void* userdata);
size_t onReadBody(char* buffer, size_t size, size_t count, void* userdata);
int onSeekBody(void* userdata, curl_off_t offset, int origin);
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);

}  // namespace

Engine::Engine(const URLSessionConfiguration& sessionConfiguration,
               std::shared_ptr<dispatch::Queue> delegateQueue)
    : configuration_(sessionConfiguration), queue_(std::move(delegateQueue)) {
  initialiseCurl();
  core_ = std::make_shared<EngineCore>(configuration_, queue_);
  thread_ = std::thread([core = core_] { core->run(); });
}

void Engine::post(std::shared_ptr<URLSessionTask> task) {
  core_->post(EngineCommand{std::move(task)});
}

void Engine::remember(const std::shared_ptr<URLSessionTask>& task) {
  core_->remember(task);
}

void Engine::cancelAll() {
  core_->cancelAll();
}

Engine::~Engine() {
  core_->stop();
  // The last task may go away on the engine's own thread (a completion its queue dropped);
  // the core keeps itself alive for that thread's last pass.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void EngineCore::run() {
  while (true) {
    std::deque<EngineCommand> commands;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
      stopping = stopping_;
    }
    for (auto& command : commands) {
      auto& task = command.task;
      if (task->transfer_ != nullptr) {
        // A cancellation of a running transfer.
        if (task->state() == URLSessionTask::State::canceling) {
          curl_multi_remove_handle(multi_, task->transfer_->easy);
          active_.erase(task->transfer_->easy);
          finish(std::move(task), cancelledError());
        }
      } else if (task->state() == URLSessionTask::State::running) {
        start(task);
      } else if (task->state() == URLSessionTask::State::canceling) {
        finish(std::move(task), cancelledError());
      }
    }
    commands.clear();
    if (stopping && active_.empty()) {
      return;
    }
    int runningHandles = 0;
    curl_multi_perform(multi_, &runningHandles);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) {
        continue;
      }
      auto task = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      auto& transfer = *task->transfer_;
      std::optional<Error> error;
      if (result != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        error = transfer.stoppedFor       ? *transfer.stoppedFor
                : transfer.bodyReadFailed ? errorForTransfer(CURLE_READ_ERROR, 0)
                                          : errorForTransfer(result, osErrno);
      }
      finish(std::move(task), std::move(error));
    }
    checkTimeouts();
    curl_multi_poll(multi_, nullptr, 0, pollTimeoutMs(), nullptr);
  }
}

int EngineCore::pollTimeoutMs() {
  long curlMs = -1;
  curl_multi_timeout(multi_, &curlMs);
  // Without a transfer the loop only waits for commands, which wake it.
  long ms = active_.empty() ? 60000 : 1000;
  if (curlMs >= 0) {
    ms = std::min(ms, curlMs);
  }
  const auto now = SteadyClock::now();
  for (const auto& [easy, task] : active_) {
    const auto& transfer = *task->transfer_;
    const auto due = std::min(transfer.lastActivity + transfer.idleLimit,
                              transfer.startedAt + transfer.totalLimit);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
    ms = std::min<long>(ms, std::max<long>(left + 1, 0));
  }
  return static_cast<int>(ms);
}

void EngineCore::checkTimeouts() {
  const auto now = SteadyClock::now();
  std::vector<CURL*> expired;
  for (const auto& [easy, task] : active_) {
    const auto& transfer = *task->transfer_;
    if (now - transfer.lastActivity >= transfer.idleLimit ||
        now - transfer.startedAt >= transfer.totalLimit) {
      expired.push_back(easy);
    }
  }
  for (CURL* easy : expired) {
    auto task = std::move(active_[easy]);
    active_.erase(easy);
    curl_multi_remove_handle(multi_, easy);
    finish(std::move(task), timedOutError());
  }
}

namespace {

SteadyClock::duration secondsDuration(double value) {
  // Clamped so that adding it to a time point cannot overflow.
  const double clamped = std::min(value, 100.0 * 365 * 24 * 3600);
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(clamped));
}

}  // namespace

std::optional<Error> EngineCore::takeBody(URLSessionTask& task, URLSessionTask::Transfer& t,
                                          bool* hasBody, int64_t* bodyLength) {
  const URLRequest& request = task.request_;
  // The body: upload tasks bring their own, data and download tasks send the request's.
  std::vector<BodyPart> parts;
  *hasBody = true;
  if (task.kind_ == URLSessionTask::Kind::upload) {
    // A task starts once; its parts are of no use to it afterwards.
    parts = std::move(task.uploadParts_);
  } else if (request.HTTPBodyFilePath()) {
    parts.push_back(BodyPart::file(*request.HTTPBodyFilePath()));
  } else if (request.HTTPBody()) {
    parts.push_back(BodyPart::bytes(*request.HTTPBody()));
  } else {
    *hasBody = false;
  }
  *bodyLength = 0;
  for (BodyPart& part : parts) {
    URLSessionTask::Transfer::Piece piece;
    if (!part.filePath()) {
      piece.bytes = std::move(part.data());
      piece.length = static_cast<int64_t>(piece.bytes.size());
    } else {
      const std::string& path = *part.filePath();
      piece.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat info {};
      const bool regular = piece.fd >= 0 && fstat(piece.fd, &info) == 0 && S_ISREG(info.st_mode);
      const int64_t size = regular ? static_cast<int64_t>(info.st_size) : 0;
      const int64_t length = part.length() < 0 ? size - part.offset() : part.length();
      if (!regular || part.offset() < 0 || length < 0 || part.offset() + length > size) {
        if (piece.fd >= 0) {
          close(piece.fd);
        }
        return urlError(kURLErrorFileDoesNotExist,
                        "The file “" + path + "” could not be opened for reading.");
      }
      piece.fileOffset = part.offset();
      piece.length = length;
    }
    *bodyLength += piece.length;
    t.pieces.push_back(std::move(piece));
  }
  return std::nullopt;
}

std::optional<Error> EngineCore::createDownloadFile(URLSessionTask::Transfer& t) {
  std::string pattern = downloadDirectory(configuration_) + "/CFNetworkDownload_XXXXXX.tmp";
  const int fd = mkstemps(pattern.data(), 4);
  if (fd < 0 || (t.downloadFile = fdopen(fd, "wb")) == nullptr) {
    if (fd >= 0) {
      close(fd);
      unlink(pattern.c_str());
    }
    return urlError(kURLErrorCannotWriteToFile,
                    "The download file could not be created: " + std::string(std::strerror(errno)));
  }
  t.downloadPath = pattern;
  return std::nullopt;
}

void EngineCore::configureEasy(URLSessionTask& task, URLSessionTask::Transfer& t, bool hasBody,
                               int64_t bodyLength) {
  const URLRequest& request = task.request_;
  CURL* easy = t.easy;
  URLSessionTask* raw = &task;
  curl_easy_setopt(easy, CURLOPT_URL, request.URL().c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is the answer, never a new request: following one would send the body and the
  // credentials of this request to a host that the answer names.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, raw);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, raw);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, raw);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, raw);

  const std::string& method = request.HTTPMethod();
  if (hasBody) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, onReadBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, raw);
    // Larger pieces than libcurl's default mean fewer passes of the loop per MiB sent.
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    // A request sent again on a new connection (a reused one that the server had closed)
    // sends the body again from its start.
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeekBody);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, raw);
    if (method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& [field, value] : request.allHTTPHeaderFields()) {
    const std::string line =
        value.empty() ? field + ";" : field + ": " + sanitizedHeaderValue(value);
    t.headerList = curl_slist_append(t.headerList, line.c_str());
  }
  // The platform sends a body at once; waiting for "100 Continue" would stall every upload
  // to a server that never sends one.
  t.headerList = curl_slist_append(t.headerList, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headerList);
}

void EngineCore::start(const std::shared_ptr<URLSessionTask>& task) {
  const URLRequest& request = task->request_;
  if (auto error = checkURL(request.URL())) {
    finish(task, std::move(*error));
    return;
  }
  auto transfer = std::make_unique<URLSessionTask::Transfer>();
  auto& t = *transfer;

  bool hasBody = false;
  int64_t bodyLength = 0;
  if (auto error = takeBody(*task, t, &hasBody, &bodyLength)) {
    finish(task, std::move(*error));
    return;
  }
  task->expectedToSend_.store(hasBody ? bodyLength : 0);
  t.bodyLimit = request.maximumResponseLength() >= 0 ? request.maximumResponseLength()
                : task->kind_ == URLSessionTask::Kind::download
                    ? -1
                    : configuration_.maximumBodyLengthInMemory;

  if (task->kind_ == URLSessionTask::Kind::download) {
    if (auto error = createDownloadFile(t)) {
      finish(task, std::move(*error));
      return;
    }
  }

  t.easy = curl_easy_init();
  if (t.easy == nullptr) {
    finish(task, urlError(kURLErrorUnknown, "out of memory"));
    return;
  }
  configureEasy(*task, t, hasBody, bodyLength);

  const double idle = request.timeoutInterval() > 0 ? request.timeoutInterval()
                                                    : configuration_.timeoutIntervalForRequest;
  t.idleLimit = secondsDuration(idle);
  t.totalLimit = secondsDuration(configuration_.timeoutIntervalForResource);
  t.startedAt = t.lastActivity = SteadyClock::now();

  task->transfer_ = std::move(transfer);
  if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
    finish(task, urlError(kURLErrorUnknown, "the transfer could not be started"));
    return;
  }
  active_.emplace(t.easy, task);
}

void EngineCore::finish(std::shared_ptr<URLSessionTask> task, std::optional<Error> error) {
  std::unique_ptr<URLSessionTask::Transfer> transfer = std::move(task->transfer_);
  std::shared_ptr<const HTTPURLResponse> response;
  std::optional<std::string> data;
  std::optional<std::string> location;
  if (transfer != nullptr) {
    if (transfer->easy != nullptr && transfer->status > 0) {
      char* effective = nullptr;
      curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effective);
      response =
          std::make_shared<HTTPURLResponse>(effective != nullptr ? effective : task->request_.URL(),
                                            transfer->status, transfer->headers);
    }
    if (!error && transfer->easy != nullptr) {
      curl_off_t sent = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_SIZE_UPLOAD_T, &sent);
      task->sent_.store(std::max<int64_t>(task->sent_.load(), sent));
    }
    if (transfer->downloadFile != nullptr) {
      const bool flushed = std::fclose(transfer->downloadFile) == 0;
      const int closeErrno = errno;
      transfer->downloadFile = nullptr;
      if (!error && !flushed) {
        error = urlError(
            kURLErrorCannotWriteToFile,
            std::string("The download file could not be written: ") + std::strerror(closeErrno));
      }
      if (error && !(task->request_.keepsPartialDownload() && transfer->status > 0)) {
        unlink(transfer->downloadPath.c_str());
      } else {
        location = transfer->downloadPath;
      }
    }
    if (!error) {
      data = std::move(transfer->data);
    }
    transfer.reset();
  }
  {
    std::lock_guard lock(task->mutex_);
    if (response != nullptr) {
      task->response_ = response;
    }
    task->error_ = error;
  }
  task->state_.store(URLSessionTask::State::completed);

  // The completion is moved out of the task so that whatever it holds (the task itself,
  // often) goes once it has run.
  dispatch::Task call;
  if (task->kind_ == URLSessionTask::Kind::download) {
    call = [completion = std::move(task->downloadCompletion_), location, response, error]() {
      if (completion) {
        completion(location ? &*location : nullptr, response.get(), error ? &*error : nullptr);
      }
      if (location) {
        std::error_code ec;
        std::filesystem::remove(*location, ec);
      }
    };
  } else {
    call = [completion = std::move(task->dataCompletion_), data = std::move(data), response,
            error]() {
      if (completion) {
        completion(data ? &*data : nullptr, response.get(), error ? &*error : nullptr);
      }
    };
  }
  // The task rides along with the completion, so the engine (which the task holds) is not
  // dropped on its own thread unless the queue drops the call.
  queue_->async([call = std::move(call), task = std::move(task)]() mutable {
    call();
    call = nullptr;
  });
}

// What the callbacks of libcurl (on the engine's thread) reach of a task.
struct TaskAccess {
  static URLSessionTask::Transfer& transfer(URLSessionTask* task) { return *task->transfer_; }
  static std::atomic<int64_t>& sent(URLSessionTask* task) { return task->sent_; }
  static std::atomic<int64_t>& received(URLSessionTask* task) { return task->received_; }
  static std::atomic<int64_t>& expectedToReceive(URLSessionTask* task) {
    return task->expectedToReceive_;
  }
  static void publish(URLSessionTask* task, std::shared_ptr<const HTTPURLResponse> response) {
    std::lock_guard lock(task->mutex_);
    task->response_ = std::move(response);
  }
};

namespace {

size_t onHeader(char* buffer, size_t size, size_t count, void* userdata) {
  auto* task = static_cast<URLSessionTask*>(userdata);
  auto& t = TaskAccess::transfer(task);
  const size_t length = size * count;
  const std::string_view line(buffer, length);
  t.lastActivity = SteadyClock::now();
  if (line.starts_with("HTTP/")) {
    // A new answer: an interim one or the final one. The header bytes count across them, so
    // that no run of interim answers can hold a task forever.
    t.headers.clear();
    t.data.clear();
    TaskAccess::received(task).store(0);
    const size_t space = line.find(' ');
    t.status = space == std::string_view::npos
                   ? 0
                   : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    return length;
  }
  // However many fields a server sends, what they take in memory stays bounded.
  t.headerBytes += length;
  if (t.headerBytes > kMaximumHeaderBytes) {
    t.stoppedFor = urlError(kURLErrorBadServerResponse, "The server returned a bad response.");
    return 0;
  }
  const std::string text = trimmed(line);
  if (text.empty()) {
    if (t.status >= 200) {
      char* effective = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
      auto response = std::make_shared<HTTPURLResponse>(
          effective != nullptr ? effective : std::string(), t.status, t.headers);
      const int64_t announced = response->expectedContentLength();
      TaskAccess::expectedToReceive(task).store(announced);
      TaskAccess::publish(task, std::move(response));
      if (t.bodyLimit >= 0 && announced > t.bodyLimit) {
        t.stoppedFor = tooLongError();
        return 0;  // fails the transfer before a byte of the body is taken
      }
    }
    return length;
  }
  const size_t colon = text.find(':');
  if (colon != std::string::npos && colon > 0) {
    std::string name = text.substr(0, colon);
    std::string value = trimmed(std::string_view(text).substr(colon + 1));
    auto it = t.headers.find(name);
    if (it == t.headers.end()) {
      t.headers.emplace(std::move(name), std::move(value));
    } else {
      it->second.append(", ").append(value);
    }
  }
  return length;
}

size_t onBodyData(char* buffer, size_t size, size_t count, void* userdata) {
  auto* task = static_cast<URLSessionTask*>(userdata);
  auto& t = TaskAccess::transfer(task);
  const size_t length = size * count;
  t.lastActivity = SteadyClock::now();
  auto& received = TaskAccess::received(task);
  if (t.bodyLimit >= 0 && static_cast<int64_t>(length) > t.bodyLimit - received.load()) {
    t.stoppedFor = tooLongError();
    return CURL_WRITEFUNC_ERROR;
  }
  if (t.downloadFile != nullptr) {
    if (std::fwrite(buffer, 1, length, t.downloadFile) != length) {
      // The system's reason goes with the error: a full volume says so.
      t.stoppedFor =
          urlError(kURLErrorCannotWriteToFile,
                   std::string("The download file could not be written: ") + std::strerror(errno));
      return 0;  // fails the transfer with a write error
    }
  } else {
    t.data.append(buffer, length);
  }
  received.fetch_add(static_cast<int64_t>(length));
  return length;
}

size_t onReadBody(char* buffer, size_t size, size_t count, void* userdata) {
  auto* task = static_cast<URLSessionTask*>(userdata);
  auto& t = TaskAccess::transfer(task);
  const size_t wanted = size * count;
  size_t got = 0;
  while (got < wanted && t.piece < t.pieces.size()) {
    const auto& piece = t.pieces[t.piece];
    const auto n = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(wanted - got), piece.length - t.pieceOffset));
    if (n > 0 && piece.fd >= 0) {
      const ssize_t read =
          pread(piece.fd, buffer + got, n, static_cast<off_t>(piece.fileOffset + t.pieceOffset));
      if (read <= 0) {
        // A failure, or a file that has become shorter than the length announced.
        t.bodyReadFailed = true;
        return CURL_READFUNC_ABORT;
      }
      got += static_cast<size_t>(read);
      t.pieceOffset += read;
    } else if (n > 0) {
      std::memcpy(buffer + got, piece.bytes.data() + t.pieceOffset, n);
      got += n;
      t.pieceOffset += static_cast<int64_t>(n);
    }
    if (t.pieceOffset == piece.length) {
      ++t.piece;
      t.pieceOffset = 0;
    }
  }
  // The bytes count as sent once libcurl has them, before they can reach the socket: whoever
  // reads the other end then never holds more of the body than the counter says.
  int64_t handed = t.pieceOffset;
  for (size_t i = 0; i < t.piece; ++i) {
    handed += t.pieces[i].length;
  }
  auto& sent = TaskAccess::sent(task);
  if (handed > sent.load()) {
    sent.store(handed);
  }
  return got;
}

int onSeekBody(void* userdata, curl_off_t offset, int origin) {
  auto* task = static_cast<URLSessionTask*>(userdata);
  auto& t = TaskAccess::transfer(task);
  if (origin != SEEK_SET || offset < 0) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  int64_t rest = offset;
  size_t piece = 0;
  while (piece < t.pieces.size() && rest >= t.pieces[piece].length) {
    rest -= t.pieces[piece].length;
    ++piece;
  }
  if (piece == t.pieces.size() && rest > 0) {
    return CURL_SEEKFUNC_FAIL;
  }
  t.piece = piece;
  t.pieceOffset = rest;
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* task = static_cast<URLSessionTask*>(userdata);
  auto& sent = TaskAccess::sent(task);
  if (ulnow > sent.load()) {
    sent.store(ulnow);
    TaskAccess::transfer(task).lastActivity = SteadyClock::now();
  }
  return 0;
}

}  // namespace

}  // namespace tarsek::platform::net
