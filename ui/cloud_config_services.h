#pragma once

// What the configuration screen's files share: the table of what differs between the two
// services, and the elements of one service.

#include <string>
#include <vector>

#include "cloud/cloud_credentials.h"
#include "cloud/oauth_flows.h"
#include "platform/uikit/button.h"
#include "platform/uikit/label.h"
#include "platform/uikit/text_field.h"
#include "ui/cloud_config_view_controller.h"

namespace tarsek::ui {

namespace cloud_config {

inline constexpr const char* kTokenValid = "Access Token: ✅ Hợp lệ";

inline constexpr const char* kOK = "OK";

// What differs between the two services on this screen besides their elements: the settings
// keys, the texts of each step and the guide.
struct ServiceTexts {
  long segment;      // the segment of the service and its stored storage type
  const char* name;  // as the log line of a save names it
  const char* clientIDKey;
  const char* clientSecretKey;
  const char* authCodeKey;
  const char* refreshTokenKey;
  const char* folderKey;
  bool savesAuthCode;              // a save stores the pasted code with the rest
  const char* refreshTokenPrefix;  // what a saved refresh token begins with; null: anything
  const char* saveMissing;
  const char* guideTitle;
  std::string (*guideContent)();
  const char* guideTitle2;
  const char* guideContent2;
  const char* guidePage;
  const char* exchangeInputsMissing;
  const char* noAuthorization;
  const char* foreignAnswer;
  const char* exchanging;
  const char* exchangeError;  // before the description of a transport failure
  const char* exchanged;
  const char* tokenAfterExchange;
  bool savesAfterExchange;
  const char* noRefreshToken;
  std::string (*exchangeFailed)(const CodeExchangeResult& result);
  const char* tokenFetched;
  const char* tokenFetchedStatus;
  const char* tokenFailedStatus;
  const char* needLogin;
  const char* testing;
};

// The table of `service`.
const ServiceTexts& textsOf(CloudService service);

inline constexpr CloudService kServices[] = {CloudService::googleDrive, CloudService::dropbox};

}  // namespace cloud_config

// The elements of one service: its fields, its token line and buttons, its check flag.
struct CloudConfigViewController::ServiceElements {
  platform::uikit::UITextField* clientID;  // Google's client ID, Dropbox's app key
  platform::uikit::UITextField* clientSecret;
  platform::uikit::UITextField* authCode;
  platform::uikit::UITextField* refreshToken;
  platform::uikit::UITextField* folder;
  platform::uikit::UILabel* tokenLabel;
  platform::uikit::UIButton* exchangeButton;
  platform::uikit::UIButton* tokenButton;
  bool* checking;
  // Everything shown only while the service is chosen.
  std::vector<platform::uikit::UIView*> shown;

  ServiceCredentials credentials() const {
    return {refreshToken->text, clientID->text, clientSecret->text};
  }
};

}  // namespace tarsek::ui
