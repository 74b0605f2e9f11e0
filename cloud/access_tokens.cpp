#include "cloud/access_tokens.h"

#include "cloud/cloud_replies.h"
#include "cloud/secret_masking.h"
#include "cloud/token_requests.h"
#include "logging/lifecycle_log.h"
#include "platform/dispatch.h"
#include "tarsek/settings_keys.h"

namespace tarsek {

namespace net = platform::net;

namespace {

// Texts of the validity check.
constexpr const char* kGoogleNotConfigured = "Google Drive chưa được cấu hình đầy đủ.";
constexpr const char* kGoogleExpired =
    "Google Drive Refresh Token đã hết hạn. Vui lòng cấu hình lại.";
constexpr const char* kGoogleUnreachable = "Không kết nối được Google Drive. Vui lòng thử lại sau.";
constexpr const char* kDropboxNotConfigured = "Dropbox chưa được cấu hình đầy đủ.";
constexpr const char* kDropboxExpired = "Dropbox Refresh Token đã hết hạn. Vui lòng cấu hình lại.";
constexpr const char* kDropboxUnreachable = "Không kết nối được Dropbox. Vui lòng thử lại sau.";

bool isUnreachableStatus(long status) {
  return status != 400 && status != 401;
}

}  // namespace

AccessTokenResult AccessTokens::googleDriveAccessToken(const std::string& refreshToken,
                                                       const std::string& clientID,
                                                       const std::string& clientSecret) {
  context_.lifecycle.log("Getting Google Drive access token from refresh token...");
  return exchange(CloudService::googleDrive,
                  refreshTokenRequest(CloudService::googleDrive, refreshToken, clientID,
                                      clientSecret, ClientAuthentication::formFields));
}

AccessTokenResult AccessTokens::dropboxAccessToken(const std::string& refreshToken,
                                                   const std::string& appKey,
                                                   const std::string& appSecret) {
  context_.lifecycle.log("Getting Dropbox access token from refresh token...");
  return exchange(CloudService::dropbox,
                  refreshTokenRequest(CloudService::dropbox, refreshToken, appKey, appSecret,
                                      ClientAuthentication::formFields));
}

AccessTokenResult AccessTokens::exchange(CloudService service, platform::net::URLRequest request) {
  LifecycleLog& log = context_.lifecycle;
  const bool google = service == CloudService::googleDrive;
  const std::optional<HTTPReply> reply =
      sendAndWait(context_, std::move(request), context_.timeouts.tokenRequest);
  if (!reply) {
    log.log("❌ Token request timeout");
    return {std::nullopt, TokenFailure::unreachable};
  }
  if (reply->error) {
    log.log("❌ Token request error: " + reply->error->localizedDescription);
    return {std::nullopt, TokenFailure::unreachable};
  }
  if (reply->status != 200 || reply->body.empty()) {
    log.log("❌ Token request failed with HTTP " + std::to_string(reply->status));
    if (!reply->body.empty()) {
      log.log("Response: " + maskedExcerpt(reply->body));
    }
    return {std::nullopt, isUnreachableStatus(reply->status) ? TokenFailure::unreachable
                                                             : TokenFailure::rejected};
  }
  std::string problem;
  const std::optional<replies::TokenReply> read = replies::readTokenReply(reply->body, &problem);
  if (!read || !read->accessToken) {
    log.log("❌ No access token in response");
    if (!problem.empty()) {
      log.log("❌ Unreadable reply: " + problem);
    }
    if (!google) {
      log.log("Response: " + maskedExcerpt(reply->body));
    }
    return {std::nullopt, TokenFailure::unreachable};
  }
  if (google) {
    log.log("✅ Got new access token (expires in " + replies::secondsText(read->expiresIn) +
            " seconds)");
  } else {
    log.log("✅ Got new access token");
  }
  return {read->accessToken, TokenFailure::none};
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
