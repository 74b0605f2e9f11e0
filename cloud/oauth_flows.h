#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cloud/authorization_pages.h"
#include "cloud/cloud_context.h"
#include "cloud/cloud_credentials.h"
#include "cloud/screen_token_cache.h"
#include "platform/clock.h"

namespace tarsek {

namespace platform::dispatch {
class Queue;
}

// What a screen token getter gave.
struct ScreenTokenResult {
  std::optional<std::string> accessToken;  // nothing on any failure
  // When the token expires: the fetch time plus "expires_in" for a fetched token (nothing
  // when the reply had no "expires_in"), the cached expiry for a token served from the cache.
  std::optional<platform::TimePoint> expiryDate;
  bool fromCache = false;
};

// The answer to an authorisation code exchange.
struct CodeExchangeResult {
  std::optional<Error> transportError;  // set: no answer arrived, the rest is empty
  long status = 0;
  // From a 200 reply; each nothing when the reply lacks it.
  std::optional<std::string> refreshToken;
  std::optional<std::string> accessToken;
  std::optional<double> expiresIn;
  // The reply body with every token, code, secret and e-mail address masked (lengths only):
  // what a status line or a log line may show of it.
  std::string maskedBody;
};

// Why a pasted answer was not traded.
enum class AnswerRefusal {
  // No authorisation page of the service was opened on this screen since its last exchange
  // that the service answered, so there is no code verifier to trade a code with.
  noAuthorization,
  // The answer does not carry the state of the page that was opened (none, another one, or no
  // code with it): it is not the answer of this screen's sign-in.
  foreignAnswer,
};

// The answer of a service's account endpoint.
struct AccountTestResult {
  std::optional<Error> transportError;
  long status = 0;
  // From a 200 reply: the account's name ("user"."displayName" on Google, "name"."display_name"
  // on Dropbox), the e-mail address when it has none; and the e-mail address. Empty when
  // missing.
  std::string displayName;
  std::string emailAddress;
  // Set when a 200 reply was not the account's JSON: what did not read. Not connected then.
  std::string unreadable;

  bool connected() const { return !transportError && status == 200 && unreadable.empty(); }
};

// A connection test: an access token from the getter, then the account endpoint with it.
struct ConnectionTestResult {
  bool gotAccessToken = false;  // false: no account request was sent
  AccountTestResult account;
};

// The work behind a cloud configuration screen's authorisation buttons: the token getters with
// the screen's caches, the code exchanges and the account tests, each blocking on the context's
// short-request session with the default time-out. One object per screen, made and destroyed
// on the main queue. The system log gets the "[CloudConfig] ..." lines of each step, never a
// token, code or secret (reply bodies go through `maskSecrets`).
//
// `start...` runs the work on the global queue and comes back on the completion queue, where
// it writes the caches and calls the completion. After `close` (or the object's end) nothing
// comes back: no cache is written and no completion runs, so a screen that has gone saves
// nothing.
class OAuthFlows {
 public:
  using TokenCompletion = std::function<void(const std::optional<std::string>& accessToken)>;
  using CodeExchangeCompletion = std::function<void(const CodeExchangeResult& result)>;
  using ConnectionCompletion = std::function<void(const ConnectionTestResult& result)>;

  // `completionQueue` null: the context's main queue. Either must outlive the object's
  // operations; the context must outlive them too (a host's lives as long as the process).
  explicit OAuthFlows(CloudContext& context, platform::dispatch::Queue* completionQueue = nullptr);
  ~OAuthFlows();
  OAuthFlows(const OAuthFlows&) = delete;
  OAuthFlows& operator=(const OAuthFlows&) = delete;

  // The blocking token getters: the token of `cached` when it is usable (made from these
  // credentials, its expiry known and more than 10 minutes away for Google, 5 for Dropbox),
  // else a refresh at the token endpoint (Dropbox's with the app key and secret in a Basic
  // header). They store nothing. Background threads only; `cached` is a copy of
  // `cache(service).entry()` taken on the main queue.
  ScreenTokenResult getGoogleDriveAccessTokenWithRefreshToken(
      const std::string& refreshToken, const std::string& clientID, const std::string& clientSecret,
      const std::optional<ScreenTokenCache::Entry>& cached) const;
  ScreenTokenResult getDropboxAccessTokenWithRefreshToken(
      const std::string& refreshToken, const std::string& appKey, const std::string& appSecret,
      const std::optional<ScreenTokenCache::Entry>& cached) const;

  // Trades an authorisation code for a refresh token with the code verifier whose challenge the
  // authorisation page carried: Google's with `redirectURI`, the one the page was opened with;
  // Dropbox's with a Basic header. A status other than 200 is logged with the masked body.
  // Blocking; background threads only.
  CodeExchangeResult googleCodeExchange(
      const std::string& code, const std::string& codeVerifier, const std::string& clientID,
      const std::string& clientSecret,
      const std::string& redirectURI = googleOAuthRedirectURI()) const;
  CodeExchangeResult dropboxCodeExchange(const std::string& code, const std::string& codeVerifier,
                                         const std::string& appKey,
                                         const std::string& appSecret) const;

  // The account endpoint of `service` with `accessToken`: Drive's "/drive/v3/about?fields=user",
  // Dropbox's "/2/users/get_current_account". Blocking; background threads only.
  AccountTestResult accountTest(CloudService service, const std::string& accessToken) const;

  // The screen's token cache of `service`. Main queue only.
  ScreenTokenCache& cache(CloudService service) {
    return service == CloudService::googleDrive ? googleCache_ : dropboxCache_;
  }

  // The getter of `service` in the background; a token it gives goes into the cache with its
  // credentials and expiry, then `completion` gets it (nothing on failure). Main queue only.
  void startTokenFetch(CloudService service, const ServiceCredentials& credentials,
                       TokenCompletion completion);
  // The address of `service`'s authorisation page for `clientID` (Google's sent on to
  // `googleOAuthRedirectURI`), with new secrets that this object keeps for the exchange: they
  // replace those of a page opened earlier, whose answer is refused from then on. Empty, and
  // nothing kept, when the endpoint was refused. Main queue only.
  std::string beginAuthorization(CloudService service, const std::string& clientID);
  // Exchanges in the background what the user pasted for `service`'s tokens: Google's redirect
  // answer, which must carry the state of the page opened last, or Dropbox's code as it is (its
  // page brings no state back), sent with that page's code verifier. Refused before any request,
  // with nothing to complete, when no page was opened or the answer is another's. A 200 reply
  // ends the authorisation (code spent, secrets dropped); with a refresh token, its access token
  // is cached under that token with no expiry (so a getter fetches its own next). Then
  // `completion` gets the result. Main queue only.
  [[nodiscard]] std::optional<AnswerRefusal> startCodeExchange(CloudService service,
                                                               const std::string& answer,
                                                               const std::string& clientID,
                                                               const std::string& clientSecret,
                                                               CodeExchangeCompletion completion);
  // The getter and, with a token, the account test in the background; a token that the
  // account endpoint accepted goes into the cache, a cached one that it refused (401) leaves
  // it; then `completion`. Main queue only.
  void startConnectionTest(CloudService service, const ServiceCredentials& credentials,
                           ConnectionCompletion completion);

  // Drops what the `start...` operations still have to bring back, and the secrets of an open
  // authorisation. Main queue only; the requests themselves go on.
  void close();

 private:
  struct Gate {
    bool open = true;
  };
  // Runs `work` on `queue` unless `gate` has closed by then.
  static void deliver(platform::dispatch::Queue& queue, const std::shared_ptr<Gate>& gate,
                      std::function<void()> work);

  std::optional<AuthorizationSecrets>& authorization(CloudService service) {
    return service == CloudService::googleDrive ? googleAuthorization_ : dropboxAuthorization_;
  }

  CloudContext& context_;
  platform::dispatch::Queue& completionQueue_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  // Main queue only, like the caches.
  std::optional<AuthorizationSecrets> googleAuthorization_;
  std::optional<AuthorizationSecrets> dropboxAuthorization_;
  ScreenTokenCache googleCache_{ScreenTokenCache::kGoogleMarginSeconds};
  ScreenTokenCache dropboxCache_{ScreenTokenCache::kDropboxMarginSeconds};
};

}  // namespace tarsek
