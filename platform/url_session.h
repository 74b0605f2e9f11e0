#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/dispatch.h"

namespace tarsek::platform::net {

// The error domain of every failure of the URL-loading system, with the platform's codes.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr long kURLErrorUnknown = -1;
inline constexpr long kURLErrorCancelled = -999;
inline constexpr long kURLErrorBadURL = -1000;
inline constexpr long kURLErrorTimedOut = -1001;
inline constexpr long kURLErrorUnsupportedURL = -1002;
inline constexpr long kURLErrorCannotFindHost = -1003;
inline constexpr long kURLErrorCannotConnectToHost = -1004;
inline constexpr long kURLErrorNetworkConnectionLost = -1005;
inline constexpr long kURLErrorHTTPTooManyRedirects = -1007;
inline constexpr long kURLErrorNotConnectedToInternet = -1009;
inline constexpr long kURLErrorBadServerResponse = -1011;
inline constexpr long kURLErrorFileDoesNotExist = -1100;
inline constexpr long kURLErrorDataLengthExceedsMaximum = -1103;
inline constexpr long kURLErrorSecureConnectionFailed = -1200;
inline constexpr long kURLErrorServerCertificateUntrusted = -1202;
inline constexpr long kURLErrorCannotOpenFile = -3000;
inline constexpr long kURLErrorCannotWriteToFile = -3003;

// What a task's byte counters read when the other side did not announce a length.
inline constexpr int64_t kURLSessionTransferSizeUnknown = -1;

// Orders header names without regard to case, as HTTP compares them.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using HeaderFields = std::map<std::string, std::string, HeaderNameLess>;

// One request: URL, method, header fields, an optional body (bytes, or a file streamed from
// disk as it is sent) and the time-out. A value type; not thread-safe while being changed.
class URLRequest {
 public:
  // The platform's default time-out, in seconds.
  static constexpr double kDefaultTimeoutInterval = 60.0;

  explicit URLRequest(std::string url, double timeoutInterval = kDefaultTimeoutInterval)
      : url_(std::move(url)), timeoutInterval_(timeoutInterval) {}

  const std::string& URL() const { return url_; }
  void setURL(std::string url) { url_ = std::move(url); }

  // "GET" unless set.
  const std::string& HTTPMethod() const { return method_; }
  void setHTTPMethod(std::string method) { method_ = std::move(method); }

  // Replaces the field's value; an empty optional removes the field.
  void setValue(std::optional<std::string> value, std::string_view field);
  // Appends to the field's value, separated by a comma, or sets it when absent.
  void addValue(std::string_view value, std::string_view field);
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
  const HeaderFields& allHTTPHeaderFields() const { return headers_; }

  // The body sent by data and download tasks (upload tasks take theirs apart). Setting one
  // kind of body clears the other.
  const std::optional<std::string>& HTTPBody() const { return body_; }
  void setHTTPBody(std::optional<std::string> body);
  // A file whose bytes are the body, read piece by piece while the request is sent.
  const std::optional<std::string>& HTTPBodyFilePath() const { return bodyFilePath_; }
  void setHTTPBodyFilePath(std::optional<std::string> path);

  // Seconds the request may stay idle (nothing sent or received, connecting included) before
  // it fails with kURLErrorTimedOut. Zero or less means the default.
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }

  // The most body bytes the answer may bring; negative: the session's limit for data and
  // upload tasks, none for download tasks. An answer that announces more, or brings more,
  // fails the task with kURLErrorDataLengthExceedsMaximum as soon as that is known; bytes
  // past the limit are never accepted (a download's file goes with the failure).
  int64_t maximumResponseLength() const { return maximumResponseLength_; }
  void setMaximumResponseLength(int64_t bytes) { maximumResponseLength_ = bytes; }

  // For download tasks: a transfer that fails after the answer's header arrived still hands
  // the file of what came to the completion, beside the error, so that the caller can keep
  // those bytes and ask for the rest (the platform's resume data). Off unless set.
  bool keepsPartialDownload() const { return keepsPartialDownload_; }
  void setKeepsPartialDownload(bool keeps) { keepsPartialDownload_ = keeps; }

 private:
  std::string url_;
  std::string method_ = "GET";
  HeaderFields headers_;
  std::optional<std::string> body_;
  std::optional<std::string> bodyFilePath_;
  double timeoutInterval_;
  int64_t maximumResponseLength_ = -1;
  bool keepsPartialDownload_ = false;
};

// One piece of an upload body: bytes, or a range of a file that is read while it is sent.
class BodyPart {
 public:
  static BodyPart bytes(std::string data) { return BodyPart(std::move(data), std::nullopt, 0, 0); }
  // `length` -1: to the end of the file. A range past the end fails the task with
  // kURLErrorFileDoesNotExist when it starts.
  static BodyPart file(std::string path, int64_t offset = 0, int64_t length = -1) {
    return BodyPart({}, std::move(path), offset, length);
  }
  std::string& data() { return data_; }
  const std::optional<std::string>& filePath() const { return filePath_; }
  int64_t offset() const { return offset_; }
  int64_t length() const { return length_; }

 private:
  BodyPart(std::string data, std::optional<std::string> path, int64_t offset, int64_t length)
      : data_(std::move(data)), filePath_(std::move(path)), offset_(offset), length_(length) {}
  std::string data_;
  std::optional<std::string> filePath_;
  int64_t offset_;
  int64_t length_;
};

// The answer of an HTTP server: status, header fields and the URL that answered. Immutable.
class HTTPURLResponse {
 public:
  HTTPURLResponse(std::string url, long statusCode, HeaderFields headers)
      : url_(std::move(url)), statusCode_(statusCode), headers_(std::move(headers)) {}

  const std::string& URL() const { return url_; }
  long statusCode() const { return statusCode_; }
  // Fields received more than once are joined with ", ".
  const HeaderFields& allHeaderFields() const { return headers_; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
  // The "Content-Length", or kURLSessionTransferSizeUnknown.
  int64_t expectedContentLength() const;

 private:
  std::string url_;
  long statusCode_;
  HeaderFields headers_;
};

// How a session's tasks behave.
struct URLSessionConfiguration {
  // Seconds a task may stay idle when its request asks for the default time-out.
  double timeoutIntervalForRequest = URLRequest::kDefaultTimeoutInterval;
  // Seconds a whole task may take, however busy (the platform's default is seven days).
  double timeoutIntervalForResource = 7 * 24 * 3600.0;
  // The folder download tasks write into. Empty: the current host's temporary directory, else
  // the system's.
  std::string downloadDirectory;
  // The most body bytes a data or upload task holds in memory when its request sets no limit
  // of its own (see `URLRequest::maximumResponseLength`). The services' JSON replies are far
  // smaller; a server that sends more cannot make the process grow with it.
  static constexpr int64_t kDefaultMaximumBodyLengthInMemory = 1024 * 1024;
  int64_t maximumBodyLengthInMemory = kDefaultMaximumBodyLengthInMemory;

  static URLSessionConfiguration defaultSessionConfiguration() { return {}; }
};

class Engine;
class EngineCore;
struct TaskAccess;

// Completion of a data or upload task. `data` (the body, possibly empty) is null on failure;
// `response` is null when no answer arrived; `error` is null on success, including answers
// with any HTTP status. The pointers are valid during the call only.
using DataTaskCompletion = std::function<void(const std::string* data,
                                              const HTTPURLResponse* response, const Error* error)>;
// Completion of a download task. `location` is the path of a temporary file holding the body,
// null on failure (unless the request keeps a partial download and an answer had begun); the file
// is removed once the completion returns, so a caller that wants it moves it away inside the
// completion.
using DownloadTaskCompletion = std::function<void(
    const std::string* location, const HTTPURLResponse* response, const Error* error)>;

// One transfer. Made suspended by a session; `resume` starts it. The state and the byte
// counters may be read from any thread at any time, also while the task runs.
class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
 public:
  enum class State { running = 0, suspended = 1, canceling = 2, completed = 3 };
  enum class Kind { data, upload, download };

  ~URLSessionTask();
  URLSessionTask(const URLSessionTask&) = delete;
  URLSessionTask& operator=(const URLSessionTask&) = delete;

  // Starts a suspended task; does nothing otherwise. Any thread.
  void resume();
  // Ends the task unless it has completed: the state turns to canceling at once, and the
  // completion then runs with kURLErrorCancelled ("cancelled"). Any thread.
  void cancel();

  State state() const { return state_.load(); }
  Kind kind() const { return kind_; }
  uint64_t taskIdentifier() const { return identifier_; }
  const URLRequest& originalRequest() const { return request_; }

  // Body bytes handed to the connection so far, and the body's length (0 without a body).
  int64_t countOfBytesSent() const { return sent_.load(); }
  int64_t countOfBytesExpectedToSend() const { return expectedToSend_.load(); }
  // Body bytes of the answer received so far, and the announced length
  // (kURLSessionTransferSizeUnknown without one; 0 before the answer's header).
  int64_t countOfBytesReceived() const { return received_.load(); }
  int64_t countOfBytesExpectedToReceive() const { return expectedToReceive_.load(); }

  // The answer's header once it has arrived, else null. Any thread.
  std::shared_ptr<const HTTPURLResponse> response() const;
  // The failure once the task has completed with one. Any thread.
  std::optional<Error> error() const;

 private:
  friend class Engine;
  friend class EngineCore;
  friend struct TaskAccess;
  friend class URLSession;
  struct Transfer;

  URLSessionTask(std::shared_ptr<Engine> engine, Kind kind, URLRequest request, uint64_t id);

  const std::shared_ptr<Engine> engine_;
  const Kind kind_;
  const URLRequest request_;
  const uint64_t identifier_;
  std::atomic<State> state_{State::suspended};
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> expectedToSend_{0};
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> expectedToReceive_{0};
  // Set once when made; read by the engine's thread. An upload's body is kept as parts,
  // whatever it was made from (bytes, a file, parts).
  std::vector<BodyPart> uploadParts_;
  DataTaskCompletion dataCompletion_;
  DownloadTaskCompletion downloadCompletion_;

  mutable std::mutex mutex_;
  std::shared_ptr<const HTTPURLResponse> response_;
  std::optional<Error> error_;
  // Touched only by the engine's thread.
  std::unique_ptr<Transfer> transfer_;
};

// Makes tasks and runs them over one connection engine with a thread of its own; completions
// run on the session's delegate queue. Tasks follow no redirect: a 3xx answer completes the
// task with that status (and its body, within the limit), so a request's body and credentials
// reach the host of its URL and no other. Tasks keep their session's engine alive until they
// complete, so a session may go away while its tasks run. Thread-safe.
class URLSession {
 public:
  // A session whose completions run on `delegateQueue`; null makes a serial queue of the
  // process's dispatch runtime for it.
  static std::shared_ptr<URLSession> sessionWithConfiguration(
      URLSessionConfiguration configuration,
      std::shared_ptr<dispatch::Queue> delegateQueue = nullptr);
  // The same with a queue the caller keeps alive for as long as the session or one of its
  // tasks lives (the main queue, for example).
  static std::shared_ptr<URLSession> sessionWithConfiguration(URLSessionConfiguration configuration,
                                                              dispatch::Queue& delegateQueue);
  // The process's session: the default configuration, a serial delegate queue of its own.
  // Lives until the process ends.
  static URLSession& sharedSession();

  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  const URLSessionConfiguration& configuration() const;
  dispatch::Queue& delegateQueue() const;

  // A data task for `request`: its body (bytes or file) is sent, the answer's body collected.
  std::shared_ptr<URLSessionTask> dataTaskWithRequest(URLRequest request,
                                                      DataTaskCompletion completionHandler);
  // An upload task that sends `bodyData` in place of the request's body.
  std::shared_ptr<URLSessionTask> uploadTaskWithRequest(URLRequest request, std::string bodyData,
                                                        DataTaskCompletion completionHandler);
  // An upload task that streams the file at `filePath` as the body, never holding it whole.
  // A file that cannot be opened completes the task with kURLErrorFileDoesNotExist.
  std::shared_ptr<URLSessionTask> uploadTaskWithRequestFromFile(
      URLRequest request, std::string filePath, DataTaskCompletion completionHandler);
  // An upload task whose body is `parts` one after the other (a multipart body around a file,
  // one range of a large file), files streamed as they are sent, never held whole. Its length
  // is the sum of the parts'.
  std::shared_ptr<URLSessionTask> uploadTaskWithRequestFromParts(
      URLRequest request, std::vector<BodyPart> parts, DataTaskCompletion completionHandler);
  // A download task: the answer's body goes into a temporary file (also for a status other
  // than 200), handed to the completion.
  std::shared_ptr<URLSessionTask> downloadTaskWithRequest(URLRequest request,
                                                          DownloadTaskCompletion completionHandler);

  // Cancels every task of the session that has not completed. Any thread.
  void cancelAllTasks();

 private:
  explicit URLSession(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<URLSessionTask> makeTask(URLSessionTask::Kind kind, URLRequest request);
  std::shared_ptr<Engine> engine_;
};

}  // namespace tarsek::platform::net
