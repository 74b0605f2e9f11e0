#include "cloud/access_tokens.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "cloud/testing/cloud_fixture.h"
#include "platform/url.h"

namespace tarsek {
namespace {

using nlohmann::json;
using testing::kDropboxAppKey;
using testing::kDropboxAppSecret;
using testing::kDropboxRefreshToken;
using testing::kGoogleClientID;
using testing::kGoogleClientSecret;
using testing::kGoogleRefreshToken;

class AccessTokensTest : public testing::CloudFixture {
 protected:
  json tokenRequests() {
    json out = json::array();
    for (const json& request : requests()) {
      const std::string path = request["path"];
      if (path.ends_with("/token")) {
        out.push_back(request);
      }
    }
    return out;
  }

  AccessTokenResult exchange(bool google) {
    return google
               ? tokens.googleDriveAccessToken(kGoogleRefreshToken, kGoogleClientID,
                                               kGoogleClientSecret)
               : tokens.dropboxAccessToken(kDropboxRefreshToken, kDropboxAppKey, kDropboxAppSecret);
  }

  // Runs the validity check and waits for its completion.
  std::pair<TokenValidity, std::optional<std::string>> check() {
    std::pair<TokenValidity, std::optional<std::string>> answer{TokenValidity::valid, "no answer"};
    bool onMain = false;
    tokens.checkCloudTokenValidity(
        [&](TokenValidity result, const std::optional<std::string>& message) {
          answer = {result, message};
          onMain = runtime.mainQueue().isCurrent();
          finish();
        });
    runUntilFinished();
    EXPECT_TRUE(onMain);
    return answer;
  }
};

TEST_F(AccessTokensTest, BothExchangesSendAnEncodedFormAndGiveTheToken) {
  seedGoogle();
  seedDropbox();
  for (const bool google : {true, false}) {
    SCOPED_TRACE(google ? "google" : "dropbox");
    const AccessTokenResult result = exchange(google);
    ASSERT_TRUE(result.token);
    EXPECT_EQ(result.failure, TokenFailure::none);
    EXPECT_FALSE(result.token->empty());

    const json request = tokenRequests().back();
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    // "+", "&" and "=" in the values arrive as written, in the order the services document.
    const std::string body = request["body"];
    EXPECT_EQ(body, google ? platform::formBody({{"refresh_token", kGoogleRefreshToken},
                                                 {"client_id", kGoogleClientID},
                                                 {"client_secret", kGoogleClientSecret},
                                                 {"grant_type", "refresh_token"}})
                           : platform::formBody({{"grant_type", "refresh_token"},
                                                 {"refresh_token", kDropboxRefreshToken},
                                                 {"client_id", kDropboxAppKey},
                                                 {"client_secret", kDropboxAppSecret}}));
  }
  const std::string log = lifecycleText();
  EXPECT_NE(log.find("Getting Google Drive access token from refresh token..."), std::string::npos);
  EXPECT_NE(log.find("✅ Got new access token (expires in 3599 seconds)"), std::string::npos);
  EXPECT_NE(log.find("Getting Dropbox access token from refresh token..."), std::string::npos);
  EXPECT_NE(log.find("✅ Got new access token\n"), std::string::npos);
}

TEST_F(AccessTokensTest, AFailedExchangeTellsARejectedGrantFromAnUnreachableService) {
  fakes::FakeCloudProcess elsewhere;
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
  struct Case {
    const char* name;
    json fault;  // empty: the seeded grant, revoked
    TokenFailure failure;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"revoked grant", json(), TokenFailure::rejected, "❌ Token request failed with HTTP 400"},
      {"server error",
       {{"status", 503}, {"body", "busy"}},
       TokenFailure::unreachable,
       "❌ Token request failed with HTTP 503"},
      {"rate limited",
       {{"status", 429}, {"body", R"({"error":"rate_limit"})"}},
       TokenFailure::unreachable,
       "❌ Token request failed with HTTP 429"},
      {"no token in the reply",
       {{"status", 200},
        {"body", R"({"token_type":"bearer"})"},
        {"content_type", "application/json"}},
       TokenFailure::unreachable,
       "❌ No access token in response"},
      // Nothing follows the redirect: the secrets stay with the endpoint they were sent to.
      {"redirected elsewhere",
       {{"status", 307}, {"headers", {{"Location", elsewhere.baseURL() + "/token"}}}},
       TokenFailure::unreachable,
       "❌ Token request failed with HTTP 307"},
      {"endless reply",
       {{"status", 200},
        {"body", R"({"access_token": ")"},
        {"stream_bytes", 1024LL * 1024 * 1024},
        {"chunked", true}},
       TokenFailure::unreachable,
       "❌ Token request error: resource exceeds maximum size"},
      {"long refusal",
       {{"status", 400},
        {"body", R"({"error": "invalid_grant", "error_description": ")"},
        {"stream_bytes", 900 * 1024}},
       TokenFailure::rejected,
       R"(Response: {"error": "invalid_grant", "error_description": "xxx)"},
  };
  for (const bool google : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(google ? "google: " : "dropbox: ") + c.name);
      ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
      google ? seedGoogle() : seedDropbox();
      if (c.fault.is_null()) {
        ASSERT_EQ(
            fake.control("POST", "/_fake/revoke",
                         {{"service", google ? "google" : "dropbox"},
                          {"refresh_token", google ? kGoogleRefreshToken : kDropboxRefreshToken}})
                .status,
            200);
      } else {
        json fault = c.fault;
        fault["method"] = "POST";
        fault["path"] = google ? "/google-oauth/token" : "/dropbox-api/oauth2/token";
        fault["count"] = testing::kEveryAttempt;
        ASSERT_EQ(fake.control("POST", "/_fake/faults", fault).status, 200);
      }
      const AccessTokenResult result = exchange(google);
      EXPECT_EQ(result.token, std::nullopt);
      EXPECT_EQ(result.failure, c.failure);
      EXPECT_NE(lifecycleText().find(c.logLine), std::string::npos) << lifecycleText();
    }
  }
  EXPECT_EQ(elsewhere.control("GET", "/_fake/requests").json(), json::array());
  // The endless reply was stopped near its start, and each reply reached the log as an excerpt.
  EXPECT_LT(fake.control("GET", "/_fake/state").json()["streamed_bytes"].get<int64_t>(),
            64LL * 1024 * 1024);
  std::istringstream lines(lifecycleText());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 80);
  }
}

TEST_F(AccessTokensTest, AHostileTokenReplyIsNoTokenAndNamesWhatItGotWrong) {
  struct Case {
    const char* name;
    json answer;  // the fake's hostile answer on the token endpoint
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"access_token as an object",
       {{"members", {{"access_token", {{"value", "ya29.x"}}}}}},
       R"("access_token" of the reply is an object, not a string)"},
      {"access_token as a number",
       {{"members", {{"access_token", 12345}}}},
       R"("access_token" of the reply is a number, not a string)"},
      {"access_token as true",
       {{"members", {{"access_token", true}}}},
       R"("access_token" of the reply is a boolean, not a string)"},
      {"expires_in as an array",
       {{"members", {{"expires_in", {3600}}}}},
       R"("expires_in" of the reply is neither a number nor a string)"},
      {"nesting 100000 deep",
       {{"nest", {{"member", "access_token"}, {"depth", 100000}}}},
       "the reply nests deeper than 32 levels"},
  };
  for (const bool google : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(google ? "google: " : "dropbox: ") + c.name);
      ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
      google ? seedGoogle() : seedDropbox();
      json answer = c.answer;
      answer["path"] = google ? "/token" : "/oauth2/token";
      ASSERT_EQ(fake.control("POST", "/_fake/hostile", answer).status, 200);
      const size_t logged = lifecycleText().size();
      const AccessTokenResult result = exchange(google);
      EXPECT_EQ(result.token, std::nullopt);
      EXPECT_EQ(result.failure, TokenFailure::unreachable);
      const std::string log = lifecycleText().substr(logged);
      EXPECT_NE(log.find("❌ No access token in response\n"), std::string::npos) << log;
      EXPECT_NE(log.find("❌ Unreadable reply: " + c.problem + "\n"), std::string::npos) << log;
    }
  }
}

TEST_F(AccessTokensTest, ANetworkErrorIsUnreachable) {
  // Nothing listens on port 1 (a freed port of the fake could be taken by another test's).
  platform::net::ServiceEndpoints endpoints = platform::net::ServiceEndpoints::current();
  ASSERT_TRUE(endpoints.setBaseURL(platform::net::Service::googleOAuth, "http://127.0.0.1:1"));
  platform::net::ServiceEndpoints::setCurrent(endpoints);
  const AccessTokenResult result = exchange(true);
  EXPECT_EQ(result.token, std::nullopt);
  EXPECT_EQ(result.failure, TokenFailure::unreachable);
  EXPECT_NE(lifecycleText().find("❌ Token request error: "), std::string::npos);
}

TEST_F(AccessTokensTest, AnExchangeGivesUpWhenTheLimitPassesAndALateAnswerChangesNothing) {
  seedGoogle();
  const json fault =
      fake.control(
              "POST", "/_fake/faults",
              {{"method", "POST"}, {"path", "/google-oauth/token"}, {"count", 1}, {"hold", true}})
          .json();
  auto waiting = std::async(std::launch::async, [&] { return exchange(true); });
  ASSERT_EQ(fake.control("GET", "/_fake/held?count=1&timeout_ms=20000").status, 200);
  // Just short of the limit the exchange still waits.
  clock.advance(context.timeouts.tokenRequest - platform::seconds(1));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(platform::seconds(1));
  const AccessTokenResult result = waiting.get();
  EXPECT_EQ(result.token, std::nullopt);
  EXPECT_EQ(result.failure, TokenFailure::unreachable);
  EXPECT_NE(lifecycleText().find("❌ Token request timeout"), std::string::npos);

  // The held request is answered now, after the exchange gave up; the next one works.
  ASSERT_EQ(fake.control("POST", "/_fake/release", {{"fault", fault["id"]}}).status, 200);
  EXPECT_TRUE(exchange(true).token);
}

TEST_F(AccessTokensTest, ValidityCheckAnswersValidInvalidOrUnreachable) {
  // Missing credentials answer at once, without a request.
  EXPECT_EQ(check(),
            std::make_pair(TokenValidity::invalid,
                           std::optional<std::string>("Google Drive chưa được cấu hình đầy đủ.")));
  defaults.setInteger(1, keys::kCloudStorageType);
  EXPECT_EQ(check(),
            std::make_pair(TokenValidity::invalid,
                           std::optional<std::string>("Dropbox chưa được cấu hình đầy đủ.")));
  EXPECT_TRUE(tokenRequests().empty());

  configureGoogle();
  EXPECT_EQ(check(), std::make_pair(TokenValidity::valid, std::optional<std::string>()));
  ASSERT_EQ(fake.control("POST", "/_fake/faults",
                         {{"method", "POST"},
                          {"path", "/google-oauth/token"},
                          {"count", testing::kEveryAttempt},
                          {"status", 500},
                          {"body", "oops"}})
                .status,
            200);
  const auto unreachable = check();
  EXPECT_EQ(unreachable.first, TokenValidity::unreachable);
  EXPECT_TRUE(unreachable.second);
  ASSERT_EQ(fake.control("DELETE", "/_fake/faults").status, 200);
  ASSERT_EQ(fake.control("POST", "/_fake/revoke",
                         {{"service", "google"}, {"refresh_token", kGoogleRefreshToken}})
                .status,
            200);
  EXPECT_EQ(check(), std::make_pair(TokenValidity::invalid,
                                    std::optional<std::string>(
                                        "Google Drive Refresh Token đã hết hạn. Vui lòng cấu "
                                        "hình lại.")));

  // An empty refresh token is present: the exchange is tried and rejected.
  configureDropbox();
  credentials.setCredential("", keys::kDropboxRefreshToken);
  EXPECT_EQ(check(), std::make_pair(TokenValidity::invalid,
                                    std::optional<std::string>(
                                        "Dropbox Refresh Token đã hết hạn. Vui lòng cấu hình "
                                        "lại.")));
  credentials.setCredential(kDropboxRefreshToken, keys::kDropboxRefreshToken);
  EXPECT_EQ(check(), std::make_pair(TokenValidity::valid, std::optional<std::string>()));
}

}  // namespace
}  // namespace tarsek
