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

TEST(MaskedExcerpt, CutsALongReplyAfterMaskingItAndNeverInsideACharacter) {
  const std::string secret(2 * kLogExcerptLength, 's');
  // The secret's value reaches past the cut: masked whole, it leaves nothing of itself.
  const std::string longSecret = R"j({"access_token": ")j" + secret + R"j(", "rest": ")j" +
                                 std::string(kLogExcerptLength, 'r') + "\"}";
  const std::string letters = std::string(kLogExcerptLength - 1, 'a') + "ữ tail";
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {R"j({"error":"invalid_grant"})j", R"j({"error":"invalid_grant"})j"},
      {std::string(kLogExcerptLength, 'x'), std::string(kLogExcerptLength, 'x')},
      {std::string(kLogExcerptLength + 1, 'x'), std::string(kLogExcerptLength, 'x') + "… (" +
                                                    std::to_string(kLogExcerptLength + 1) +
                                                    " bytes)"},
      {letters, std::string(kLogExcerptLength - 1, 'a') + "… (" + std::to_string(letters.size()) +
                    " bytes)"},
      {longSecret, maskSecrets(longSecret).substr(0, kLogExcerptLength) + "… (" +
                       std::to_string(longSecret.size()) + " bytes)"},
  };
  for (const Case& c : cases) {
    const std::string got = maskedExcerpt(c.input);
    EXPECT_EQ(got, c.expected) << c.input.substr(0, 40);
    EXPECT_EQ(got.find("sss"), std::string::npos);
  }
  // A reply of a mebibyte gives a line of a few hundred bytes.
  EXPECT_LE(maskedExcerpt(std::string(1 << 20, 'x')).size(), kLogExcerptLength + 32);
}

}  // namespace
}  // namespace tarsek
