#pragma once

#include <optional>
#include <string>

#include "cloud/cloud_context.h"
#include "cloud/cloud_credentials.h"
#include "platform/url_session.h"
#include "tarsek/cloud_types.h"

namespace tarsek {

// Why a token exchange gave no access token.
enum class TokenFailure {
  none,
  // A refresh token, client ID or secret is missing; no request was made.
  notConfigured,
  // The token endpoint refused the request (400 or 401, as OAuth 2.0 answers a revoked or
  // expired grant or a wrong client): the configuration must be made again.
  rejected,
  // No usable answer: a transport error, the wait ran out, 429, a server error, or a reply
  // without a token. Trying again later may work.
  unreachable,
};

struct AccessTokenResult {
  std::optional<std::string> token;
  TokenFailure failure = TokenFailure::none;
};

// Turns the stored refresh token into a fresh access token, and checks that it still does.
// The engine keeps no access token: each operation asks for one. Every step goes to the
// lifecycle log, with no token, code or secret in it (only lengths, and reply bodies masked).
class AccessTokens {
 public:
  AccessTokens(CloudContext& context, CloudCredentials& credentials)
      : context_(context), credentials_(credentials) {}

  // POSTs the refresh token to Google's token endpoint and waits for the answer for at most
  // the context's `tokenRequest` limit. Blocking; never on the main queue.
  AccessTokenResult googleDriveAccessToken(const std::string& refreshToken,
                                           const std::string& clientID,
                                           const std::string& clientSecret);
  // The same with Dropbox's token endpoint.
  AccessTokenResult dropboxAccessToken(const std::string& refreshToken, const std::string& appKey,
                                       const std::string& appSecret);
  // The exchange for `service` with its stored credentials; `notConfigured` without a request
  // when one of them is missing. Blocking; never on the main queue.
  AccessTokenResult accessTokenFor(CloudService service);

  // Checks on the global queue that the configured service still gives an access token and
  // calls `completion` (may be empty) on the main queue. Missing credentials answer `invalid`
  // without a request. Returns at once; any thread.
  void checkCloudTokenValidity(TokenValidityCompletion completion);

 private:
  AccessTokenResult exchange(CloudService service, platform::net::URLRequest request);

  CloudContext& context_;
  CloudCredentials& credentials_;
};

}  // namespace tarsek
