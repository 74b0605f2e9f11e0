#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace tarsek::platform::uikit {

// The general pasteboard: the one text that "Copy" puts on the device and any application
// may read back. `changeCount` goes up by one with every change and never goes back. Any
// thread.
class UIPasteboard {
 public:
  static UIPasteboard& generalPasteboard();

  // The text on the pasteboard; empty when it holds none (`hasStrings` tells the two apart).
  std::string string() const;
  bool hasStrings() const;
  void setString(const std::string& text);
  // Empties the pasteboard (a change too).
  void clear();
  long changeCount() const;

 private:
  UIPasteboard() = default;

  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  long changeCount_ = 0;
};

}  // namespace tarsek::platform::uikit
