#include "platform/url_session.h"

#include <strings.h>

#include <string>

#include "platform/url_session_engine.h"

namespace tarsek::platform::net {

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) {
      return ca < cb;
    }
  }
  return a.size() < b.size();
}

void URLRequest::setValue(std::optional<std::string> value, std::string_view field) {
  auto it = headers_.find(field);
  if (!value) {
    if (it != headers_.end()) {
      headers_.erase(it);
    }
    return;
  }
  if (it != headers_.end()) {
    it->second = std::move(*value);
  } else {
    headers_.emplace(std::string(field), std::move(*value));
  }
}

void URLRequest::addValue(std::string_view value, std::string_view field) {
  auto it = headers_.find(field);
  if (it == headers_.end()) {
    headers_.emplace(std::string(field), std::string(value));
  } else {
    it->second.append(",").append(value);
  }
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view field) const {
  auto it = headers_.find(field);
  if (it == headers_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void URLRequest::setHTTPBody(std::optional<std::string> body) {
  body_ = std::move(body);
  if (body_) {
    bodyFilePath_.reset();
  }
}

void URLRequest::setHTTPBodyFilePath(std::optional<std::string> path) {
  bodyFilePath_ = std::move(path);
  if (bodyFilePath_) {
    body_.reset();
  }
}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view field) const {
  auto it = headers_.find(field);
  if (it == headers_.end()) {
    return std::nullopt;
  }
  return it->second;
}

int64_t HTTPURLResponse::expectedContentLength() const {
  auto length = valueForHTTPHeaderField("Content-Length");
  if (!length || length->empty() || length->find_first_not_of("0123456789") != std::string::npos ||
      length->size() > 18) {
    return kURLSessionTransferSizeUnknown;
  }
  return std::stoll(*length);
}

void URLSessionTask::resume() {
  State expected = State::suspended;
  if (state_.compare_exchange_strong(expected, State::running)) {
    engine_->post(shared_from_this());
  }
}

void URLSessionTask::cancel() {
  State expected = state_.load();
  while (expected == State::running || expected == State::suspended) {
    if (state_.compare_exchange_weak(expected, State::canceling)) {
      engine_->post(shared_from_this());
      return;
    }
  }
}

std::shared_ptr<const HTTPURLResponse> URLSessionTask::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

std::optional<Error> URLSessionTask::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    URLSessionConfiguration configuration, std::shared_ptr<dispatch::Queue> delegateQueue) {
  if (delegateQueue == nullptr) {
    delegateQueue = dispatch::Runtime::shared().createSerialQueue("NSURLSession delegate queue");
  }
  return std::shared_ptr<URLSession>(
      new URLSession(std::make_shared<Engine>(std::move(configuration), std::move(delegateQueue))));
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    URLSessionConfiguration configuration, dispatch::Queue& delegateQueue) {
  // Not owned: the caller keeps the queue alive.
  return sessionWithConfiguration(
      std::move(configuration),
      std::shared_ptr<dispatch::Queue>(std::shared_ptr<dispatch::Queue>(), &delegateQueue));
}

URLSession& URLSession::sharedSession() {
  // Never destroyed: tasks may still run while the process exits.
  static URLSession* session = new URLSession(std::make_shared<Engine>(
      URLSessionConfiguration::defaultSessionConfiguration(),
      dispatch::Runtime::shared().createSerialQueue("NSURLSession shared delegate queue")));
  return *session;
}

URLSession::~URLSession() = default;

const URLSessionConfiguration& URLSession::configuration() const {
  return engine_->configuration();
}

dispatch::Queue& URLSession::delegateQueue() const {
  return engine_->queue();
}

std::shared_ptr<URLSessionTask> URLSession::makeTask(URLSessionTask::Kind kind,
                                                     URLRequest request) {
  auto task = std::shared_ptr<URLSessionTask>(
      new URLSessionTask(engine_, kind, std::move(request), engine_->nextIdentifier()));
  engine_->remember(task);
  return task;
}

std::shared_ptr<URLSessionTask> URLSession::dataTaskWithRequest(
    URLRequest request, DataTaskCompletion completionHandler) {
  auto task = makeTask(URLSessionTask::Kind::data, std::move(request));
  task->dataCompletion_ = std::move(completionHandler);
  return task;
}

std::shared_ptr<URLSessionTask> URLSession::uploadTaskWithRequest(
    URLRequest request, std::string bodyData, DataTaskCompletion completionHandler) {
  auto task = makeTask(URLSessionTask::Kind::upload, std::move(request));
  task->uploadParts_.push_back(BodyPart::bytes(std::move(bodyData)));
  task->dataCompletion_ = std::move(completionHandler);
  return task;
}

std::shared_ptr<URLSessionTask> URLSession::uploadTaskWithRequestFromFile(
    URLRequest request, std::string filePath, DataTaskCompletion completionHandler) {
  auto task = makeTask(URLSessionTask::Kind::upload, std::move(request));
  task->uploadParts_.push_back(BodyPart::file(std::move(filePath)));
  task->dataCompletion_ = std::move(completionHandler);
  return task;
}

std::shared_ptr<URLSessionTask> URLSession::uploadTaskWithRequestFromParts(
    URLRequest request, std::vector<BodyPart> parts, DataTaskCompletion completionHandler) {
  auto task = makeTask(URLSessionTask::Kind::upload, std::move(request));
  task->uploadParts_ = std::move(parts);
  task->dataCompletion_ = std::move(completionHandler);
  return task;
}

std::shared_ptr<URLSessionTask> URLSession::downloadTaskWithRequest(
    URLRequest request, DownloadTaskCompletion completionHandler) {
  auto task = makeTask(URLSessionTask::Kind::download, std::move(request));
  task->downloadCompletion_ = std::move(completionHandler);
  return task;
}

void URLSession::cancelAllTasks() {
  engine_->cancelAll();
}

}  // namespace tarsek::platform::net
