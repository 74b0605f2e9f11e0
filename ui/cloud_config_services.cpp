#include "ui/cloud_config_services.h"

#include "cloud/authorization_pages.h"
#include "tarsek/settings_keys.h"

namespace tarsek::ui::cloud_config {

namespace {

constexpr const char* kGoogleTokenAfterExchange = "Access Token: ✅ Có hiệu lực";
constexpr const char* kGoogleTokenFetched = "Access Token: ✅ Có hiệu lực (hết hạn sau ~1 giờ)";
constexpr const char* kDropboxTokenFetched = "Access Token: ✅ Có hiệu lực (hết hạn sau ~4 giờ)";

constexpr const char* kGoogleGuideTitle = "📚 Setup Google Drive";
constexpr const char* kGoogleGuideBefore =
    "【BƯỚC 1】Tạo OAuth Client ID\n"
    "➜ Mở Google Cloud Console (console.cloud.google.com)\n"
    "➜ Tạo project mới (nếu chưa có)\n"
    "➜ Bật 'Google Drive API'\n"
    "➜ Vào Credentials → Create Credentials → OAuth client ID\n"
    "➜ Chọn loại 'Web application', đặt tên bất kỳ (ví dụ: MyBackupApp)\n"
    "➜ Thêm vào Authorized redirect URIs:\n";
constexpr const char* kGoogleGuideAfter =
    "\n\n"
    "【BƯỚC 2】Nhập Client ID & Secret\n"
    "➜ Copy từ Google Console vào ô trên\n\n"
    "【BƯỚC 3】Đăng nhập & Lấy mã\n"
    "➜ Nhấn 'Đăng nhập với Google'\n"
    "➜ Copy mã hiển thị\n"
    "➜ Dán vào ô và nhấn 'Tạo Refresh Token'\n\n"
    "✅ Xong!";
constexpr const char* kGoogleGuideTitle2 = "📌 Lưu ý";
constexpr const char* kGoogleGuideContent2 =
    "💡 Nếu token hết hạn, chỉ cần lấy lại ở Bước 2 (giữ nguyên Client ID/Secret)";
constexpr const char* kDropboxGuideTitle = "📚 Hướng dẫn lấy Dropbox Tokens";
constexpr const char* kDropboxGuideContent =
    "BƯỚC 1: Mở Dropbox App Console (www.dropbox.com/developers/apps)\n"
    "BƯỚC 2: Chọn app của bạn (hoặc Create app nếu chưa có)\n"
    "BƯỚC 3: Tại tab Settings tiến hành copy App Key & App Secret\n"
    "BƯỚC 4: Nhập App Key & App Secret\n"
    "BƯỚC 5: Click 'Generate OAuth URL' → Copy URL → Mở trình duyệt → Authorize\n"
    "BƯỚC 6: Copy Authorization Code từ trình duyệt → Paste vào → Click 'Get Refresh Token'\n"
    "BƯỚC 7: Click 'Get Access Token' để kiểm tra kết nối";
constexpr const char* kDropboxGuideTitle2 = "🔐 Hướng dẫn cấp quyền Dropbox Apps";
constexpr const char* kDropboxGuideContent2 =
    "BƯỚC 1: Mở Dropbox App Console (www.dropbox.com/developers/apps)\n"
    "BƯỚC 2: Chọn app của bạn (hoặc Create app nếu chưa có)\n"
    "BƯỚC 3: Bấm qua tab Permissions\n"
    "BƯỚC 4: Bật các mục:\n"
    "✅ files.metadata.write\n"
    "✅ files.metadata.read\n"
    "✅ files.content.write\n"
    "✅ files.content.read\n"
    "BƯỚC 5: Bấm Submit ở cuối màn hình";

constexpr const char* kSaveMissingGoogle =
    "❌ Lỗi\n\nBạn đang chọn Google Drive.\nVui lòng nhập đầy đủ thông tin yêu cầu";
constexpr const char* kSaveMissingDropbox =
    "❌ Lỗi\n\nBạn đang chọn Dropbox.\nVui lòng nhập đầy đủ thông tin yêu cầu";
// Google's refresh tokens all begin so; anything else was pasted from the wrong place.
constexpr const char* kGoogleRefreshTokenPrefix = "1//";

constexpr const char* kNeedGoogleExchangeInputs =
    "Vui lòng nhập đủ Client ID, Client Secret và Authorization Code";
constexpr const char* kGoogleExchanging = "🔄 Đang tạo refresh token...";
constexpr const char* kGoogleExchangeError = "❌ Lỗi: ";
constexpr const char* kGoogleExchanged = "✅ Đã tạo refresh token thành công!";
constexpr const char* kGoogleNoRefreshToken = "❌ Không nhận được refresh token";
constexpr const char* kGoogleExchangeHttp = "❌ Lỗi: HTTP ";
constexpr const char* kGoogleTokenFetchedStatus = "✓ Access token được tạo thành công!";
constexpr const char* kGoogleTokenFailedStatus =
    "✗ Không nhận được Access Token. Hãy kiểm tra thông tin đăng nhập của bạn..";
constexpr const char* kDropboxTokenFetchedStatus = "✓ Tạo Access Token thành công!";
constexpr const char* kDropboxTokenFailedStatus =
    "✗ Không nhận được Access Token. Vui lòng kiểm tra thông tin đăng nhập của bạn.";
constexpr const char* kNeedDropboxExchangeInputs =
    "Vui lòng điền App Key, App Secret và Authorization Code";
constexpr const char* kDropboxExchanging = "🔄 Đang nhận refresh token...";
constexpr const char* kDropboxExchangeError = "❌ Error: ";
constexpr const char* kDropboxExchanged = "✅ Tạo refresh token thành công!";
constexpr const char* kDropboxNoRefreshToken = "❌ Lấy refresh token thất bại";
constexpr const char* kDropboxExchangeFailed = "❌ Thất bại: ";
// A pasted answer that this screen's sign-in did not give: refused before any request.
constexpr const char* kGoogleNoAuthorization =
    "Hãy nhấn '1. Đăng nhập với Google để lấy mã' trên màn hình này trước, rồi dán mã mà trang "
    "hiển thị.";
constexpr const char* kGoogleForeignAnswer =
    "Mã này không thuộc lần đăng nhập vừa mở. Hãy nhấn '1. Đăng nhập với Google để lấy mã' và "
    "dán đúng mã mà trang hiển thị.";
constexpr const char* kDropboxNoAuthorization =
    "Hãy nhấn '1. Generate OAuth URL' trên màn hình này trước, rồi dán Authorization Code mà "
    "Dropbox hiển thị.";
constexpr const char* kNeedGoogleLogin =
    "⚠️ Vui lòng điền đầy đủ thông tin đăng nhập Google Drive";
constexpr const char* kNeedDropboxLogin =
    "⚠️ Vui lòng điền đầy đủ thông tin đăng nhập Dropbox";
constexpr const char* kTestingGoogle = "🔄 Đang kiểm tra kết nối Google Drive...";
constexpr const char* kTestingDropbox = "🔄 Đang kiểm tra kết nối Dropbox...";

std::string googleGuideContent() {
  return std::string(kGoogleGuideBefore) + "   " + googleOAuthRedirectURI() + kGoogleGuideAfter;
}

}  // namespace

constexpr ServiceTexts kGoogleDrive{
    .segment = 0,
    .name = "Google Drive",
    .clientIDKey = keys::kGoogleDriveClientID,
    .clientSecretKey = keys::kGoogleDriveClientSecret,
    .authCodeKey = keys::kGoogleDriveAuthCode,
    .refreshTokenKey = keys::kGoogleDriveRefreshToken,
    .folderKey = keys::kGoogleDriveFolder,
    .savesAuthCode = false,
    .refreshTokenPrefix = kGoogleRefreshTokenPrefix,
    .saveMissing = kSaveMissingGoogle,
    .guideTitle = kGoogleGuideTitle,
    .guideContent = googleGuideContent,
    .guideTitle2 = kGoogleGuideTitle2,
    .guideContent2 = kGoogleGuideContent2,
    .guidePage = TARSEK_GOOGLE_SETUP_GUIDE_URL,
    .exchangeInputsMissing = kNeedGoogleExchangeInputs,
    .noAuthorization = kGoogleNoAuthorization,
    .foreignAnswer = kGoogleForeignAnswer,
    .exchanging = kGoogleExchanging,
    .exchangeError = kGoogleExchangeError,
    .exchanged = kGoogleExchanged,
    .tokenAfterExchange = kGoogleTokenAfterExchange,
    .savesAfterExchange = true,
    .noRefreshToken = kGoogleNoRefreshToken,
    .exchangeFailed =
        [](const CodeExchangeResult& result) {
          return kGoogleExchangeHttp + std::to_string(result.status);
        },
    .tokenFetched = kGoogleTokenFetched,
    .tokenFetchedStatus = kGoogleTokenFetchedStatus,
    .tokenFailedStatus = kGoogleTokenFailedStatus,
    .needLogin = kNeedGoogleLogin,
    .testing = kTestingGoogle,
};

constexpr ServiceTexts kDropbox{
    .segment = 1,
    .name = "Dropbox",
    .clientIDKey = keys::kDropboxAppKey,
    .clientSecretKey = keys::kDropboxAppSecret,
    .authCodeKey = keys::kDropboxAuthCode,
    .refreshTokenKey = keys::kDropboxRefreshToken,
    .folderKey = keys::kDropboxPath,
    .savesAuthCode = true,
    .refreshTokenPrefix = nullptr,
    .saveMissing = kSaveMissingDropbox,
    .guideTitle = kDropboxGuideTitle,
    .guideContent = [] { return std::string(kDropboxGuideContent); },
    .guideTitle2 = kDropboxGuideTitle2,
    .guideContent2 = kDropboxGuideContent2,
    .guidePage = TARSEK_DROPBOX_SETUP_GUIDE_URL,
    .exchangeInputsMissing = kNeedDropboxExchangeInputs,
    // Dropbox's page brings no state back, so the one refusal is a missing authorisation.
    .noAuthorization = kDropboxNoAuthorization,
    .foreignAnswer = kDropboxNoAuthorization,
    .exchanging = kDropboxExchanging,
    .exchangeError = kDropboxExchangeError,
    .exchanged = kDropboxExchanged,
    .tokenAfterExchange = kTokenValid,
    // Shown, not stored: the save button stores it with the rest.
    .savesAfterExchange = false,
    .noRefreshToken = kDropboxNoRefreshToken,
    .exchangeFailed =
        [](const CodeExchangeResult& result) { return kDropboxExchangeFailed + result.maskedBody; },
    .tokenFetched = kDropboxTokenFetched,
    .tokenFetchedStatus = kDropboxTokenFetchedStatus,
    .tokenFailedStatus = kDropboxTokenFailedStatus,
    .needLogin = kNeedDropboxLogin,
    .testing = kTestingDropbox,
};

const ServiceTexts& textsOf(CloudService service) {
  return service == CloudService::googleDrive ? kGoogleDrive : kDropbox;
}

}  // namespace tarsek::ui::cloud_config
