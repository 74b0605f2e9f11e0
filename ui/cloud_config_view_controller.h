#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/notifications.h"
#include "platform/uikit/button.h"
#include "platform/uikit/label.h"
#include "platform/uikit/scroll_view.h"
#include "platform/uikit/segmented_control.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/view_controller.h"
#include "tarsek/backup_manager.h"

namespace tarsek {
class OAuthFlows;
enum class CloudService;
struct CodeExchangeResult;
}

namespace tarsek::ui {

// The cloud configuration screen: the choice of Google Drive or Dropbox, the credentials of
// the user's own Google Cloud project or Dropbox app, the authorisation steps that turn them
// into a refresh token, the number of backups the cloud keeps, and the save into the cloud
// settings. It lives in a navigation container (see `presentFrom`) and closes itself with
// its "Đóng" button; nothing is handed back. Every element carries a test identifier equal
// to its property name ("googleDriveClientIDField", "statusLabel", ...). Main thread only.
class CloudConfigViewController : public platform::uikit::UIViewController,
                                  public platform::uikit::UITextFieldDelegate {
 public:
  // Works on `BackupManager::sharedManager()`: inside a host process only.
  CloudConfigViewController();
  // Works on `manager`, which must outlive the screen and the work it starts. The results of
  // the authorisation work come back on `completionQueue` (must outlive that work; null: the
  // manager's main queue), where the screen takes them in on the main thread.
  explicit CloudConfigViewController(BackupManager& manager,
                                     platform::dispatch::Queue* completionQueue = nullptr);
  ~CloudConfigViewController() override;

  std::string className() const override { return "CloudConfigViewController"; }

  // Presents a new screen over `presenter` (which must be on screen), full-screen inside a
  // navigation container in the dark appearance, animated. `manager` null: the shared
  // manager. Returns the screen.
  static std::shared_ptr<CloudConfigViewController> presentFrom(
      platform::uikit::UIViewController& presenter, BackupManager* manager = nullptr);

  // ---- The screen's operations ----------------------------------------------------------------

  // Shows the chosen service's elements and guide, empties the status line and starts the
  // automatic token check of that service.
  void storageTypeChanged();
  // Fills the fields from the stored settings, then `storageTypeChanged`.
  void loadConfiguration();
  // Checks and stores the chosen service's fields with the shared settings, reporting in the
  // status line and an alert (a refused refresh token in the status line only); after a
  // failed write the configuration is not marked as saved.
  void saveConfiguration();
  // An alert with "OK" and "Sao chép" (which puts `message` on the general pasteboard).
  void showAlert(const std::string& title, const std::string& message);
  // Shows `text` in `color` in the status line and empties it 3 seconds later unless another
  // text has replaced it by then.
  void showTemporaryStatus(const std::string& text, const platform::uikit::UIColor& color);
  // Shrinks and dims `button` for 0.1 seconds, then brings it back over another 0.1.
  void addButtonPressEffect(platform::uikit::UIButton& button);
  // Ends the editing of whichever field has the keyboard.
  void dismissKeyboard();
  // Ends the editing, drops what the authorisation work still has to bring back (so nothing
  // is saved after this), and dismisses the screen with its container, animated.
  void closeView();
  // Opens the configured guide page of a service in the system browser.
  void openGoogleConsole();
  void openDropboxConsole();

  // The buttons' flows. Each reads its inputs from the fields when it starts.
  void openGoogleOAuth();
  void exchangeGoogleAuthCode();
  void refreshGoogleAccessToken();
  void generateOAuthURL();
  void getRefreshTokenFromCode();
  void refreshAccessToken();
  void testConnection();
  void testGoogleDriveConnection();
  void testDropboxConnection();
  // The token checks that run when a service's elements are shown; each does nothing while
  // the other service is chosen.
  void autoCheckGoogleTokenStatus();
  void autoCheckTokenStatus();

  // UITextFieldDelegate: the return key ends the editing of the field.
  bool textFieldShouldReturn(platform::uikit::UITextField& field) override;
  void textFieldDidBeginEditing(platform::uikit::UITextField& field) override;

  // ---- The elements (null before the view loads) ----------------------------------------------

  platform::uikit::UIScrollView* scrollView() const;
  platform::uikit::UISegmentedControl* storageTypeSegment() const {
    return storageTypeSegment_.get();
  }
  platform::uikit::UITextField* googleDriveClientIDField() const {
    return googleDriveClientIDField_.get();
  }
  platform::uikit::UITextField* googleDriveClientSecretField() const {
    return googleDriveClientSecretField_.get();
  }
  platform::uikit::UITextField* googleDriveAuthCodeField() const {
    return googleDriveAuthCodeField_.get();
  }
  platform::uikit::UITextField* googleDriveRefreshTokenField() const {
    return googleDriveRefreshTokenField_.get();
  }
  platform::uikit::UITextField* googleDriveFolderField() const {
    return googleDriveFolderField_.get();
  }
  platform::uikit::UILabel* googleDriveAccessTokenLabel() const {
    return googleDriveAccessTokenLabel_.get();
  }
  platform::uikit::UITextField* dropboxAppKeyField() const { return dropboxAppKeyField_.get(); }
  platform::uikit::UITextField* dropboxAppSecretField() const {
    return dropboxAppSecretField_.get();
  }
  platform::uikit::UITextField* dropboxAuthCodeField() const { return dropboxAuthCodeField_.get(); }
  platform::uikit::UITextField* dropboxRefreshTokenField() const {
    return dropboxRefreshTokenField_.get();
  }
  platform::uikit::UITextField* dropboxPathField() const { return dropboxPathField_.get(); }
  platform::uikit::UILabel* dropboxAccessTokenLabel() const {
    return dropboxAccessTokenLabel_.get();
  }
  platform::uikit::UITextField* maxBackupsField() const { return maxBackupsField_.get(); }
  platform::uikit::UILabel* statusLabel() const { return statusLabel_.get(); }
  platform::uikit::UILabel* guideTitle() const { return guideTitle_.get(); }
  platform::uikit::UILabel* guideContent() const { return guideContent_.get(); }
  platform::uikit::UILabel* guideTitle2() const { return guideTitle2_.get(); }
  platform::uikit::UILabel* guideContent2() const { return guideContent2_.get(); }
  platform::uikit::UIButton* openConsoleButton() const { return openConsoleButton_.get(); }

  // The automatic checks running now.
  bool isCheckingGoogleToken() const { return isCheckingGoogleToken_; }
  bool isCheckingToken() const { return isCheckingToken_; }

 protected:
  void viewDidLoad() override;
  void viewDidDisappear(bool animated) override;

 private:
  class ColumnView;
  using FieldPtr = std::shared_ptr<platform::uikit::UITextField>;
  using ButtonPtr = std::shared_ptr<platform::uikit::UIButton>;
  using LabelPtr = std::shared_ptr<platform::uikit::UILabel>;

  // The elements of one service, found from the service itself.
  struct ServiceElements;

  // Builds the elements and lays them out in the column; each service's are made in its own
  // part, the storage choice, the maximum count, the status and the guide around them.
  void setupUI();
  void createGoogleDriveElements();
  void createDropboxElements();
  void createCommonElements();
  FieldPtr createTextField(const std::string& placeholder, const std::string& identifier);
  ButtonPtr createButton(const std::string& title, const platform::uikit::UIColor& color,
                         const std::string& identifier, void (CloudConfigViewController::*flow)());
  LabelPtr createLabel(const std::string& text, const platform::uikit::UIFont& font,
                       const platform::uikit::UIColor& color, const std::string& identifier);
  // Puts the visible elements one below the other and sizes the scroll view's content.
  void layoutColumn();
  bool googleSelected() const;
  CloudService chosenService() const;
  ServiceElements elementsOf(CloudService service);
  // Where alerts are presented from: the container, else this screen.
  platform::uikit::UIViewController& presenter();
  // The steps of a service that differ only in its elements and texts.
  void openGuidePage(CloudService service);
  void exchangeCode(CloudService service);
  void takeExchangeResult(CloudService service, const CodeExchangeResult& result);
  void fetchAccessToken(CloudService service);
  void runConnectionTest(CloudService service);
  void autoCheck(CloudService service);
  // Stores `writes` (credential key and value) and then the service choice, the configured
  // flag and the maximum count; on any failure tells the user and returns false.
  bool storeConfiguration(CloudService service,
                          const std::vector<std::pair<const char*, std::string>>& writes);
  // An alert with `title`, `message` and "OK" only.
  void showNotice(const std::string& title, const std::string& message);
  void setStatus(const std::string& text, const platform::uikit::UIColor& color);
  // Runs `work` on the main queue `seconds` from now while the screen is alive.
  void afterDelay(double seconds, std::function<void(CloudConfigViewController&)> work);
  void keyboardWillShow(const platform::Notification& notification);
  void keyboardWillHide();
  void scrollFieldAboveKeyboard(platform::uikit::UIView& field);
  OAuthFlows& flows();

  BackupManager* manager_;
  platform::dispatch::Queue* completionQueue_;
  std::unique_ptr<OAuthFlows> flows_;
  bool isCheckingGoogleToken_ = false;
  bool isCheckingToken_ = false;

  std::shared_ptr<ColumnView> scrollView_;
  std::shared_ptr<platform::uikit::UISegmentedControl> storageTypeSegment_;
  FieldPtr googleDriveClientIDField_;
  FieldPtr googleDriveClientSecretField_;
  ButtonPtr googleDriveAuthButton_;
  FieldPtr googleDriveAuthCodeField_;
  ButtonPtr googleDriveExchangeButton_;
  FieldPtr googleDriveRefreshTokenField_;
  FieldPtr googleDriveFolderField_;
  LabelPtr googleDriveAccessTokenLabel_;
  ButtonPtr googleDriveGetAccessTokenButton_;
  FieldPtr dropboxAppKeyField_;
  FieldPtr dropboxAppSecretField_;
  FieldPtr dropboxAuthCodeField_;
  FieldPtr dropboxRefreshTokenField_;
  FieldPtr dropboxPathField_;
  LabelPtr dropboxAccessTokenLabel_;
  ButtonPtr dropboxAuthButton_;
  ButtonPtr getRefreshTokenButton_;
  ButtonPtr refreshTokenButton_;
  LabelPtr maxBackupsTitle_;
  FieldPtr maxBackupsField_;
  ButtonPtr testConnectionButton_;
  LabelPtr statusLabel_;
  std::shared_ptr<platform::uikit::UIView> separator_;
  LabelPtr guideTitle_;
  LabelPtr guideContent_;
  LabelPtr guideTitle2_;
  LabelPtr guideContent2_;
  ButtonPtr openConsoleButton_;
  // Top to bottom, with the space above each.
  std::vector<std::pair<std::shared_ptr<platform::uikit::UIView>, double>> column_;

  // The keyboard's top edge in the view's coordinates while it is up.
  std::optional<double> keyboardTop_;
  std::vector<platform::NotificationCenter::Token> observers_;
};

}  // namespace tarsek::ui
