#include "cloud/secret_masking.h"

#include <gtest/gtest.h>

namespace tarsek {
namespace {

TEST(MaskSecrets, HidesTokensCodesSecretsAndAddressesAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"j({"access_token": "ya29.abc", "expires_in": 3599, "token_type": "Bearer"})j",
       R"j({"access_token": "***(8 chars)", "expires_in": 3599, "token_type": "***(6 chars)"})j"},
      {R"j({"error":"invalid_grant","error_description":"Token has been expired or revoked."})j",
       R"j({"error":"invalid_grant","error_description":"Token has been expired or revoked."})j"},
      {R"j({"refresh_token":"1//x\"y","code":"4/0Ab"})j",
       R"j({"refresh_token":"***(7 chars)","code":"***(5 chars)"})j"},
      {"grant_type=refresh_token&refresh_token=1%2F%2Fabc&client_secret=s3&client_id=id",
       "grant_type=refresh_token&refresh_token=***(10 chars)&client_secret=***(2 chars)&"
       "client_id=id"},
      {R"j({"user": {"emailAddress": "ana@example.com", "displayName": "Ana"}})j",
       R"j({"user": {"emailAddress": "***(15 chars)", "displayName": "Ana"}})j"},
      {"owner ana.b+x@mail.example.org wrote", "owner ***(24 chars) wrote"},
      {"Authorization: Bearer sl.ABC-def_123", "Authorization: Bearer ***(14 chars)"},
      {R"j({"error": {"code": 403, "message": "The user does not have sufficient permissions"}})j",
       R"j({"error": {"code": 403, "message": "The user does not have sufficient permissions"}})j"},
      {"", ""},
      {R"j({"name": "unterminated)j", R"j({"name": "unterminated)j"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(maskSecrets(input), expected) << input;
  }
}

}  // namespace
}  // namespace tarsek
