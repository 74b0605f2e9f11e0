#include "platform/uikit/pasteboard.h"

namespace tarsek::platform::uikit {

UIPasteboard& UIPasteboard::generalPasteboard() {
  static UIPasteboard* pasteboard = new UIPasteboard;  // process lifetime
  return *pasteboard;
}

std::string UIPasteboard::string() const {
  std::lock_guard lock(mutex_);
  return text_.value_or("");
}

bool UIPasteboard::hasStrings() const {
  std::lock_guard lock(mutex_);
  return text_.has_value();
}

void UIPasteboard::setString(const std::string& text) {
  std::lock_guard lock(mutex_);
  text_ = text;
  ++changeCount_;
}

void UIPasteboard::clear() {
  std::lock_guard lock(mutex_);
  text_.reset();
  ++changeCount_;
}

long UIPasteboard::changeCount() const {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

}  // namespace tarsek::platform::uikit
