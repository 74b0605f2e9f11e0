#include "platform/url.h"

#include <gtest/gtest.h>

namespace tarsek::platform {
namespace {

TEST(UrlEncodingTest, QueryAndFormValuesKeepTheirDelimitersAsData) {
  struct Case {
    const char* value;
    const char* query;
    const char* form;
  };
  const Case cases[] = {
      {"C++ Backups", "C%2B%2B%20Backups", "C%2B%2B+Backups"},
      {"a&b=c", "a%26b%3Dc", "a%26b%3Dc"},
      {"1/abc?x#y", "1%2Fabc%3Fx%23y", "1%2Fabc%3Fx%23y"},
      {"name='it''s' and x", "name%3D%27it%27%27s%27%20and%20x", "name%3D%27it%27%27s%27+and+x"},
      {"-._~*", "-._~%2A", "-._%7E*"},
      {"Sao lưu", "Sao%20l%C6%B0u", "Sao+l%C6%B0u"},
      {"100%", "100%25", "100%25"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeQueryValue(c.value), c.query) << c.value;
    EXPECT_EQ(encodeFormValue(c.value), c.form) << c.value;
  }
}

TEST(UrlEncodingTest, PairsAreJoinedWithEveryPartEncoded) {
  EXPECT_EQ(queryString({{"q", "name='a+b'"}, {"pageSize", "1"}}),
            "q=name%3D%27a%2Bb%27&pageSize=1");
  EXPECT_EQ(formBody({{"refresh_token", "1//x+y&z"}, {"grant_type", "refresh_token"}}),
            "refresh_token=1%2F%2Fx%2By%26z&grant_type=refresh_token");
}

}  // namespace
}  // namespace tarsek::platform
