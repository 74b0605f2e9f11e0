#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/access_tokens.h"
#include "cloud/cloud_context.h"
#include "cloud/cloud_credentials.h"
#include "cloud/testing/retry_waits.h"
#include "logging/lifecycle_log.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/keychain.h"
#include "platform/service_endpoints.h"
#include "platform/settings.h"
#include "platform/system_log.h"
#include "platform/url.h"
#include "platform/url_session.h"
#include "tarsek/settings_keys.h"
#include "tests/fakes/fake_cloud_process.h"
#include "tests/support/test_support.h"

namespace tarsek::testing {

// Credentials the fake services know, and what a test host stores to use them.
inline constexpr const char* kGoogleClientID = "client-1.apps.example";
inline constexpr const char* kGoogleClientSecret = "GOCSPX-secret+one&two=three";
inline constexpr const char* kGoogleRefreshToken = "1//refresh-google+token&x=y";
inline constexpr const char* kDropboxAppKey = "app-key-1";
inline constexpr const char* kDropboxAppSecret = "app+secret&one=two";
inline constexpr const char* kDropboxRefreshToken = "dbx-refresh+token&x=y";

// The net layer's endpoints, every one pointing at `fake`.
inline platform::net::ServiceEndpoints endpointsAt(const fakes::FakeCloudProcess& fake) {
  const auto variables = fake.endpointEnvironment();
  return platform::net::ServiceEndpoints::fromEnvironment(
      [&](const char* name) -> std::optional<std::string> {
        for (const auto& [variable, value] : variables) {
          if (variable == name) {
            return value;
          }
        }
        return std::nullopt;
      });
}

// A host, the cloud services on loopback (one fake process per test), and the cloud context
// over a virtual clock. The endpoints of the net layer point at the fake for the test's length.
class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    std::filesystem::create_directories(lifecycle.logsDirectory());
    previousEndpoints_ = platform::net::ServiceEndpoints::current();
    platform::net::ServiceEndpoints::setCurrent(endpointsAt(fake));
    // The waits are kept for the tests that check them.
    passRetryWaitsAtOnce(context, clock, [this](platform::Duration wait) {
      std::lock_guard guard(waitsMutex_);
      retryWaits_.push_back(wait);
    });
  }
  void TearDown() override {
    // A progress timer lets go of its finished task (and the task of its connection) on its
    // next tick; without one the fake would wait for the connection at its end.
    platform::dispatch::runFor(runtime, clock, platform::seconds(1));
    expectNoSecretInLog();
    platform::net::ServiceEndpoints::setCurrent(previousEndpoints_);
  }

  // No stored secret, no token or code the fake holds (nor `moreSecrets`) is in the lifecycle
  // log or the system log, as written or form-encoded.
  void expectNoSecretInLog() {
    std::string log = lifecycleText();
    for (const std::string& line : systemLog.lines()) {
      log += line + "\n";
    }
    std::vector<std::string> secrets = moreSecrets;
    for (const char* secret :
         {kGoogleClientSecret, kGoogleRefreshToken, kDropboxAppSecret, kDropboxRefreshToken}) {
      secrets.emplace_back(secret);
    }
    const nlohmann::json state = fake.control("GET", "/_fake/state").json();
    for (const char* service : {"google", "dropbox"}) {
      if (state.is_object()) {
        for (const char* kind : {"access_tokens", "refresh_tokens", "codes"}) {
          for (const auto& token : state[service]["credentials"][kind]) {
            secrets.push_back(token.get<std::string>());
          }
        }
      }
    }
    for (const std::string& secret : secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
      EXPECT_EQ(log.find(platform::encodeFormValue(secret)), std::string::npos) << secret;
    }
  }
  std::vector<std::string> moreSecrets;

  // The fake knows these credentials; the host stores them as the configuration screen would.
  void seedGoogle() {
    ASSERT_EQ(
        fake.control(
                "POST", "/_fake/seed",
                {{"google",
                  {{"clients",
                    {{{"client_id", kGoogleClientID}, {"client_secret", kGoogleClientSecret}}}},
                   {"refresh_tokens", {kGoogleRefreshToken}}}}})
            .status,
        200);
  }
  void seedDropbox() {
    ASSERT_EQ(
        fake.control("POST", "/_fake/seed",
                     {{"dropbox",
                       {{"clients",
                         {{{"client_id", kDropboxAppKey}, {"client_secret", kDropboxAppSecret}}}},
                        {"refresh_tokens", {kDropboxRefreshToken}}}}})
            .status,
        200);
  }
  void configureGoogle() {
    seedGoogle();
    defaults.setInteger(0, keys::kCloudStorageType);
    credentials.setCredential(kGoogleClientID, keys::kGoogleDriveClientID);
    credentials.setCredential(kGoogleClientSecret, keys::kGoogleDriveClientSecret);
    credentials.setCredential(kGoogleRefreshToken, keys::kGoogleDriveRefreshToken);
  }
  void configureDropbox() {
    seedDropbox();
    defaults.setInteger(1, keys::kCloudStorageType);
    credentials.setCredential(kDropboxAppKey, keys::kDropboxAppKey);
    credentials.setCredential(kDropboxAppSecret, keys::kDropboxAppSecret);
    credentials.setCredential(kDropboxRefreshToken, keys::kDropboxRefreshToken);
  }

  // Runs the main queue, as a host's run loop does, until a task on it calls `finish` (or a
  // minute of real time passes, which fails the test). Virtual time stands still meanwhile.
  void runUntilFinished() {
    platform::dispatch::runUntilIdle(runtime, clock);
    if (finished_) {
      finished_ = false;
      return;
    }
    EXPECT_TRUE(testing::runMainQueueUntilStopped(runtime))
        << "nothing called finish() within a minute";
    finished_ = false;
  }
  // Ends `runUntilFinished`. On the main queue, or before `runUntilFinished` is called.
  void finish() {
    finished_ = true;
    runtime.mainQueue().stop();
  }

  // The waits the retries asked for so far, oldest first.
  std::vector<platform::Duration> retryWaits() {
    std::lock_guard guard(waitsMutex_);
    return retryWaits_;
  }

  // Everything the lifecycle log holds.
  std::string lifecycleText() const {
    std::string text;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(lifecycle.logsDirectory(), ignored)) {
      std::ifstream in(entry.path());
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }
  // The requests the fake received, oldest first.
  nlohmann::json requests() const { return fake.control("GET", "/_fake/requests").json(); }

  fakes::FakeCloudProcess fake;
  // What the system log received during the test.
  platform::syslog::Capture systemLog;
  TestHost testHost;
  platform::VirtualClock clock{platform::fromSecondsSince1970(1705314600)};
  platform::dispatch::Runtime runtime{clock};
  platform::PosixFileManager files;
  platform::Settings defaults{files, testHost.host().preferencesPath(),
                              testHost.host().bundleIdentifier()};
  platform::Keychain keychain{files, clock, testHost.folder() + "/Keychain/keychain.plist",
                              testHost.host().bundleIdentifier()};
  LifecycleLog lifecycle{files, clock, testHost.documents()};
  // The short requests go through a session of the test's own, so that nothing outlives it.
  std::shared_ptr<platform::net::URLSession> session =
      platform::net::URLSession::sessionWithConfiguration({});
  std::vector<std::tuple<std::string, float, std::string>> progressReports;
  CloudContext context{testHost.host(),
                       defaults,
                       keychain,
                       lifecycle,
                       runtime,
                       *session,
                       testHost.documents(),
                       testHost.host().temporaryDirectory(),
                       [this](const std::string& status, float value, const std::string& detail) {
                         runtime.mainQueue().async([this, status, value, detail] {
                           progressReports.emplace_back(status, value, detail);
                         });
                       },
                       {},
                       CloudTimeouts{},
                       RetryPolicy{},
                       std::make_shared<LastCloudFailure>(),
                       {}};
  CloudCredentials credentials{defaults, keychain};
  AccessTokens tokens{context, credentials};

 private:
  platform::net::ServiceEndpoints previousEndpoints_;
  bool finished_ = false;
  std::mutex waitsMutex_;
  std::vector<platform::Duration> retryWaits_;
};

}  // namespace tarsek::testing
