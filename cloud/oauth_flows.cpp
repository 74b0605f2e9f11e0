#include "cloud/oauth_flows.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "cloud/cloud_replies.h"
#include "cloud/secret_masking.h"
#include "cloud/token_requests.h"
#include "platform/dispatch.h"
#include "platform/service_endpoints.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "platform/url_session.h"

namespace tarsek {

namespace net = platform::net;
using nlohmann::json;

namespace {

using replies::secondsText;

// A token reply that did not read, for the system log.
void logUnreadable(const std::string& problem) {
  platform::syslog::write("[CloudConfig] ❌ Unreadable reply: " + problem);
}

HTTPReply send(CloudContext& context, net::URLRequest request) {
  // Without a limit of ours the session's own time-out (the request's, the platform's default)
  // ends a request that hangs, so an answer always comes.
  std::optional<HTTPReply> reply = sendAndWait(context, std::move(request), std::nullopt);
  return reply ? std::move(*reply)
               : HTTPReply{
                     Error(net::kURLErrorDomain, net::kURLErrorTimedOut, "The request timed out."),
                     0,
                     {},
                     {}};
}

ScreenTokenResult screenToken(CloudContext& context, CloudService service,
                              const std::string& refreshToken, const std::string& clientID,
                              const std::string& clientSecret,
                              const std::optional<ScreenTokenCache::Entry>& cached) {
  const bool google = service == CloudService::googleDrive;
  const platform::TimePoint now = context.runtime.clock().now();
  const platform::Duration margin = platform::seconds(
      google ? ScreenTokenCache::kGoogleMarginSeconds : ScreenTokenCache::kDropboxMarginSeconds);
  if (auto usable = ScreenTokenCache::usable(cached, clientID, refreshToken, now, margin)) {
    if (google) {
      const double left = std::chrono::duration<double>(*usable->expiryDate - now).count();
      platform::syslog::writef("[CloudConfig] ✅ Using cached Google token (valid for %.0f min)",
                               left / 60);
    } else {
      platform::syslog::write("[CloudConfig] Using cached access token");
    }
    return {usable->accessToken, usable->expiryDate, true};
  }
  if (google) {
    platform::syslog::write("[CloudConfig] 🔄 Refreshing Google access token...");
  }
  const HTTPReply reply =
      send(context, refreshTokenRequest(service, refreshToken, clientID, clientSecret,
                                        google ? ClientAuthentication::formFields
                                               : ClientAuthentication::basicHeader));
  if (reply.error) {
    platform::syslog::write(
        (google ? "[CloudConfig] ❌ Token refresh error: " : "[CloudConfig] Token refresh error: ") +
        reply.error->localizedDescription);
    return {};
  }
  if (reply.status == 200) {
    std::string problem;
    const std::optional<replies::TokenReply> read = replies::readTokenReply(reply.body, &problem);
    if (!read || !read->accessToken) {
      if (!problem.empty()) {
        logUnreadable(problem);
      }
      return {};
    }
    const std::optional<std::string>& token = read->accessToken;
    const std::optional<double> expiresIn = read->expiresIn;
    if (google) {
      platform::syslog::writef(
          "[CloudConfig] ✅ Google token refreshed! Expires in %s seconds "
          "(%.0f min)",
          secondsText(expiresIn).c_str(), expiresIn.value_or(0) / 60);
    } else {
      platform::syslog::write("[CloudConfig] Access token refreshed successfully, expires in " +
                              secondsText(expiresIn) + " seconds");
    }
    std::optional<platform::TimePoint> expiry;
    if (expiresIn) {
      expiry = now + platform::seconds(*expiresIn);
    }
    return {token, expiry, false};
  }
  if (!google) {
    platform::syslog::writef("[CloudConfig] Token refresh failed with status: %ld", reply.status);
    platform::syslog::write("[CloudConfig] Error response: " + maskedExcerpt(reply.body));
  } else if (reply.status == 400) {
    platform::syslog::write("[CloudConfig] ❌ Refresh token INVALID or EXPIRED!");
    platform::syslog::write(
        "[CloudConfig] 💡 User needs to get new refresh token from OAuth Playground");
  } else {
    platform::syslog::writef("[CloudConfig] ❌ Token refresh failed: HTTP %ld", reply.status);
    if (!reply.body.empty()) {
      platform::syslog::write("[CloudConfig] Error: " + maskedExcerpt(reply.body));
    }
  }
  return {};
}

CodeExchangeResult codeExchange(CloudContext& context, CloudService service,
                                const std::string& code, const std::string& codeVerifier,
                                const std::string& clientID, const std::string& clientSecret,
                                const std::string& redirectURI) {
  const HTTPReply reply = send(context, codeExchangeRequest(service, code, codeVerifier, clientID,
                                                            clientSecret, redirectURI));
  CodeExchangeResult result;
  if (reply.error) {
    result.transportError = reply.error;
    return result;
  }
  result.status = reply.status;
  result.maskedBody = maskSecrets(reply.body);
  if (reply.status == 200) {
    std::string problem;
    if (const auto read = replies::readTokenReply(reply.body, &problem)) {
      result.refreshToken = read->refreshToken;
      result.accessToken = read->accessToken;
      result.expiresIn = read->expiresIn;
    } else {
      logUnreadable(problem);
    }
  } else {
    platform::syslog::write((service == CloudService::googleDrive
                                 ? "[CloudConfig] Google OAuth error: "
                                 : "[CloudConfig] Error response: ") +
                            result.maskedBody);
  }
  return result;
}

AccountTestResult accountOf(CloudContext& context, CloudService service,
                            const std::string& accessToken) {
  const net::ServiceEndpoints endpoints = net::ServiceEndpoints::current();
  const bool google = service == CloudService::googleDrive;
  net::URLRequest request(
      google ? endpoints.url(net::Service::googleApi, "/drive/v3/about?fields=user")
             : endpoints.url(net::Service::dropboxApi, "/2/users/get_current_account"));
  request.setValue("Bearer " + accessToken, "Authorization");
  if (!google) {
    request.setHTTPMethod("POST");
    request.setValue("application/json", "Content-Type");
    request.setHTTPBody("null");
  }
  const HTTPReply reply = send(context, std::move(request));
  AccountTestResult result;
  result.transportError = reply.error;
  result.status = reply.status;
  if (!result.connected()) {
    return result;
  }
  std::string problem;
  const json parsed = parseReply(reply.body, &problem);
  const ReplyMembers account(parsed, "the reply", problem);
  const char* holderKey = google ? "user" : "name";
  if (const json* holder = account.object(holderKey)) {
    const ReplyMembers names(*holder, std::string("\"") + holderKey + "\"", problem);
    result.displayName = names.string(google ? "displayName" : "display_name").value_or("");
    if (google) {
      result.emailAddress = names.string("emailAddress").value_or("");
    }
  }
  if (!google) {
    result.emailAddress = account.string("email").value_or("");
  }
  if (!problem.empty()) {
    logUnreadable(problem);
    result.unreadable = problem;
    result.displayName.clear();
    result.emailAddress.clear();
    return result;
  }
  if (result.displayName.empty()) {
    result.displayName = result.emailAddress;
  }
  return result;
}

}  // namespace

// The queue is kept as a reference, so the choice between the given queue and the main queue is
// fixed for the object's lifetime.
OAuthFlows::OAuthFlows(CloudContext& context, platform::dispatch::Queue* completionQueue)
    : context_(context),
      completionQueue_(completionQueue != nullptr ? *completionQueue
                                                  : context.runtime.mainQueue()) {}

OAuthFlows::~OAuthFlows() {
  close();
}

void OAuthFlows::close() {
  gate_->open = false;
  googleAuthorization_.reset();
  dropboxAuthorization_.reset();
}

// Leaves the object's own caches alone and uses just the `cached` copy it is given. The `start...`
// operations call `screenToken` directly instead, because a member call from the background would
// need the object to be alive.
ScreenTokenResult OAuthFlows::getGoogleDriveAccessTokenWithRefreshToken(
    const std::string& refreshToken, const std::string& clientID, const std::string& clientSecret,
    const std::optional<ScreenTokenCache::Entry>& cached) const {
  return screenToken(context_, CloudService::googleDrive, refreshToken, clientID, clientSecret,
                     cached);
}

ScreenTokenResult OAuthFlows::getDropboxAccessTokenWithRefreshToken(
    const std::string& refreshToken, const std::string& appKey, const std::string& appSecret,
    const std::optional<ScreenTokenCache::Entry>& cached) const {
  return screenToken(context_, CloudService::dropbox, refreshToken, appKey, appSecret, cached);
}

CodeExchangeResult OAuthFlows::googleCodeExchange(const std::string& code,
                                                  const std::string& codeVerifier,
                                                  const std::string& clientID,
                                                  const std::string& clientSecret,
                                                  const std::string& redirectURI) const {
  return codeExchange(context_, CloudService::googleDrive, code, codeVerifier, clientID,
                      clientSecret, redirectURI);
}

CodeExchangeResult OAuthFlows::dropboxCodeExchange(const std::string& code,
                                                   const std::string& codeVerifier,
                                                   const std::string& appKey,
                                                   const std::string& appSecret) const {
  return codeExchange(context_, CloudService::dropbox, code, codeVerifier, appKey, appSecret, {});
}

AccountTestResult OAuthFlows::accountTest(CloudService service,
                                          const std::string& accessToken) const {
  return accountOf(context_, service, accessToken);
}

void OAuthFlows::deliver(platform::dispatch::Queue& queue, const std::shared_ptr<Gate>& gate,
                         std::function<void()> work) {
  // The gate is read and the caches written on the completion queue only, where the object is
  // also closed and destroyed: an open gate means the object is still there.
  queue.async([gate, work = std::move(work)] {
    // Tested when the block runs, not when it is queued, so a `close` that comes in between still
    // stops the work.
    if (gate->open) {
      work();
    }
  });
}

// The background work below holds the context, the completion queue and the gate, never this
// object (which may go before the work ends); `this` is used only behind an open gate.

void OAuthFlows::startTokenFetch(CloudService service, const ServiceCredentials& credentials,
                                 TokenCompletion completion) {
  // The captures are evaluated here, on the calling thread: the cache entry is copied before the
  // background work starts, and the references bind to the context and queue themselves, not to
  // this object's members. `mutable` lets the completion be moved onward.
  context_.runtime.globalQueue().async(
      [this, &context = context_, &queue = completionQueue_, gate = gate_, service, credentials,
       cached = cache(service).entry(), completion = std::move(completion)]() mutable {
        ScreenTokenResult result =
            screenToken(context, service, credentials.refreshToken, credentials.clientID,
                        credentials.clientSecret, cached);
        deliver(queue, gate,
                [this, service, credentials, result = std::move(result),
                 completion = std::move(completion)] {
                  // A failed fetch leaves the earlier entry in place. A token served from the
                  // cache is stored again with the same expiry, which changes nothing of
                  // substance.
                  if (result.accessToken) {
                    cache(service).store({*result.accessToken, credentials.clientID,
                                          credentials.refreshToken, result.expiryDate});
                  }
                  // Runs after the store, so a completion that starts another operation already
                  // finds the new entry.
                  if (completion) {
                    completion(result.accessToken);
                  }
                });
      });
}

std::string OAuthFlows::beginAuthorization(CloudService service, const std::string& clientID) {
  const bool google = service == CloudService::googleDrive;
  // Only Google's flow comes back through a redirect that can bring a state with it.
  AuthorizationSecrets secrets = AuthorizationSecrets::make(google);
  std::string address =
      google ? googleAuthorizationPageURL(clientID, secrets.state, secrets.codeVerifier)
             : dropboxAuthorizationPageURL(clientID, secrets.codeVerifier);
  if (address.empty()) {
    authorization(service).reset();
  } else {
    authorization(service) = std::move(secrets);
  }
  return address;
}

std::optional<AnswerRefusal> OAuthFlows::startCodeExchange(CloudService service,
                                                           const std::string& answer,
                                                           const std::string& clientID,
                                                           const std::string& clientSecret,
                                                           CodeExchangeCompletion completion) {
  const std::optional<AuthorizationSecrets>& secrets = authorization(service);
  if (!secrets) {
    return AnswerRefusal::noAuthorization;
  }
  std::string code = answer;
  if (service == CloudService::googleDrive) {
    PastedAnswer pasted = readPastedAnswer(answer);
    if (pasted.code.empty() || pasted.state != secrets->state) {
      return AnswerRefusal::foreignAnswer;
    }
    code = std::move(pasted.code);
  }
  context_.runtime.globalQueue().async([this, &context = context_, &queue = completionQueue_,
                                        gate = gate_, service, code = std::move(code),
                                        verifier = secrets->codeVerifier, clientID, clientSecret,
                                        completion = std::move(completion)]() mutable {
    CodeExchangeResult result = codeExchange(context, service, code, verifier, clientID,
                                             clientSecret, googleOAuthRedirectURI());
    deliver(queue, gate,
            [this, service, clientID, verifier = std::move(verifier), result = std::move(result),
             completion = std::move(completion)] {
              // The service took the code, so it is spent: the verifier has done its work. A
              // page opened since has secrets of its own, which stay.
              std::optional<AuthorizationSecrets>& open = authorization(service);
              if (result.status == 200 && open && open->codeVerifier == verifier) {
                open.reset();
              }
              if (result.status == 200 && result.refreshToken && result.accessToken) {
                cache(service).store(
                    {*result.accessToken, clientID, *result.refreshToken, std::nullopt});
              }
              if (completion) {
                completion(result);
              }
            });
  });
  return std::nullopt;
}

void OAuthFlows::startConnectionTest(CloudService service, const ServiceCredentials& credentials,
                                     ConnectionCompletion completion) {
  context_.runtime.globalQueue().async(
      [this, &context = context_, &queue = completionQueue_, gate = gate_, service, credentials,
       cached = cache(service).entry(), completion = std::move(completion)]() mutable {
        const ScreenTokenResult token =
            screenToken(context, service, credentials.refreshToken, credentials.clientID,
                        credentials.clientSecret, cached);
        ConnectionTestResult result;
        result.gotAccessToken = token.accessToken.has_value();
        if (token.accessToken) {
          result.account = accountOf(context, service, *token.accessToken);
        }
        deliver(queue, gate,
                [this, service, credentials, token, result = std::move(result),
                 completion = std::move(completion)] {
                  ScreenTokenCache& screenCache = cache(service);
                  if (result.account.connected()) {
                    screenCache.store({*token.accessToken, credentials.clientID,
                                       credentials.refreshToken, token.expiryDate});
                  } else if (token.fromCache && result.account.status == 401 &&
                             screenCache.entry() &&
                             screenCache.entry()->accessToken == *token.accessToken) {
                    // The service no longer takes the cached token (revoked before its
                    // expiry): the next try fetches a new one instead of failing until then.
                    screenCache.clear();
                  }
                  if (completion) {
                    completion(result);
                  }
                });
      });
}

}  // namespace tarsek
