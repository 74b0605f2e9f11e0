#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsek::platform::net {

// The outside services the system talks to.
enum class Service {
  googleOAuth,     // Google's OAuth 2.0 token endpoint
  googleApi,       // Google Drive API v3 and its upload endpoint
  dropboxApi,      // Dropbox API v2, RPC host (also its token endpoint)
  dropboxContent,  // Dropbox API v2, content host
  googleAccounts,  // Google's sign-in pages
  dropboxWeb,      // Dropbox's web pages (authorisation)
};

// Where each service is reached: the public hosts, each of which an environment variable may
// replace, so that tests and local setups can use servers of their own:
//
//   TARSEK_GOOGLE_OAUTH_URL      https://oauth2.googleapis.com
//   TARSEK_GOOGLE_API_URL        https://www.googleapis.com
//   TARSEK_DROPBOX_API_URL       https://api.dropboxapi.com
//   TARSEK_DROPBOX_CONTENT_URL   https://content.dropboxapi.com
//   TARSEK_GOOGLE_ACCOUNTS_URL   https://accounts.google.com
//   TARSEK_DROPBOX_WEB_URL       https://www.dropbox.com
//
// A value is a base URL (scheme, host, optional port and path prefix) that request paths are
// appended to. It must be https, or http to loopback only (127.0.0.0/8, ::1, localhost), so
// that tokens never cross a network in the clear, with no user information, query or
// fragment. A refused value does not fall back to the public host: the service's URLs are
// empty, its requests fail (kURLErrorBadURL) and the refusal says why. Empty counts as unset.
// A value type; `current` and `setCurrent` are thread-safe.
class ServiceEndpoints {
 public:
  // The public hosts.
  ServiceEndpoints();

  // The variable and the public host of `service`.
  static const char* environmentVariable(Service service);
  static const char* defaultBaseURL(Service service);

  // The public hosts with the overrides that `lookup` (a variable name to its value, or
  // nothing) gives. Each refused override adds a message to `refusals` when that is given.
  static ServiceEndpoints fromEnvironment(
      const std::function<std::optional<std::string>(const char*)>& lookup,
      std::vector<std::string>* refusals = nullptr);

  // The process's endpoints: read from the process environment on first use (each refusal
  // written to the system log then), unless `setCurrent` gave others. Any thread.
  static ServiceEndpoints current();
  static void setCurrent(ServiceEndpoints endpoints);

  // Checks a base URL by the rules above. Returns it without a trailing slash, or nothing with
  // the reason in `why`.
  static std::optional<std::string> checkOverride(std::string_view value, std::string* why);

  // Replaces one service's base URL by the rules above; false (nothing changed) with the
  // reason in `why` when refused.
  bool setBaseURL(Service service, std::string_view value, std::string* why = nullptr);

  // The base URL of `service`, empty when its override was refused.
  const std::string& baseURL(Service service) const;
  // `path` (which starts with "/") appended to the base URL; empty when the override was
  // refused.
  std::string url(Service service, std::string_view path) const;

 private:
  static constexpr size_t kCount = 6;
  std::string bases_[kCount];
};

}  // namespace tarsek::platform::net
