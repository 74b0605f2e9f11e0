#include "cloud/access_tokens.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cloud/secret_masking.h"
#include "logging/lifecycle_log.h"
#include "platform/dispatch.h"
#include "platform/service_endpoints.h"
#include "platform/url.h"
#include "platform/url_session.h"
#include "tarsek/settings_keys.h"

namespace tarsek {

namespace net = platform::net;
using nlohmann::json;

namespace {

// Texts of the validity check.
constexpr const char* kGoogleNotConfigured = "Google Drive chưa được cấu hình đầy đủ.";
constexpr const char* kGoogleExpired =
    "Google Drive Refresh Token đã hết hạn. Vui lòng cấu hình lại.";
constexpr const char* kGoogleUnreachable = "Không kết nối được Google Drive. Vui lòng thử lại sau.";
constexpr const char* kDropboxNotConfigured = "Dropbox chưa được cấu hình đầy đủ.";
constexpr const char* kDropboxExpired = "Dropbox Refresh Token đã hết hạn. Vui lòng cấu hình lại.";
constexpr const char* kDropboxUnreachable = "Không kết nối được Dropbox. Vui lòng thử lại sau.";

// Shared by the waiting thread and the request's completion, which may come after the wait
// has given up: whoever is last frees it.
struct PendingExchange {
  explicit PendingExchange(platform::Clock& clock) : done(0, clock) {}
  platform::dispatch::Semaphore done;
  std::mutex mutex;
  bool abandoned = false;
  AccessTokenResult result{std::nullopt, TokenFailure::unreachable};
};

bool isUnreachableStatus(long status) {
  return status != 400 && status != 401;
}

}  // namespace

AccessTokenResult AccessTokens::googleDriveAccessToken(const std::string& refreshToken,
                                                       const std::string& clientID,
                                                       const std::string& clientSecret) {
  context_.lifecycle.log("Getting Google Drive access token from refresh token...");
  return exchange(Endpoint::google, platform::formBody({{"refresh_token", refreshToken},
                                                        {"client_id", clientID},
                                                        {"client_secret", clientSecret},
                                                        {"grant_type", "refresh_token"}}));
}

AccessTokenResult AccessTokens::dropboxAccessToken(const std::string& refreshToken,
                                                   const std::string& appKey,
                                                   const std::string& appSecret) {
  context_.lifecycle.log("Getting Dropbox access token from refresh token...");
  return exchange(Endpoint::dropbox, platform::formBody({{"grant_type", "refresh_token"},
                                                         {"refresh_token", refreshToken},
                                                         {"client_id", appKey},
                                                         {"client_secret", appSecret}}));
}

AccessTokenResult AccessTokens::exchange(Endpoint endpoint, const std::string& body) {
  const net::ServiceEndpoints endpoints = net::ServiceEndpoints::current();
  net::URLRequest request(endpoint == Endpoint::google
                              ? endpoints.url(net::Service::googleOAuth, "/token")
                              : endpoints.url(net::Service::dropboxApi, "/oauth2/token"));
  request.setHTTPMethod("POST");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.setHTTPBody(body);

  auto pending = std::make_shared<PendingExchange>(context_.runtime.clock());
  logging::LifecycleLog& log = context_.lifecycle;
  const bool google = endpoint == Endpoint::google;
  auto task = context_.session.dataTaskWithRequest(
      std::move(request),
      [pending, &log, google](const std::string* data, const net::HTTPURLResponse* response,
                              const Error* error) {
        AccessTokenResult result{std::nullopt, TokenFailure::unreachable};
        {
          std::lock_guard guard(pending->mutex);
          if (pending->abandoned) {
            // The caller has stopped waiting and returned nothing; a late answer changes
            // nothing and is not logged against the operation that followed.
            return;
          }
        }
        const long status = response ? response->statusCode() : 0;
        if (error != nullptr) {
          log.log("❌ Token request error: " + error->localizedDescription);
        } else if (status != 200 || data == nullptr || data->empty()) {
          log.log("❌ Token request failed with HTTP " + std::to_string(status));
          if (data != nullptr && !data->empty()) {
            log.log("Response: " + maskSecrets(*data));
          }
          if (!isUnreachableStatus(status)) {
            result.failure = TokenFailure::rejected;
          }
        } else {
          const json reply = json::parse(*data, nullptr, false);
          const auto token = reply.is_object() ? reply.find("access_token") : reply.end();
          if (reply.is_object() && token != reply.end() && token->is_string()) {
            result = {token->get<std::string>(), TokenFailure::none};
            if (google) {
              const auto expires = reply.find("expires_in");
              log.log("✅ Got new access token (expires in " +
                      (expires == reply.end() ? std::string("(null)") : expires->dump()) +
                      " seconds)");
            } else {
              log.log("✅ Got new access token");
            }
          } else {
            log.log("❌ No access token in response");
            if (!google) {
              log.log("Response: " + maskSecrets(*data));
            }
          }
        }
        std::lock_guard guard(pending->mutex);
        pending->result = std::move(result);
        pending->done.signal();
      });
  // The limit counts from the request's start: the answer may be on its way before this
  // thread begins to wait.
  const platform::SteadyTime deadline = pending->done.deadlineAfter(context_.timeouts.tokenRequest);
  task->resume();
  if (!pending->done.waitUntil(deadline)) {
    std::lock_guard guard(pending->mutex);
    // The answer may have come in between the time-out and the lock: then it counts.
    if (!pending->done.waitFor(platform::Duration::zero())) {
      pending->abandoned = true;
      log.log("❌ Token request timeout");
      return {std::nullopt, TokenFailure::unreachable};
    }
  }
  std::lock_guard guard(pending->mutex);
  return pending->result;
}

AccessTokenResult AccessTokens::accessTokenFor(CloudService service) {
  const std::optional<ServiceCredentials> stored = credentials_.serviceCredentials(service);
  if (!stored) {
    return {std::nullopt, TokenFailure::notConfigured};
  }
  return service == CloudService::googleDrive
             ? googleDriveAccessToken(stored->refreshToken, stored->clientID, stored->clientSecret)
             : dropboxAccessToken(stored->refreshToken, stored->clientID, stored->clientSecret);
}

void AccessTokens::checkCloudTokenValidity(TokenValidityCompletion completion) {
  const CloudService service = credentials_.storageType();
  platform::dispatch::MainQueue& mainQueue = context_.runtime.mainQueue();
  context_.runtime.globalQueue().async(
      [this, service, &mainQueue, completion = std::move(completion)]() mutable {
        const bool google = service == CloudService::googleDrive;
        TokenValidity result = TokenValidity::invalid;
        std::optional<std::string> message;
        switch (accessTokenFor(service).failure) {
          case TokenFailure::none:
            result = TokenValidity::valid;
            break;
          case TokenFailure::notConfigured:
            message = google ? kGoogleNotConfigured : kDropboxNotConfigured;
            break;
          case TokenFailure::rejected:
            message = google ? kGoogleExpired : kDropboxExpired;
            break;
          case TokenFailure::unreachable:
            result = TokenValidity::unreachable;
            message = google ? kGoogleUnreachable : kDropboxUnreachable;
            break;
        }
        if (completion) {
          mainQueue.async([completion = std::move(completion), result, message] {
            completion(result, message);
          });
        }
      });
}

}  // namespace tarsek
