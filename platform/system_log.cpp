/*
 * Hands each message to standard error, unless echo is off, and to the captures registered at that
 * moment. A process-wide registry holds raw pointers to the captures, which add and remove
 * themselves as they are built and destroyed. Locks are taken registry first, then capture;
 * reading a capture takes only its own lock.
 */
#include "platform/system_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "platform/text.h"

namespace tarsek::platform::syslog {
namespace {

// Atomic because setEchoToStderr stores it without the registry lock.
std::atomic<bool> echo{true};

struct Registry {
  std::mutex mutex;
  std::vector<Capture*> captures;
};

Registry& registry() {
  static Registry* r = new Registry();  // used until the process ends
  return *r;
}

}  // namespace

void setEchoToStderr(bool value) {
  echo = value;
}

void write(std::string_view message) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (echo) {
    // The view need not end in NUL, so its length is passed along.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
  for (Capture* capture : r.captures) {
    std::lock_guard captureLock(capture->mutex_);
    capture->lines_.emplace_back(message);
  }
}

void writef(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string line = formatv(fmt, args);
  va_end(args);
  write(line);
}

Capture::Capture() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(this);
}

// Waits for a write in progress; later writes can no longer reach this object through the list.
Capture::~Capture() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), this), r.captures.end());
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool Capture::contains(std::string_view line) const {
  return indexOf(line) >= 0;
}

long Capture::indexOf(std::string_view line) const {
  std::lock_guard lock(mutex_);
  const auto it = std::find(lines_.begin(), lines_.end(), line);
  return it == lines_.end() ? -1 : static_cast<long>(it - lines_.begin());
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace tarsek::platform::syslog
