// The configuration screen's authorisation steps: the sign-in pages, the exchange of a code
// for a refresh token, the access token, the connection test and the automatic token check.
#include <optional>
#include <string>

#include "cloud/oauth_flows.h"
#include "platform/system_log.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/application.h"
#include "platform/uikit/pasteboard.h"
#include "ui/cloud_config_services.h"
#include "ui/cloud_config_view_controller.h"

namespace tarsek::ui {

namespace uikit = platform::uikit;
using uikit::UIColor;
using namespace cloud_config;

namespace {

constexpr const char* kTokenNotConfigured = "Access Token: ⚠️ Chưa được cấu hình";
constexpr const char* kTokenChecking = "Access Token: 🔄 Đang kiểm tra...";
constexpr const char* kTokenAutoValid = "Access Token: ✅ Có hiệu lực (tự động tạo)";
constexpr const char* kTokenFailed = "Access Token: ❌ Không tạo được";
constexpr const char* kTokenInvalid = "Access Token: ❌ Không hợp lệ";

constexpr const char* kCancel = "Hủy";
constexpr const char* kErrorTitle = "Lỗi";

constexpr const char* kNeedClientID = "Vui lòng nhập Client ID trước";
constexpr const char* kGuideAlertTitle = "Hướng dẫn";
constexpr const char* kGuideAlertMessage =
    "1. Đăng nhập vào Google\n2. Cho phép quyền truy cập\n3. Copy mã authorization code\n4. "
    "Dán vào ô 'Authorization Code' bên dưới\n5. Nhấn 'Tạo Refresh Token'";
constexpr const char* kNeedAllFields =
    "⚠️ Vui lòng điền vào tất cả các trường bắt buộc";
constexpr const char* kFetchingToken = "🔄 Nhận access token...";
constexpr const char* kNeedAppKey = "Vui lòng nhập App Key trước";
constexpr const char* kUrlCopiedTitle = "✅ Đã sao chép URL!";
constexpr const char* kUrlCopiedMessage =
    "Dán vào trình duyệt để authorize.\n\nSau đó copy Authorization Code về đây.";
constexpr const char* kTestNoToken =
    "✗ Không nhận được Access Token. Hãy kiểm tra thông tin đăng nhập.";
constexpr const char* kTestConnected = "✓ Đã kết nối: ";
constexpr const char* kTestFailed =
    "✗ Kết nối không thành công. Hãy kiểm tra thông tin đăng nhập của bạn.";

bool complete(const ServiceCredentials& credentials) {
  return !credentials.refreshToken.empty() && !credentials.clientID.empty() &&
         !credentials.clientSecret.empty();
}

}  // namespace

// ---- The authorisation flows ------------------------------------------------------------------

void CloudConfigViewController::openGoogleConsole() {
  openGuidePage(CloudService::googleDrive);
}

void CloudConfigViewController::openDropboxConsole() {
  openGuidePage(CloudService::dropbox);
}

void CloudConfigViewController::openGuidePage(CloudService service) {
  if (auto url = platform::Url::fromString(textsOf(service).guidePage)) {
    uikit::UIApplication::sharedApplication().openURL(*url, {}, nullptr);
  }
}

void CloudConfigViewController::openGoogleOAuth() {
  addButtonPressEffect(*googleDriveAuthButton_);
  const std::string clientID = googleDriveClientIDField_->text;
  if (clientID.empty()) {
    showAlert(kErrorTitle, kNeedClientID);
    return;
  }
  const auto url =
      platform::Url::fromString(flows().beginAuthorization(CloudService::googleDrive, clientID));
  if (!url) {
    platform::syslog::write("[CloudConfig] ❌ No Google authorisation page address");
    return;
  }
  platform::syslog::writef("[CloudConfig] Opening the Google sign-in page (client ID length: %zu)",
                           clientID.size());
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  uikit::UIApplication::sharedApplication().openURL(*url, {}, [weakSelf](bool opened) {
    auto self = weakSelf.lock();
    if (!opened || !self) {
      return;
    }
    // The page is in front by now; the guide waits a moment so that it is read on return.
    static_cast<CloudConfigViewController&>(*self).afterDelay(
        1, [](CloudConfigViewController& screen) {
          screen.showAlert(kGuideAlertTitle, kGuideAlertMessage);
        });
  });
}

void CloudConfigViewController::exchangeGoogleAuthCode() {
  exchangeCode(CloudService::googleDrive);
}

void CloudConfigViewController::getRefreshTokenFromCode() {
  exchangeCode(CloudService::dropbox);
}

void CloudConfigViewController::exchangeCode(CloudService service) {
  const ServiceTexts& texts = textsOf(service);
  const ServiceElements elements = elementsOf(service);
  addButtonPressEffect(*elements.exchangeButton);
  const std::string code = elements.authCode->text;
  const std::string clientID = elements.clientID->text;
  const std::string secret = elements.clientSecret->text;
  if (code.empty() || clientID.empty() || secret.empty()) {
    showAlert(kErrorTitle, texts.exchangeInputsMissing);
    return;
  }
  // The flows drop this completion once the screen has closed, so a late answer saves nothing.
  // It comes back through the main queue, so never before the status below is shown.
  const std::optional<AnswerRefusal> refused = flows().startCodeExchange(
      service, code, clientID, secret,
      [this, service](const CodeExchangeResult& result) { takeExchangeResult(service, result); });
  if (refused) {
    showAlert(kErrorTitle, *refused == AnswerRefusal::noAuthorization ? texts.noAuthorization
                                                                      : texts.foreignAnswer);
    return;
  }
  setStatus(texts.exchanging, UIColor::systemBlueColor());
}

void CloudConfigViewController::takeExchangeResult(CloudService service,
                                                   const CodeExchangeResult& result) {
  const ServiceTexts& texts = textsOf(service);
  const ServiceElements elements = elementsOf(service);
  if (result.transportError) {
    setStatus(texts.exchangeError + result.transportError->localizedDescription,
              UIColor::systemRedColor());
  } else if (result.status == 200 && result.refreshToken) {
    elements.refreshToken->text = *result.refreshToken;
    setStatus(texts.exchanged, UIColor::systemGreenColor());
    elements.tokenLabel->text = texts.tokenAfterExchange;
    elements.tokenLabel->textColor = UIColor::systemGreenColor();
    elements.authCode->text.clear();
    layoutColumn();
    if (texts.savesAfterExchange) {
      saveConfiguration();
    }
  } else if (result.status == 200) {
    setStatus(texts.noRefreshToken, UIColor::systemRedColor());
  } else {
    setStatus(texts.exchangeFailed(result), UIColor::systemRedColor());
  }
}

void CloudConfigViewController::refreshGoogleAccessToken() {
  fetchAccessToken(CloudService::googleDrive);
}

void CloudConfigViewController::refreshAccessToken() {
  fetchAccessToken(CloudService::dropbox);
}

void CloudConfigViewController::fetchAccessToken(CloudService service) {
  const ServiceElements elements = elementsOf(service);
  addButtonPressEffect(*elements.tokenButton);
  const ServiceCredentials credentials = elements.credentials();
  if (!complete(credentials)) {
    setStatus(kNeedAllFields, UIColor::systemOrangeColor());
    return;
  }
  setStatus(kFetchingToken, UIColor::systemBlueColor());
  flows().startTokenFetch(
      service, credentials, [this, service](const std::optional<std::string>& token) {
        const ServiceTexts& texts = textsOf(service);
        uikit::UILabel& label = *elementsOf(service).tokenLabel;
        const UIColor color = token ? UIColor::systemGreenColor() : UIColor::systemRedColor();
        label.text = token ? texts.tokenFetched : kTokenFailed;
        label.textColor = color;
        setStatus(token ? texts.tokenFetchedStatus : texts.tokenFailedStatus, color);
      });
}

void CloudConfigViewController::generateOAuthURL() {
  addButtonPressEffect(*dropboxAuthButton_);
  const std::string appKey = dropboxAppKeyField_->text;
  if (appKey.empty()) {
    showAlert(kErrorTitle, kNeedAppKey);
    return;
  }
  const std::string address = flows().beginAuthorization(CloudService::dropbox, appKey);
  const auto url = platform::Url::fromString(address);
  if (!url) {
    platform::syslog::write("[CloudConfig] ❌ No Dropbox authorisation page address");
    return;
  }
  uikit::UIPasteboard::generalPasteboard().setString(address);
  auto alert = uikit::UIAlertController::alertControllerWithTitle(
      kUrlCopiedTitle, kUrlCopiedMessage, uikit::UIAlertControllerStyle::alert);
  alert->addAction(uikit::UIAlertAction::actionWithTitle(
      kOK, uikit::UIAlertActionStyle::defaultStyle, [url = *url](uikit::UIAlertAction&) {
        uikit::UIApplication::sharedApplication().openURL(url, {}, nullptr);
      }));
  alert->addAction(
      uikit::UIAlertAction::actionWithTitle(kCancel, uikit::UIAlertActionStyle::cancel, {}));
  presenter().presentViewController(alert, true, nullptr);
}

void CloudConfigViewController::testConnection() {
  addButtonPressEffect(*testConnectionButton_);
  if (googleSelected()) {
    testGoogleDriveConnection();
  } else {
    testDropboxConnection();
  }
}

void CloudConfigViewController::testGoogleDriveConnection() {
  runConnectionTest(CloudService::googleDrive);
}

void CloudConfigViewController::testDropboxConnection() {
  runConnectionTest(CloudService::dropbox);
}

void CloudConfigViewController::runConnectionTest(CloudService service) {
  const ServiceTexts& texts = textsOf(service);
  const ServiceCredentials credentials = elementsOf(service).credentials();
  if (!complete(credentials)) {
    setStatus(texts.needLogin, UIColor::systemOrangeColor());
    return;
  }
  setStatus(texts.testing, UIColor::systemBlueColor());
  flows().startConnectionTest(service, credentials,
                              [this, service](const ConnectionTestResult& result) {
                                uikit::UILabel& tokenLabel = *elementsOf(service).tokenLabel;
                                if (!result.gotAccessToken) {
                                  setStatus(kTestNoToken, UIColor::systemRedColor());
                                  return;
                                }
                                if (result.account.connected()) {
                                  tokenLabel.text = kTokenValid;
                                  tokenLabel.textColor = UIColor::systemGreenColor();
                                  setStatus(kTestConnected + result.account.displayName + "\n(" +
                                                result.account.emailAddress + ")",
                                            UIColor::systemGreenColor());
                                } else {
                                  tokenLabel.text = kTokenInvalid;
                                  tokenLabel.textColor = UIColor::systemRedColor();
                                  setStatus(kTestFailed, UIColor::systemRedColor());
                                }
                              });
}

void CloudConfigViewController::autoCheckGoogleTokenStatus() {
  if (!googleSelected()) {
    return;
  }
  autoCheck(CloudService::googleDrive);
}

void CloudConfigViewController::autoCheckTokenStatus() {
  if (storageTypeSegment_ == nullptr || storageTypeSegment_->selectedSegmentIndex() != 1) {
    return;
  }
  autoCheck(CloudService::dropbox);
}

void CloudConfigViewController::autoCheck(CloudService service) {
  const ServiceElements elements = elementsOf(service);
  uikit::UILabel& label = *elements.tokenLabel;
  const ServiceCredentials credentials = elements.credentials();
  if (!complete(credentials)) {
    label.text = kTokenNotConfigured;
    label.textColor = UIColor::systemOrangeColor();
    layoutColumn();
    return;
  }
  bool& checking = *elements.checking;
  if (checking) {
    return;
  }
  checking = true;
  label.text = kTokenChecking;
  label.textColor = UIColor::systemBlueColor();
  layoutColumn();
  flows().startTokenFetch(service, credentials,
                          [this, service](const std::optional<std::string>& token) {
                            const ServiceElements shown = elementsOf(service);
                            *shown.checking = false;
                            shown.tokenLabel->text = token ? kTokenAutoValid : kTokenFailed;
                            shown.tokenLabel->textColor =
                                token ? UIColor::systemGreenColor() : UIColor::systemRedColor();
                            layoutColumn();
                          });
}

}  // namespace tarsek::ui
