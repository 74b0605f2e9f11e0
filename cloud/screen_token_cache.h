#pragma once

#include <optional>
#include <string>

#include "platform/clock.h"

namespace tarsek {

// The access token a configuration screen last obtained for one service, with the credentials
// it was made from and, when known, its expiry. Made empty with the screen, gone with it,
// never stored. Main thread only; the blocking getters work on a copy of `entry()`.
class ScreenTokenCache {
 public:
  // How long before its expiry Google's token stops being served (10 minutes), and Dropbox's
  // (5 minutes).
  static constexpr double kGoogleMarginSeconds = 600;
  static constexpr double kDropboxMarginSeconds = 300;

  struct Entry {
    std::string accessToken;
    // What it was made from: a token is served only for these same two.
    std::string clientID;  // Google's client ID, Dropbox's app key
    std::string refreshToken;
    // Nothing when no getter has fetched it (a code exchange's token): then it is not served.
    std::optional<platform::TimePoint> expiryDate;
  };

  explicit ScreenTokenCache(double marginSeconds) : margin_(platform::seconds(marginSeconds)) {}

  // The cached entry when it was made from `clientID` and `refreshToken`, its expiry is known
  // and lies more than the margin after `now`; else nothing.
  static std::optional<Entry> usable(const std::optional<Entry>& entry, const std::string& clientID,
                                     const std::string& refreshToken, platform::TimePoint now,
                                     platform::Duration margin);

  const std::optional<Entry>& entry() const { return entry_; }
  platform::Duration margin() const { return margin_; }
  // Replaces the entry.
  void store(Entry entry) { entry_ = std::move(entry); }
  void clear() { entry_.reset(); }

 private:
  platform::Duration margin_;
  std::optional<Entry> entry_;
};

}  // namespace tarsek
