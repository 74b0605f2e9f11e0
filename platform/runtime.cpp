/*
 * Holds the process-wide map of classes and finds classes and their methods by name. The table's
 * mutex guards the map, and each Class has its own for its methods. Entries are never erased and
 * sit behind unique_ptr, so the references and pointers handed out stay valid after the lock is
 * released.
 */
#include "platform/runtime.h"

#include <stdexcept>

namespace tarsek::platform::runtime {

namespace {

struct ClassTable {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Class>, std::less<>> classes;
};

ClassTable& table() {
  // Never deleted, so code that runs during static destruction can still use it.
  static ClassTable* classes = new ClassTable;  // process lifetime, as the platform's table
  return *classes;
}

}  // namespace

detail::MethodBase* Class::findMethod(std::string_view selector) const {
  std::lock_guard lock(mutex_);
  auto found = methods_.find(selector);
  return found == methods_.end() ? nullptr : found->second.get();
}

void Class::throwSignatureClash(const std::string& selector) const {
  throw std::logic_error("-[" + name_ + " " + selector + "] added again with another signature");
}

Class& registerClass(const std::string& name) {
  auto& classes = table();
  std::lock_guard lock(classes.mutex);
  auto found = classes.classes.find(name);
  if (found == classes.classes.end()) {
    found = classes.classes.emplace(name, std::make_unique<Class>(name)).first;
  }
  return *found->second;
}

Class* objc_getClass(std::string_view name) {
  auto& classes = table();
  std::lock_guard lock(classes.mutex);
  auto found = classes.classes.find(name);
  return found == classes.classes.end() ? nullptr : found->second.get();
}

}  // namespace tarsek::platform::runtime
