#include "platform/service_endpoints.h"

#include <gtest/gtest.h>

#include <map>

namespace tarsek::platform::net {
namespace {

TEST(ServiceEndpointsTest, OverridesMustBeHttpsOrLoopbackHttp) {
  struct Case {
    const char* value;
    const char* accepted;  // the base URL kept, or null when refused
  };
  const Case cases[] = {
      {"https://drive.example.org", "https://drive.example.org"},
      {"https://drive.example.org:8443/", "https://drive.example.org:8443"},
      {"HTTPS://Drive.Example.org", "https://Drive.Example.org"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.45.6.7:9", "http://127.45.6.7:9"},
      {"http://localhost:5000/fake/google/", "http://localhost:5000/fake/google"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[::ffff:127.0.0.1]:8080", "http://[::ffff:127.0.0.1]:8080"},
      // Clear text anywhere else would carry tokens over a network.
      {"http://192.168.1.20:8080", nullptr},
      {"http://example.com", nullptr},
      {"http://127.0.0.1.example.com", nullptr},
      {"http://localhost.example.com", nullptr},
      {"http://128.0.0.1", nullptr},
      {"http://127.1", nullptr},
      {"http://[::2]", nullptr},
      {"http://[::1", nullptr},
      // Not a base URL.
      {"ftp://127.0.0.1", nullptr},
      {"127.0.0.1:8080", nullptr},
      {"https://", nullptr},
      {"https://:443", nullptr},
      {"https://host:", nullptr},
      {"https://host:0", nullptr},
      {"https://host:65536", nullptr},
      {"https://host:80a", nullptr},
      {"https://user:secret@host", nullptr},
      {"http://user@127.0.0.1", nullptr},
      {"https://host/path?x=1", nullptr},
      {"https://host/#frag", nullptr},
      {"https://ho st", nullptr},
      {"https://host\n", nullptr},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto base = ServiceEndpoints::checkOverride(c.value, &why);
    if (c.accepted != nullptr) {
      EXPECT_EQ(base.value_or("<refused: " + why + ">"), c.accepted) << c.value;
    } else {
      EXPECT_FALSE(base.has_value()) << c.value << " gave " << base.value_or("");
      EXPECT_FALSE(why.empty()) << c.value;
    }
  }
}

TEST(ServiceEndpointsTest, EnvironmentReplacesHostsAndARefusedOneFailsItsRequests) {
  const std::map<std::string, std::string> environment = {
      {"TARSEK_GOOGLE_API_URL", "http://127.0.0.1:4001/"},
      {"TARSEK_DROPBOX_CONTENT_URL", "http://files.example.com:4002"},
      {"TARSEK_DROPBOX_API_URL", ""},
  };
  std::vector<std::string> refusals;
  const ServiceEndpoints endpoints = ServiceEndpoints::fromEnvironment(
      [&](const char* name) -> std::optional<std::string> {
        auto it = environment.find(name);
        return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      &refusals);

  EXPECT_EQ(endpoints.url(Service::googleApi, "/drive/v3/files"),
            "http://127.0.0.1:4001/drive/v3/files");
  EXPECT_EQ(endpoints.url(Service::googleOAuth, "/token"), "https://oauth2.googleapis.com/token");
  EXPECT_EQ(endpoints.url(Service::dropboxApi, "/oauth2/token"),
            "https://api.dropboxapi.com/oauth2/token");
  EXPECT_EQ(endpoints.url(Service::googleAccounts, "/o/oauth2/auth"),
            "https://accounts.google.com/o/oauth2/auth");
  EXPECT_EQ(endpoints.baseURL(Service::dropboxWeb), "https://www.dropbox.com");
  // Refused: no silent fall-back to the public host, and a message that names the variable.
  EXPECT_EQ(endpoints.url(Service::dropboxContent, "/2/files/upload"), "");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].find("TARSEK_DROPBOX_CONTENT_URL"), std::string::npos) << refusals[0];
  EXPECT_NE(refusals[0].find("loopback"), std::string::npos) << refusals[0];
}

TEST(ServiceEndpointsTest, SetBaseURLKeepsTheOldValueWhenRefused) {
  ServiceEndpoints endpoints;
  std::string why;
  EXPECT_FALSE(endpoints.setBaseURL(Service::googleOAuth, "http://10.0.0.1", &why));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(endpoints.baseURL(Service::googleOAuth), "https://oauth2.googleapis.com");
  EXPECT_TRUE(endpoints.setBaseURL(Service::googleOAuth, "http://[::1]:9"));
  EXPECT_EQ(endpoints.url(Service::googleOAuth, "/token"), "http://[::1]:9/token");
}

}  // namespace
}  // namespace tarsek::platform::net
