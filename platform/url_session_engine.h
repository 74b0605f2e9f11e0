#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/dispatch.h"
#include "platform/url_session.h"

// The engine that runs a session's transfers; only the URL session's sources include this.
namespace tarsek::platform::net {

// What sessions and tasks hold of a session's loop; the loop's thread ends once the last
// holder lets go.
class Engine {
 public:
  Engine(const URLSessionConfiguration& sessionConfiguration,
         std::shared_ptr<dispatch::Queue> delegateQueue);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const URLSessionConfiguration& configuration() const { return configuration_; }
  dispatch::Queue& queue() const { return *queue_; }
  uint64_t nextIdentifier() { return ++lastIdentifier_; }

  // Starts or cancels `task` on the loop's thread, as the task's state says.
  void post(std::shared_ptr<URLSessionTask> task);
  // Keeps a weak reference to `task`, for `cancelAll`.
  void remember(const std::shared_ptr<URLSessionTask>& task);
  // Cancels every task the engine still knows that has not completed.
  void cancelAll();

 private:
  const URLSessionConfiguration configuration_;
  const std::shared_ptr<dispatch::Queue> queue_;
  std::atomic<uint64_t> lastIdentifier_{0};
  std::shared_ptr<EngineCore> core_;
  std::thread thread_;
};

}  // namespace tarsek::platform::net
