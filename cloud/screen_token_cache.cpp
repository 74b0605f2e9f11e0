#include "cloud/screen_token_cache.h"

namespace tarsek {

std::optional<ScreenTokenCache::Entry> ScreenTokenCache::usable(const std::optional<Entry>& entry,
                                                                const std::string& clientID,
                                                                const std::string& refreshToken,
                                                                platform::TimePoint now,
                                                                platform::Duration margin) {
  if (!entry || !entry->expiryDate || entry->clientID != clientID ||
      entry->refreshToken != refreshToken || *entry->expiryDate - now <= margin) {
    return std::nullopt;
  }
  return entry;
}

}  // namespace tarsek
