#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "cloud/cloud_context.h"
#include "cloud/cloud_credentials.h"
#include "cloud/retrying_send.h"
#include "platform/clock.h"
#include "platform/url_session.h"

namespace tarsek {

// How a token request names the client it comes from.
enum class ClientAuthentication {
  // "client_id" and "client_secret" as form fields.
  formFields,
  // An "Authorization: Basic" header with the Base64 text of "id:secret" (UTF-8); the form
  // then carries the grant alone.
  basicHeader,
};

// The POST that trades `refreshToken` for an access token at `service`'s token endpoint
// (Google's "/token", Dropbox's "/oauth2/token" on the current service endpoints), its form
// application/x-www-form-urlencoded: Google "refresh_token, client_id, client_secret,
// grant_type" (always as form fields); Dropbox "grant_type, refresh_token, client_id,
// client_secret", or "refresh_token, grant_type" with the Basic header. Any thread.
platform::net::URLRequest refreshTokenRequest(CloudService service, const std::string& refreshToken,
                                              const std::string& clientID,
                                              const std::string& clientSecret,
                                              ClientAuthentication authentication);

// The POST that trades an authorisation `code` for a refresh token: Google's form "code,
// client_id, client_secret, redirect_uri, grant_type, code_verifier" (`redirectURI` must be the
// one the authorisation page was opened with); Dropbox's "code, grant_type, code_verifier" with
// the Basic header (`redirectURI` unused, as the page was opened without one). `codeVerifier` is
// the one whose challenge the page carried. Any thread.
platform::net::URLRequest codeExchangeRequest(CloudService service, const std::string& code,
                                              const std::string& codeVerifier,
                                              const std::string& clientID,
                                              const std::string& clientSecret,
                                              const std::string& redirectURI);

// What came back for one request: a transport error, or a status with its body.
struct HTTPReply {
  std::optional<Error> error;  // set: nothing usable arrived
  long status = 0;             // 0 when no answer arrived
  std::string body;
  // What the last attempt means for the user, and how many were made.
  RetrySummary attempts;
};

// Sends `request` on `context.session`, retried as `sendWithRetries` does, and blocks until the
// last attempt's completion has run, or until `limit` of the runtime's clock has passed since
// the first attempt began (nothing then; no attempt starts afterwards, and a late answer is
// dropped). No limit: waits for the session's own time-outs and the retry policy to end the
// request. Never on the main queue or on the session's delegate queue.
std::optional<HTTPReply> sendAndWait(CloudContext& context, platform::net::URLRequest request,
                                     std::optional<platform::Duration> limit);

}  // namespace tarsek
