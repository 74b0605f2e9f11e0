#pragma once

#include <string>

namespace tarsek {

// Google's full-access Drive scope, which the authorisation page asks the user to grant.
inline constexpr const char* kGoogleDriveScope = "https://www.googleapis.com/auth/drive";

// The redirect URI that the user registers in their Google Cloud project: a page of ours that
// shows the authorisation code it receives, for the user to copy into the configuration
// screen. A build setting (the CMake cache variable TARSEK_GOOGLE_OAUTH_REDIRECT_URI). The
// authorisation page and the code exchange must both use this one value.
const char* googleOAuthRedirectURI();

// The address of Google's authorisation page (the sign-in accounts endpoint's
// "/o/oauth2/v2/auth") asking for a code for `clientID`, sent to `redirectURI`, with the
// Drive scope, offline access (so that the exchange gives a refresh token) and the consent
// prompt (so that it gives one every time). Every value is query-encoded, so that "+", "&",
// "=" and "#" arrive as written. Empty when the accounts endpoint was refused. Any thread.
std::string googleAuthorizationPageURL(const std::string& clientID,
                                       const std::string& redirectURI = googleOAuthRedirectURI());

// The address of Dropbox's authorisation page ("/oauth2/authorize" on its web host) asking for
// a code for `appKey` with offline access (a refresh token), no redirect: the page shows the
// code. Query-encoded likewise; empty when the web endpoint was refused. Any thread.
std::string dropboxAuthorizationPageURL(const std::string& appKey);

}  // namespace tarsek
