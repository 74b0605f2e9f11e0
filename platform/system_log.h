#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarsek::platform::syslog {

// Writes one line to the system log (stderr, and every live capture). Thread-safe; never fails.
void write(std::string_view message);
// printf-style form of `write`.
void writef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Whether lines also go to stderr (on by default).
void setEchoToStderr(bool echo);

// Collects every line written while it lives. Tests use it to read what the system logged.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view line) const;
  // Index of the first line equal to `line`, or -1.
  long indexOf(std::string_view line) const;
  void clear();

 private:
  friend void write(std::string_view message);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tarsek::platform::syslog
