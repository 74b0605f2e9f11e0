#include "cloud/authorization_pages.h"

#include "platform/service_endpoints.h"
#include "platform/url.h"

#ifndef TARSEK_GOOGLE_OAUTH_REDIRECT_URI
#error "TARSEK_GOOGLE_OAUTH_REDIRECT_URI is set by the build"
#endif

namespace tarsek {

namespace net = platform::net;

namespace {

std::string pageURL(net::Service service, const char* path,
                    const std::vector<std::pair<std::string, std::string>>& query) {
  const std::string base = net::ServiceEndpoints::current().url(service, path);
  return base.empty() ? base : base + "?" + platform::queryString(query);
}

}  // namespace

const char* googleOAuthRedirectURI() {
  return TARSEK_GOOGLE_OAUTH_REDIRECT_URI;
}

std::string googleAuthorizationPageURL(const std::string& clientID,
                                       const std::string& redirectURI) {
  return pageURL(net::Service::googleAccounts, "/o/oauth2/v2/auth",
                 {{"client_id", clientID},
                  {"redirect_uri", redirectURI},
                  {"response_type", "code"},
                  {"scope", kGoogleDriveScope},
                  {"access_type", "offline"},
                  {"prompt", "consent"}});
}

std::string dropboxAuthorizationPageURL(const std::string& appKey) {
  return pageURL(
      net::Service::dropboxWeb, "/oauth2/authorize",
      {{"client_id", appKey}, {"response_type", "code"}, {"token_access_type", "offline"}});
}

}  // namespace tarsek
