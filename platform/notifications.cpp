#include "platform/notifications.h"

#include <vector>

namespace tarsek::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center =
      new NotificationCenter(dispatch::Runtime::shared().mainQueue());  // process lifetime
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Block block) {
  std::lock_guard lock(mutex_);
  const Token token = nextToken_++;
  observers_.emplace(token, std::make_pair(name, std::make_shared<Block>(std::move(block))));
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard lock(mutex_);
  observers_.erase(token);
}

void NotificationCenter::post(const std::string& name, std::any object) {
  Notification notification{name, std::move(object)};
  if (main_.isCurrent()) {
    deliver(notification);
  } else {
    main_.async([this, notification = std::move(notification)] { deliver(notification); });
  }
}

void NotificationCenter::deliver(const Notification& notification) {
  std::vector<std::pair<Token, std::shared_ptr<Block>>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, entry] : observers_) {
      if (entry.first == notification.name) {
        targets.emplace_back(token, entry.second);
      }
    }
  }
  for (auto& [token, block] : targets) {
    {
      std::lock_guard lock(mutex_);
      if (observers_.count(token) == 0) {
        continue;  // removed by an earlier observer of this notification
      }
    }
    (*block)(notification);
  }
}

}  // namespace tarsek::platform
