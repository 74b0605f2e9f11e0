#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarsek {

// Google's full-access Drive scope, which the authorisation page asks the user to grant.
inline constexpr const char* kGoogleDriveScope = "https://www.googleapis.com/auth/drive";

// The redirect URI that the user registers in their Google Cloud project: a page of ours that
// shows the authorisation code it receives, with the state it came with, for the user to copy
// into the configuration screen. A build setting (the CMake cache variable
// TARSEK_GOOGLE_OAUTH_REDIRECT_URI). The authorisation page and the code exchange must both use
// this one value.
const char* googleOAuthRedirectURI();

// What one authorisation keeps from opening its page to trading its code. The code verifier
// proves at the exchange that the code is traded by whoever opened the page (PKCE, the page
// carries only its S256 challenge); the state, for a flow whose answer comes back through a
// redirect, ties the pasted answer to this page. Both come from the system's cryptographic
// random source; neither is ever logged.
struct AuthorizationSecrets {
  std::string codeVerifier;  // 64 hexadecimal digits: 256 random bits
  std::string state;         // 32 hexadecimal digits; empty when the flow brings none back

  static AuthorizationSecrets make(bool withState);
};

// The S256 code challenge of `codeVerifier`: the Base64url text (no padding) of its SHA-256.
std::string codeChallengeOf(std::string_view codeVerifier);

// The address of Google's authorisation page (the sign-in accounts endpoint's
// "/o/oauth2/v2/auth") asking for a code for `clientID`, sent to `redirectURI` with `state`,
// with the Drive scope, offline access (so that the exchange gives a refresh token), the
// consent prompt (so that it gives one every time) and the S256 challenge of `codeVerifier`.
// Every value is query-encoded, so that "+", "&", "=" and "#" arrive as written. Empty when the
// accounts endpoint was refused. Any thread.
std::string googleAuthorizationPageURL(const std::string& clientID, const std::string& state,
                                       const std::string& codeVerifier,
                                       const std::string& redirectURI = googleOAuthRedirectURI());

// The address of Dropbox's authorisation page ("/oauth2/authorize" on its web host) asking for
// a code for `appKey` with offline access (a refresh token) and the S256 challenge of
// `codeVerifier`, no redirect: the page shows the code, and no state comes back. Query-encoded
// likewise; empty when the web endpoint was refused. Any thread.
std::string dropboxAuthorizationPageURL(const std::string& appKey, const std::string& codeVerifier);

// What the user pasted from Google's redirect page, read: "code=...&state=..." (form-encoded,
// also as a whole address's query) or a bare code (no "="), blanks around it dropped. In the
// query form a missing "code" gives an empty code and a broken escape neither code nor state.
struct PastedAnswer {
  std::string code;
  std::optional<std::string> state;
};
PastedAnswer readPastedAnswer(std::string_view text);

}  // namespace tarsek
