#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/dispatch.h"

namespace tarsek::platform {

// The dictionary that travels with a notification; values of any type.
using UserInfo = std::map<std::string, std::any>;

struct Notification {
  std::string name;
  std::any object;
  UserInfo userInfo;
};

// The notification centre. Observers are called on the main queue: at once when the post
// comes from the main queue itself, else in a task queued there. Thread-safe.
class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;
  using Token = uint64_t;

  explicit NotificationCenter(dispatch::MainQueue& mainQueue) : main_(mainQueue) {}

  // The centre of the process, on the shared runtime's main queue.
  static NotificationCenter& defaultCenter();

  // Observes every notification named `name`, whoever posts it.
  Token addObserver(const std::string& name, Block block);
  // After this returns, the block is not called again (queued deliveries are dropped).
  void removeObserver(Token token);
  void post(const std::string& name, std::any object = {});
  // Posts through the method table's `-[NSNotificationCenter postNotificationName:object:
  // userInfo:]`, as `post` does, so a replacement of that method sees every post; the original
  // delivers as the class comment says. Any thread.
  void postNotificationName(const std::string& name, const std::any& object,
                            const UserInfo& userInfo);
  // The original implementation of that method, which replacements reach through the
  // previous implementation the hook hands back. Any thread.
  void postOriginal(const std::string& name, const std::any& object, const UserInfo& userInfo);

 private:
  void deliver(const Notification& notification);

  dispatch::MainQueue& main_;
  std::mutex mutex_;
  Token nextToken_ = 1;
  std::map<Token, std::pair<std::string, std::shared_ptr<Block>>> observers_;
};

}  // namespace tarsek::platform
