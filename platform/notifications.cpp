/*
 * Sends each post through a replaceable entry in the runtime's method table, then runs the
 * matching blocks on the main queue. Both posting functions end in postMethod(), whose registered
 * lambda calls postOriginal, which delivers at once or queues a task. The mutex guards the
 * observer map and token counter but is not held while a block runs, so a block may add or remove
 * observers or post again without deadlock.
 */
#include "platform/notifications.h"

#include <vector>

#include "platform/runtime.h"

namespace tarsek::platform {

namespace {

using PostMethod = runtime::Method<void(NotificationCenter&, const std::string&, const std::any&,
                                        const UserInfo&)>;

PostMethod& postMethod() {
  // The static registers once, on the first call, even if a post during static initialization
  // comes before kRegistered.
  static PostMethod& method =
      runtime::registerClass("NSNotificationCenter")
          .addMethod<void(NotificationCenter&, const std::string&, const std::any&,
                          const UserInfo&)>(
              "postNotificationName:object:userInfo:",
              [](NotificationCenter& center, const std::string& name, const std::any& object,
                 const UserInfo& userInfo) { center.postOriginal(name, object, userInfo); });
  return method;
}

// The class and its method are in the table as soon as the platform is loaded, so that a
// library loaded into the host can hook them before the first post.
[[maybe_unused]] const bool kRegistered = (postMethod(), true);

}  // namespace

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
  postNotificationName(name, object, {});
}

void NotificationCenter::postNotificationName(const std::string& name, const std::any& object,
                                              const UserInfo& userInfo) {
  postMethod()(*this, name, object, userInfo);
}

void NotificationCenter::postOriginal(const std::string& name, const std::any& object,
                                      const UserInfo& userInfo) {
  // Copies the arguments, since a queued delivery can outlast the caller's references.
  Notification notification{name, object, userInfo};
  if (main_.isCurrent()) {
    deliver(notification);
  } else {
    // The task holds a bare this, so the centre must outlive it.
    main_.async([this, notification = std::move(notification)] { deliver(notification); });
  }
}

void NotificationCenter::deliver(const Notification& notification) {
  // Snapshot in token order, which is registration order: if blocks 1 and 2 match and 1 adds 3,
  // this post still runs only 1 and 2. The shared pointer keeps a block alive while it removes
  // itself.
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
