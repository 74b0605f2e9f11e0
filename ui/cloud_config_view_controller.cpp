#include "ui/cloud_config_view_controller.h"

#include <algorithm>
#include <cstdlib>

#include "cloud/cloud_credentials.h"
#include "cloud/oauth_flows.h"
#include "platform/settings.h"
#include "platform/system_log.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/gesture_recognizer.h"
#include "platform/uikit/keyboard.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/pasteboard.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"
#include "tarsek/settings_keys.h"
#include "ui/cloud_config_services.h"

namespace tarsek::ui {

namespace uikit = platform::uikit;
using uikit::UIColor;
using uikit::UIFont;

using namespace cloud_config;

namespace {

// ---- The screen's texts --------------------------------------------------------------------

constexpr const char* kTitle = "Cấu hình Cloud";
constexpr const char* kCloseTitle = "Đóng";
constexpr const char* kSaveTitle = "Lưu";

constexpr const char* kSegmentGoogle = "Google Drive";
constexpr const char* kSegmentDropbox = "Dropbox";

constexpr const char* kGoogleClientIDPlaceholder = "Client ID";
constexpr const char* kGoogleClientSecretPlaceholder = "Client Secret";
constexpr const char* kGoogleAuthButton = "1. Đăng nhập với Google để lấy mã";
constexpr const char* kGoogleAuthCodePlaceholder = "Authorization Code (nhập mã từ Google)";
constexpr const char* kGoogleExchangeButton = "2. Tạo Refresh Token từ mã";
constexpr const char* kGoogleRefreshTokenPlaceholder = "Refresh Token (tự động tạo)";
constexpr const char* kGoogleFolderPlaceholder = "Folder Name (e.g., TarsekBackups)";
constexpr const char* kGoogleGetAccessTokenButton = "3. Kiểm tra kết nối";
constexpr const char* kDropboxAppKeyPlaceholder = "App Key (từ Dropbox Console)";
constexpr const char* kDropboxAppSecretPlaceholder = "App Secret";
constexpr const char* kDropboxAuthCodePlaceholder = "Authorization Code (từ OAuth URL)";
constexpr const char* kDropboxRefreshTokenPlaceholder = "Refresh Token (auto-generated)";
constexpr const char* kDropboxPathPlaceholder = "Folder Path (e.g., TarsekBackups)";
constexpr const char* kDropboxAuthButton = "1. Generate OAuth URL";
constexpr const char* kDropboxGetRefreshTokenButton = "2. Get Refresh Token";
constexpr const char* kDropboxGetAccessTokenButton = "3. Get Access Token";
constexpr const char* kMaxBackupsTitle = "Số lượng bản sao lưu:";
// The hint tells the user that 0 means no limit, which matches how loadConfiguration shows a
// stored 0 instead of replacing it with the default.
constexpr const char* kMaxBackupsPlaceholder = "Số (0 = không giới hạn)";
// Shown when no limit has been stored yet. It is text rather than a number because it goes
// straight into the field, and saveConfiguration parses it back.
constexpr const char* kMaxBackupsDefault = "5";
constexpr const char* kTestConnectionButton = "Kiểm tra kết nối";
constexpr const char* kOpenConsoleButton = "Xem hướng dẫn chi tiết";
// Stands in for the folder of either service, but only when no folder is stored; see
// loadConfiguration.
constexpr const char* kDefaultFolder = "TarsekBackups";

constexpr const char* kTokenNotGenerated = "Access Token: Not generated";

constexpr const char* kCopy = "Sao chép";

constexpr const char* kSaveBadRefreshToken =
    "⚠️ Refresh Token không hợp lệ! Refresh Token của Google phải bắt đầu bằng "
    "\"1//\"";
constexpr const char* kSaved = "✅ Đã lưu cấu hình!";
constexpr const char* kSavedAlertTitle = "✅ Thành công";
constexpr const char* kSavedAlertMessage =
    "Cấu hình đã được lưu thành công!\n\nBây giờ bạn có thể đóng màn hình này.";
constexpr const char* kSaveFailed = "❌ Không lưu được cấu hình!";
constexpr const char* kSaveFailedAlertTitle = "❌ Lỗi";
constexpr const char* kSaveFailedAlertMessage =
    "Không lưu được cấu hình vào bộ nhớ của thiết bị.\n\nVui lòng thử lại.";

// ---- Geometry ----------------------------------------------------------------------------------

constexpr double kMargin = 20;
constexpr double kRowHeight = 44;
constexpr double kSegmentHeight = 32;
// Gaps are the space above an element, not below it. kGap separates the controls inside a group
// and kGroupGap sets a new group apart.
constexpr double kGap = 12;
constexpr double kGroupGap = 20;
constexpr double kBottomPadding = 40;
// How far above the keyboard the focused field stays.
constexpr double kKeyboardClearance = 12;
constexpr double kStatusSeconds = 3;
constexpr double kPressSeconds = 0.1;

UIColor fieldBackground() {
  return UIColor::colorWithWhite(0.15, 1);
}
// The separator colour of the dark appearance.
UIColor separatorColor() {
  return UIColor::colorWithRed(84.0 / 255, 84.0 / 255, 88.0 / 255, 0.6);
}
// The secondary label colour of the dark appearance.
UIColor secondaryLabelColor() {
  return UIColor::colorWithRed(235.0 / 255, 235.0 / 255, 245.0 / 255, 0.6);
}

// The integer at the start of `text`: blanks, then a sign, then digits; 0 when there are no
// digits, the nearest representable value when it is too large.
int64_t leadingInteger(const std::string& text) {
  // strtoll stops at the first character that is not a digit, so "12 copies" gives 12, "-3" gives
  // -3 and an empty field gives 0. No error is reported to the caller, which therefore cannot tell
  // a typed 0 from unreadable text.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int64_t>(value);
}

}  // namespace

// The scroll view the column lies in: it lays the column out again when its width changes.
class CloudConfigViewController::ColumnView : public uikit::UIScrollView {
 public:
  using uikit::UIScrollView::UIScrollView;
  // Set by setupUI to a call of layoutColumn through a weak reference, because the view may still
  // be resized by its parent when the controller is already gone. An empty function is allowed and
  // means no layout pass.
  std::function<void()> onResize;

 protected:
  void layoutSubviewsForSizeChange(uikit::CGSize oldSize) override {
    uikit::UIScrollView::layoutSubviewsForSizeChange(oldSize);
    // Only the width matters to the column, since it decides how the labels wrap. The keyboard
    // handlers change just the height of this view, and skipping those changes spares a full
    // layout pass each time the keyboard moves.
    if (onResize && oldSize.width != bounds().size.width) {
      onResize();
    }
  }
};

// Null until setupUI has run. The pointer is borrowed: the controller keeps the ownership.
uikit::UIScrollView* CloudConfigViewController::scrollView() const {
  return scrollView_.get();
}

CloudConfigViewController::CloudConfigViewController()
    : CloudConfigViewController(*BackupManager::sharedManager()) {}

// The manager is kept as a plain pointer and must outlive the screen. The queue is not used here;
// it is handed to the OAuthFlows object when flows() first creates it.
CloudConfigViewController::CloudConfigViewController(BackupManager& manager,
                                                     platform::dispatch::Queue* completionQueue)
    : manager_(&manager), completionQueue_(completionQueue) {}

// The flows are closed first because their completions capture a bare this and would otherwise
// reach a destroyed object. The keyboard observers hold weak references, so removing them is about
// not leaving dead entries in the notification center.
CloudConfigViewController::~CloudConfigViewController() {
  if (flows_) {
    flows_->close();
  }
  for (auto token : observers_) {
    uikit::toolkitNotificationCenter().removeObserver(token);
  }
}

// Wraps the screen in a navigation controller, which supplies the bar for the close and save
// buttons, and presents that container. A null manager selects the shared one. The result is a
// second owner beside the container, so a caller that keeps it also keeps the screen alive after
// dismissal.
std::shared_ptr<CloudConfigViewController> CloudConfigViewController::presentFrom(
    uikit::UIViewController& presenter, BackupManager* manager) {
  // The controller has to be owned by a shared_ptr. The button, timer and notification callbacks
  // all start from weak_from_this(), which is empty for an object created in any other way, and
  // they would then silently do nothing.
  auto screen = manager != nullptr ? std::make_shared<CloudConfigViewController>(*manager)
                                   : std::make_shared<CloudConfigViewController>();
  auto navigation = std::make_shared<uikit::UINavigationController>(screen);
  navigation->modalPresentationStyle = uikit::UIModalPresentationStyle::fullScreen;
  navigation->overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
  presenter.presentViewController(navigation, true, nullptr);
  return screen;
}

// Creates the flows on first use, so a screen opened without complete credentials and closed again
// never makes them. Closing does not reset flows_, so a later call returns the same closed object
// rather than a fresh one.
OAuthFlows& CloudConfigViewController::flows() {
  if (!flows_) {
    flows_ = std::make_unique<OAuthFlows>(manager_->cloudContext(), completionQueue_);
  }
  return *flows_;
}

// ---- Building the screen
// -------------------------------------------------------------------------

void CloudConfigViewController::viewDidLoad() {
  setTitle(kTitle);
  overrideUserInterfaceStyle = uikit::UIUserInterfaceStyle::dark;
  view()->setBackgroundColor(UIColor::blackColor());
  // The controller can also be shown without a navigation container, in which case there is no bar
  // to style.
  if (auto* navigation = navigationController(); navigation != nullptr) {
    auto* bar = navigation->navigationBar();
    bar->barTintColor = UIColor::blackColor();
    bar->tintColor = UIColor::whiteColor();
    bar->titleLabel()->textColor = UIColor::whiteColor();
    bar->titleLabel()->font = UIFont::boldSystemFontOfSize(17);
  }
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  // Turns a member function into a bar button handler. The handler locks the weak reference for
  // the length of the call, so the controller cannot be destroyed halfway through closeView or
  // saveConfiguration, and a press that arrives after its end is ignored.
  auto onSelf = [weakSelf](void (CloudConfigViewController::*operation)()) {
    return [weakSelf, operation](uikit::UIBarButtonItem&) {
      if (auto self = weakSelf.lock()) {
        (static_cast<CloudConfigViewController&>(*self).*operation)();
      }
    };
  };
  navigationItem().leftBarButtonItem =
      std::make_shared<uikit::UIBarButtonItem>(kCloseTitle, uikit::UIBarButtonItemStyle::plain,
                                               onSelf(&CloudConfigViewController::closeView));
  navigationItem().leftBarButtonItem->accessibilityIdentifier = "closeButton";
  auto save = std::make_shared<uikit::UIBarButtonItem>(
      kSaveTitle, uikit::UIBarButtonItemStyle::done,
      onSelf(&CloudConfigViewController::saveConfiguration));
  save->accessibilityIdentifier = "saveButton";
  navigationItem().setRightBarButtonItem(save);
  if (auto* navigation = navigationController(); navigation != nullptr) {
    // The colours, the title font and the buttons were set after the bar existed, so it is asked
    // to take them over once they are all in place.
    navigation->navigationBar()->refresh();
  }

  // The order is fixed: setupUI creates the controls that loadConfiguration writes into, and
  // loadConfiguration must have filled them before a token check can read the credentials.
  setupUI();
  loadConfiguration();
  // loadConfiguration has normally started this check already through storageTypeChanged. With
  // complete credentials the in-progress flag is set by then and this call returns without a
  // second request; with incomplete ones it just sets the same warning label again.
  if (googleSelected()) {
    autoCheckGoogleTokenStatus();
  } else if (!isCheckingToken_) {
    autoCheckTokenStatus();
  }

  // A tap anywhere ends the editing; the tap still reaches the view under it.
  auto tap =
      std::make_shared<uikit::UITapGestureRecognizer>([weakSelf](uikit::UIGestureRecognizer&) {
        if (auto self = weakSelf.lock()) {
          static_cast<CloudConfigViewController&>(*self).dismissKeyboard();
        }
      });
  tap->cancelsTouchesInView = false;
  view()->addGestureRecognizer(tap);

  auto& center = uikit::toolkitNotificationCenter();
  // The returned tokens are kept because the destructor needs them to unregister.
  observers_.push_back(center.addObserver(
      uikit::UIKeyboardWillShowNotification, [weakSelf](const platform::Notification& note) {
        if (auto self = weakSelf.lock()) {
          static_cast<CloudConfigViewController&>(*self).keyboardWillShow(note);
        }
      }));
  observers_.push_back(center.addObserver(
      uikit::UIKeyboardWillHideNotification, [weakSelf](const platform::Notification&) {
        if (auto self = weakSelf.lock()) {
          static_cast<CloudConfigViewController&>(*self).keyboardWillHide();
        }
      }));
}

// Ends the editing first so that the keyboard leaves with the screen, then closes the flows so
// that an answer arriving during the dismiss animation changes and saves nothing. Edits that were
// not saved are dropped without a question.
void CloudConfigViewController::closeView() {
  view()->endEditing(true);
  if (flows_) {
    flows_->close();
  }
  presenter().dismissViewControllerAnimated(true, nullptr);
}

void CloudConfigViewController::viewDidDisappear(bool animated) {
  (void)animated;
  // Gone for good (dismissed, not covered): what is still on its way must not land here.
  const UIViewController* container = navigationController() != nullptr
                                          ? static_cast<UIViewController*>(navigationController())
                                          : this;
  // The question is put to the navigation controller when there is one, because that is the object
  // presentFrom presents. While an alert covers the screen the container still has its presenter
  // and running requests go on.
  if (flows_ && container->presentingViewController() == nullptr) {
    flows_->close();
  }
}

CloudConfigViewController::FieldPtr CloudConfigViewController::createTextField(
    const std::string& placeholder, const std::string& identifier) {
  auto field = std::make_shared<uikit::UITextField>();
  field->placeholder = placeholder;
  field->borderStyle = uikit::UITextBorderStyle::roundedRect;
  field->setBackgroundColor(fieldBackground());
  field->textColor = UIColor::whiteColor();
  // A light placeholder, readable on the dark grey field, and the dark keyboard.
  field->placeholderColor = UIColor::lightGrayColor();
  field->keyboardAppearance = uikit::UIKeyboardAppearance::dark;
  field->font = UIFont::systemFontOfSize(16);
  field->returnKeyType = uikit::UIReturnKeyType::done;
  field->delegate = this;
  field->layer().cornerRadius = 8;
  field->accessibilityIdentifier = identifier;
  field->autoresizingMask = uikit::UIViewAutoresizingFlexibleWidth;
  return field;
}

// Builds a button that runs the given member function on touch up. A null flow gives a button
// without an action; the guide button is made that way because its target depends on the selected
// service and is attached in storageTypeChanged.
CloudConfigViewController::ButtonPtr CloudConfigViewController::createButton(
    const std::string& title, const UIColor& color, const std::string& identifier,
    void (CloudConfigViewController::*flow)()) {
  auto button = uikit::UIButton::buttonWithType(uikit::UIButtonType::custom);
  button->setTitle(title, uikit::UIControlStateNormal);
  button->setTitleColor(UIColor::whiteColor(), uikit::UIControlStateNormal);
  button->titleLabel()->font = UIFont::boldSystemFontOfSize(16);
  button->setBackgroundColor(color);
  button->layer().cornerRadius = 8;
  button->accessibilityIdentifier = identifier;
  button->autoresizingMask = uikit::UIViewAutoresizingFlexibleWidth;
  if (flow != nullptr) {
    // The button is kept by the controller, so a strong reference inside its own target would form
    // a cycle and neither would ever be freed.
    std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
    button->addTarget(
        [weakSelf, flow](uikit::UIControl&) {
          if (auto self = weakSelf.lock()) {
            (static_cast<CloudConfigViewController&>(*self).*flow)();
          }
        },
        uikit::UIControlEventTouchUpInside);
  }
  return button;
}

CloudConfigViewController::LabelPtr CloudConfigViewController::createLabel(
    const std::string& text, const UIFont& font, const UIColor& color,
    const std::string& identifier) {
  auto label = std::make_shared<uikit::UILabel>();
  label->text = text;
  label->font = font;
  label->textColor = color;
  // Zero lifts the line limit. The guides contain several lines and the status texts may wrap, and
  // layoutColumn asks the label for the height it then needs.
  label->numberOfLines = 0;
  label->accessibilityIdentifier = identifier;
  label->autoresizingMask = uikit::UIViewAutoresizingFlexibleWidth;
  return label;
}

void CloudConfigViewController::setupUI() {
  auto root = view();
  scrollView_ = std::make_shared<ColumnView>(root->bounds());
  scrollView_->autoresizingMask =
      uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight;
  scrollView_->keyboardDismissMode = uikit::UIScrollViewKeyboardDismissMode::onDrag;
  scrollView_->accessibilityIdentifier = "scrollView";
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  scrollView_->onResize = [weakSelf] {
    if (auto self = weakSelf.lock()) {
      static_cast<CloudConfigViewController&>(*self).layoutColumn();
    }
  };
  root->addSubview(scrollView_);

  storageTypeSegment_ = std::make_shared<uikit::UISegmentedControl>(
      std::vector<std::string>{kSegmentGoogle, kSegmentDropbox});
  storageTypeSegment_->setSelectedSegmentIndex(0);
  storageTypeSegment_->selectedSegmentTintColor = UIColor::systemBlueColor();
  storageTypeSegment_->setTitleTextColor(UIColor::whiteColor(), uikit::UIControlStateSelected);
  storageTypeSegment_->accessibilityIdentifier = "storageTypeSegment";
  storageTypeSegment_->autoresizingMask = uikit::UIViewAutoresizingFlexibleWidth;
  storageTypeSegment_->addTarget(
      [weakSelf](uikit::UIControl&) {
        if (auto self = weakSelf.lock()) {
          static_cast<CloudConfigViewController&>(*self).storageTypeChanged();
        }
      },
      uikit::UIControlEventValueChanged);

  createGoogleDriveElements();
  createDropboxElements();
  createCommonElements();

  column_ = {
      {storageTypeSegment_, kGroupGap},
      {googleDriveClientIDField_, kGroupGap},
      {googleDriveClientSecretField_, kGap},
      {googleDriveAuthButton_, kGap},
      {googleDriveAuthCodeField_, kGap},
      {googleDriveExchangeButton_, kGap},
      {googleDriveRefreshTokenField_, kGap},
      {googleDriveFolderField_, kGap},
      {googleDriveAccessTokenLabel_, kGap},
      {googleDriveGetAccessTokenButton_, kGap},
      {dropboxAppKeyField_, kGroupGap},
      {dropboxAppSecretField_, kGap},
      {dropboxAuthCodeField_, kGap},
      {dropboxRefreshTokenField_, kGap},
      {dropboxPathField_, kGap},
      {dropboxAccessTokenLabel_, kGap},
      {dropboxAuthButton_, kGap},
      {getRefreshTokenButton_, kGap},
      {refreshTokenButton_, kGap},
      {maxBackupsTitle_, kGroupGap},
      {maxBackupsField_, 6},
      {testConnectionButton_, kGroupGap},
      {statusLabel_, kGap},
      {separator_, kGroupGap},
      {guideTitle_, kGroupGap},
      {guideContent_, 8},
      {guideTitle2_, kGroupGap},
      {guideContent2_, 8},
      {openConsoleButton_, kGroupGap},
  };
  for (const auto& [element, gap] : column_) {
    scrollView_->addSubview(element);
  }
  storageTypeChanged();
}

void CloudConfigViewController::createGoogleDriveElements() {
  using Self = CloudConfigViewController;
  const UIColor blue = UIColor::systemBlueColor();
  const UIColor orange = UIColor::systemOrangeColor();
  const UIColor green = UIColor::systemGreenColor();
  const UIFont tokenFont = UIFont::systemFontOfSize(12);
  googleDriveClientIDField_ =
      createTextField(kGoogleClientIDPlaceholder, "googleDriveClientIDField");
  googleDriveClientSecretField_ =
      createTextField(kGoogleClientSecretPlaceholder, "googleDriveClientSecretField");
  googleDriveClientSecretField_->secureTextEntry = true;
  googleDriveAuthButton_ =
      createButton(kGoogleAuthButton, blue, "googleDriveAuthButton", &Self::openGoogleOAuth);
  googleDriveAuthCodeField_ =
      createTextField(kGoogleAuthCodePlaceholder, "googleDriveAuthCodeField");
  googleDriveExchangeButton_ = createButton(
      kGoogleExchangeButton, orange, "googleDriveExchangeButton", &Self::exchangeGoogleAuthCode);
  googleDriveRefreshTokenField_ =
      createTextField(kGoogleRefreshTokenPlaceholder, "googleDriveRefreshTokenField");
  googleDriveRefreshTokenField_->secureTextEntry = true;
  googleDriveFolderField_ = createTextField(kGoogleFolderPlaceholder, "googleDriveFolderField");
  googleDriveAccessTokenLabel_ = createLabel(kTokenNotGenerated, tokenFont, secondaryLabelColor(),
                                             "googleDriveAccessTokenLabel");
  googleDriveGetAccessTokenButton_ =
      createButton(kGoogleGetAccessTokenButton, green, "googleDriveGetAccessTokenButton",
                   &Self::refreshGoogleAccessToken);
}

void CloudConfigViewController::createDropboxElements() {
  using Self = CloudConfigViewController;
  const UIColor blue = UIColor::systemBlueColor();
  const UIColor orange = UIColor::systemOrangeColor();
  const UIColor green = UIColor::systemGreenColor();
  const UIFont tokenFont = UIFont::systemFontOfSize(12);
  dropboxAppKeyField_ = createTextField(kDropboxAppKeyPlaceholder, "dropboxAppKeyField");
  dropboxAppSecretField_ = createTextField(kDropboxAppSecretPlaceholder, "dropboxAppSecretField");
  dropboxAppSecretField_->secureTextEntry = true;
  dropboxAuthCodeField_ = createTextField(kDropboxAuthCodePlaceholder, "dropboxAuthCodeField");
  dropboxRefreshTokenField_ =
      createTextField(kDropboxRefreshTokenPlaceholder, "dropboxRefreshTokenField");
  dropboxRefreshTokenField_->secureTextEntry = true;
  dropboxRefreshTokenField_->setEnabled(false);
  dropboxRefreshTokenField_->setBackgroundColor(UIColor::lightGrayColor());
  dropboxPathField_ = createTextField(kDropboxPathPlaceholder, "dropboxPathField");
  dropboxAccessTokenLabel_ =
      createLabel(kTokenNotGenerated, tokenFont, secondaryLabelColor(), "dropboxAccessTokenLabel");
  dropboxAuthButton_ =
      createButton(kDropboxAuthButton, blue, "dropboxAuthButton", &Self::generateOAuthURL);
  getRefreshTokenButton_ = createButton(kDropboxGetRefreshTokenButton, green,
                                        "getRefreshTokenButton", &Self::getRefreshTokenFromCode);
  refreshTokenButton_ = createButton(kDropboxGetAccessTokenButton, orange, "refreshTokenButton",
                                     &Self::refreshAccessToken);
}

void CloudConfigViewController::createCommonElements() {
  using Self = CloudConfigViewController;
  const UIColor blue = UIColor::systemBlueColor();
  maxBackupsTitle_ = createLabel(kMaxBackupsTitle, UIFont::systemFontOfSize(14),
                                 UIColor::whiteColor(), "maxBackupsTitle");
  maxBackupsField_ = createTextField(kMaxBackupsPlaceholder, "maxBackupsField");
  maxBackupsField_->text = kMaxBackupsDefault;
  maxBackupsField_->keyboardType = uikit::UIKeyboardType::numberPad;
  testConnectionButton_ =
      createButton(kTestConnectionButton, blue, "testConnectionButton", &Self::testConnection);
  statusLabel_ =
      createLabel("", UIFont::systemFontOfSize(13), UIColor::whiteColor(), "statusLabel");
  statusLabel_->textAlignment = uikit::NSTextAlignment::center;
  separator_ = std::make_shared<uikit::UIView>();
  separator_->setBackgroundColor(separatorColor());
  separator_->accessibilityIdentifier = "separator";
  separator_->autoresizingMask = uikit::UIViewAutoresizingFlexibleWidth;
  guideTitle_ =
      createLabel("", UIFont::boldSystemFontOfSize(16), UIColor::whiteColor(), "guideTitle");
  guideContent_ =
      createLabel("", UIFont::systemFontOfSize(13), UIColor::lightGrayColor(), "guideContent");
  guideTitle2_ =
      createLabel("", UIFont::boldSystemFontOfSize(16), UIColor::whiteColor(), "guideTitle2");
  guideContent2_ =
      createLabel("", UIFont::systemFontOfSize(13), UIColor::lightGrayColor(), "guideContent2");
  openConsoleButton_ =
      createButton(kOpenConsoleButton, UIColor::systemGrayColor(), "openConsoleButton", nullptr);
}

// Stacks the visible elements from top to bottom. With a 390 point wide scroll view the width is
// 390 - 2 * 20 = 350. The segment lies at y = 20 with height 32 and ends at 52; the first field
// follows at 52 + 20 = 72 and ends at 116; the next one starts at 116 + 12 = 128.
void CloudConfigViewController::layoutColumn() {
  // There is nothing to place before setupUI has created the scroll view.
  if (!scrollView_) {
    return;
  }
  // A view narrower than the two margins, such as one that has no size yet, would give a negative
  // width, so it is held at 0.
  const double width = std::max(0.0, scrollView_->bounds().size.width - 2 * kMargin);
  double y = 0;
  for (const auto& [element, gap] : column_) {
    // A hidden element is skipped together with its gap, so the controls of the other service
    // leave no hole in the column.
    if (element->isHidden()) {
      continue;
    }
    double height = kRowHeight;
    if (element == storageTypeSegment_) {
      height = kSegmentHeight;
    } else if (element == separator_) {
      height = 1;
    } else if (auto* label = dynamic_cast<uikit::UILabel*>(element.get()); label != nullptr) {
      // An empty label gets height 0 but still counts its gap. Clearing the status line therefore
      // pulls up what lies below it by the height of the text, not by the 12 points above it.
      height = label->text.empty() ? 0 : label->sizeThatFits({width, 0}).height;
    }
    y += gap;
    element->setFrame(uikit::CGRectMake(kMargin, y, width, height));
    y += height;
  }
  // The padding keeps the last button clear of the lower edge when the column is scrolled to its
  // end.
  scrollView_->setContentSize({scrollView_->bounds().size.width, y + kBottomPadding});
}

uikit::UIViewController& CloudConfigViewController::presenter() {
  // Alerts go over the whole screen, container included.
  if (auto* navigation = navigationController(); navigation != nullptr) {
    return *navigation;
  }
  return *this;
}

// Anything other than index 0 counts as Dropbox. Before the segment exists the answer is Google,
// in line with the index setupUI starts from.
bool CloudConfigViewController::googleSelected() const {
  return storageTypeSegment_ == nullptr || storageTypeSegment_->selectedSegmentIndex() == 0;
}

// ---- Service switch, load and save
// ---------------------------------------------------------------

void CloudConfigViewController::storageTypeChanged() {
  const bool google = googleSelected();
  const CloudService chosen = chosenService();
  for (const CloudService service : kServices) {
    for (uikit::UIView* element : elementsOf(service).shown) {
      element->setHidden(service != chosen);
    }
  }
  const ServiceTexts& texts = textsOf(chosen);
  guideTitle_->text = texts.guideTitle;
  guideContent_->text = texts.guideContent();
  guideTitle2_->text = texts.guideTitle2;
  guideContent2_->text = texts.guideContent2;
  openConsoleButton_->setTitle(kOpenConsoleButton, uikit::UIControlStateNormal);
  openConsoleButton_->removeAllTargets();
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  openConsoleButton_->addTarget(
      [weakSelf, google](uikit::UIControl& sender) {
        if (auto self = weakSelf.lock()) {
          auto& screen = static_cast<CloudConfigViewController&>(*self);
          screen.addButtonPressEffect(static_cast<uikit::UIButton&>(sender));
          google ? screen.openGoogleConsole() : screen.openDropboxConsole();
        }
      },
      uikit::UIControlEventTouchUpInside);
  openConsoleButton_->setHidden(false);
  statusLabel_->text.clear();
  layoutColumn();

  if (google) {
    autoCheckGoogleTokenStatus();
  } else if (!isCheckingToken_) {
    autoCheckTokenStatus();
  }
}

void CloudConfigViewController::loadConfiguration() {
  const auto read = [this](const char* key, const char* absent = "") {
    return manager_->credentialForKey(key).value_or(absent);
  };
  platform::Settings& defaults = manager_->defaults();
  storageTypeSegment_->setSelectedSegmentIndex(
      defaults.integerForKey(keys::kCloudStorageType) == 0 ? 0 : 1);
  for (const CloudService service : kServices) {
    const ServiceTexts& texts = textsOf(service);
    const ServiceElements elements = elementsOf(service);
    elements.clientID->text = read(texts.clientIDKey);
    elements.clientSecret->text = read(texts.clientSecretKey);
    elements.authCode->text = read(texts.authCodeKey);
    elements.refreshToken->text = read(texts.refreshTokenKey);
    elements.folder->text = read(texts.folderKey, kDefaultFolder);
  }
  // A stored 0 (keep every backup) shows as it is: saving it again must not start a pruning.
  maxBackupsField_->text = defaults.objectForKey(keys::kMaxCloudBackups)
                               ? std::to_string(defaults.integerForKey(keys::kMaxCloudBackups))
                               : kMaxBackupsDefault;
  storageTypeChanged();
}

void CloudConfigViewController::saveConfiguration() {
  const CloudService service = chosenService();
  const ServiceTexts& texts = textsOf(service);
  const ServiceElements elements = elementsOf(service);
  const std::string& refresh = elements.refreshToken->text;
  const std::string& clientID = elements.clientID->text;
  const std::string& secret = elements.clientSecret->text;
  if (refresh.empty() || clientID.empty() || secret.empty()) {
    showNotice("", texts.saveMissing);
    return;
  }
  if (texts.refreshTokenPrefix != nullptr && !refresh.starts_with(texts.refreshTokenPrefix)) {
    showTemporaryStatus(kSaveBadRefreshToken, UIColor::systemOrangeColor());
    return;
  }
  std::vector<std::pair<const char*, std::string>> writes = {{texts.clientIDKey, clientID},
                                                             {texts.clientSecretKey, secret}};
  if (texts.savesAuthCode) {
    writes.emplace_back(texts.authCodeKey, elements.authCode->text);
  }
  writes.emplace_back(texts.refreshTokenKey, refresh);
  writes.emplace_back(texts.folderKey, elements.folder->text);
  if (!storeConfiguration(service, writes)) {
    return;
  }
  platform::syslog::writef("[CloudConfig] ✅ Configuration saved (%s)", texts.name);
  showTemporaryStatus(kSaved, UIColor::systemGreenColor());
  showNotice(kSavedAlertTitle, kSavedAlertMessage);
}

bool CloudConfigViewController::storeConfiguration(
    CloudService service, const std::vector<std::pair<const char*, std::string>>& writes) {
  // The credentials first: the service switches over, and the configuration counts as saved,
  // only once all of them are stored, so a failed write never leaves the cloud pointed at a
  // service whose credentials are half there.
  std::vector<std::string> failed;
  for (const auto& [key, value] : writes) {
    if (!manager_->setCredential(value, key)) {
      failed.emplace_back(key);
    }
  }
  platform::Settings& defaults = manager_->defaults();
  bool flushed = false;
  if (failed.empty()) {
    defaults.setInteger(textsOf(service).segment, keys::kCloudStorageType);
    defaults.setBool(true, keys::kCloudBackupConfigured);
    defaults.setInteger(leadingInteger(maxBackupsField_->text), keys::kMaxCloudBackups);
    Error error;
    flushed = defaults.synchronize(&error);
    if (!flushed) {
      platform::syslog::writef("[CloudConfig] ❌ Could not write the settings: %s",
                               error.localizedDescription.c_str());
    }
  }
  if (!failed.empty() || !flushed) {
    std::string names;
    for (const std::string& key : failed) {
      names += (names.empty() ? "" : ", ") + key;
    }
    platform::syslog::writef("[CloudConfig] ❌ Configuration not saved%s%s",
                             names.empty() ? "" : ": could not store ", names.c_str());
    showTemporaryStatus(kSaveFailed, UIColor::systemRedColor());
    showNotice(kSaveFailedAlertTitle, kSaveFailedAlertMessage);
    return false;
  }
  return true;
}

// ---- Status line, alerts, press effect
// -----------------------------------------------------------

void CloudConfigViewController::setStatus(const std::string& text, const UIColor& color) {
  statusLabel_->text = text;
  statusLabel_->textColor = color;
  layoutColumn();
}

void CloudConfigViewController::showTemporaryStatus(const std::string& text, const UIColor& color) {
  setStatus(text, color);
  afterDelay(kStatusSeconds, [text](CloudConfigViewController& self) {
    // Clears the line only if it still shows this text. If another action has written its own
    // message during the 3 seconds, that message stays.
    if (self.statusLabel_->text == text) {
      self.setStatus("", self.statusLabel_->textColor);
    }
  });
}

// Runs the work on the main queue after the delay, with the controller locked for the length of
// the call. When the controller has gone by then the work is dropped, so it should not be relied
// on for cleanup.
void CloudConfigViewController::afterDelay(double seconds,
                                           std::function<void(CloudConfigViewController&)> work) {
  std::weak_ptr<uikit::UIViewController> weakSelf = weak_from_this();
  auto& runtime = uikit::toolkitRuntime();
  (void)runtime.after(platform::seconds(seconds), runtime.mainQueue(),
                      [weakSelf, work = std::move(work)] {
                        if (auto self = weakSelf.lock()) {
                          work(static_cast<CloudConfigViewController&>(*self));
                        }
                      });
}

void CloudConfigViewController::showNotice(const std::string& title, const std::string& message) {
  auto alert = uikit::UIAlertController::alertControllerWithTitle(
      title, message, uikit::UIAlertControllerStyle::alert);
  alert->addAction(
      uikit::UIAlertAction::actionWithTitle(kOK, uikit::UIAlertActionStyle::defaultStyle, {}));
  presenter().presentViewController(alert, true, nullptr);
}

// Adds a copy button beside OK, which puts the message but not the title on the pasteboard. The
// alerts in saveConfiguration are built separately because they offer OK alone.
void CloudConfigViewController::showAlert(const std::string& title, const std::string& message) {
  auto alert = uikit::UIAlertController::alertControllerWithTitle(
      title, message, uikit::UIAlertControllerStyle::alert);
  alert->addAction(
      uikit::UIAlertAction::actionWithTitle(kOK, uikit::UIAlertActionStyle::defaultStyle, {}));
  alert->addAction(uikit::UIAlertAction::actionWithTitle(
      kCopy, uikit::UIAlertActionStyle::defaultStyle, [message](uikit::UIAlertAction&) {
        uikit::UIPasteboard::generalPasteboard().setString(message);
      }));
  presenter().presentViewController(alert, true, nullptr);
}

void CloudConfigViewController::addButtonPressEffect(uikit::UIButton& button) {
  // The completion runs after the first half of the animation, when the button may already be gone
  // together with the screen. It holds a weak reference and skips the way back in that case.
  std::weak_ptr<uikit::UIView> weakButton = button.shared_from_this();
  uikit::UIView::animateWithDuration(
      kPressSeconds,
      [&button] {
        button.setTransform(uikit::CGAffineTransformMakeScale(0.95, 0.95));
        button.setAlpha(0.7);
      },
      [weakButton](bool) {
        auto pressed = weakButton.lock();
        if (!pressed) {
          return;
        }
        uikit::UIView::animateWithDuration(kPressSeconds, [pressed] {
          pressed->setTransform(uikit::CGAffineTransformIdentity);
          pressed->setAlpha(1);
        });
      });
}

// ---- Keyboard
// --------------------------------------------------------------------------------------

void CloudConfigViewController::dismissKeyboard() {
  view()->endEditing(true);
}

// Makes the done key end the editing of this field. Removing the focus is what brings
// keyboardWillHide into play and gives the scroll view its full height again.
bool CloudConfigViewController::textFieldShouldReturn(uikit::UITextField& field) {
  field.resignFirstResponder();
  return true;
}

void CloudConfigViewController::textFieldDidBeginEditing(uikit::UITextField& field) {
  // Covers moving from one field to another while the keyboard is up. With no keyboard known yet
  // there is nothing to avoid, and keyboardWillShow does the scrolling for the first field.
  if (keyboardTop_) {
    scrollFieldAboveKeyboard(field);
  }
}

void CloudConfigViewController::keyboardWillShow(const platform::Notification& notification) {
  (void)notification;
  // Keyboard notifications go to all observers, also when this screen is not in a window. Without
  // a window, screen coordinates could not be converted into the view's own.
  if (!isViewLoaded() || view()->window() == nullptr || !scrollView_) {
    return;
  }
  // The frame the keyboard moves to, as the notification's end frame gives it; read from the
  // keyboard itself so that no type-erased value crosses into this library.
  const uikit::CGRect frame = uikit::Keyboard::shared().frame();
  // Screen points are the window's: the window covers the screen.
  keyboardTop_ = view()->convertPointFromView({0, frame.origin.y}, nullptr).y;
  uikit::CGRect visible = view()->bounds();
  // The scroll view ends where the keyboard begins. In a view 800 high with the keyboard's top at
  // 500 it becomes 500 high; a top at 850 gives the full 800, and one above the view gives 0
  // instead of a negative height.
  visible.size.height = std::clamp(*keyboardTop_ - visible.origin.y, 0.0, visible.size.height);
  scrollView_->setFrame(visible);
  if (uikit::UIWindow* window = view()->window(); window != nullptr) {
    // Only a focused view inside the column is scrolled. The responder may be somewhere else in
    // the window, and its frame would mean nothing to this scroll view.
    if (uikit::UIView* responder = window->firstResponder();
        responder != nullptr && responder->isDescendantOfView(scrollView_.get())) {
      scrollFieldAboveKeyboard(*responder);
    }
  }
}

void CloudConfigViewController::keyboardWillHide() {
  // From here on textFieldDidBeginEditing stops scrolling until a keyboard appears again.
  keyboardTop_.reset();
  if (scrollView_) {
    // The frame has to be restored before the largest offset is read, because that offset depends
    // on the height of the scroll view.
    scrollView_->setFrame(view()->bounds());
    const uikit::CGPoint limit = scrollView_->maximumContentOffset();
    const uikit::CGPoint offset = scrollView_->contentOffset();
    // A taller view can scroll less far. If the offset is 300 and the new limit 180, the column
    // glides to 180 instead of leaving empty space below its end; an offset within the limit is
    // kept.
    scrollView_->setContentOffset({offset.x, std::min(offset.y, limit.y)}, true);
  }
}

void CloudConfigViewController::scrollFieldAboveKeyboard(uikit::UIView& field) {
  // The fields are direct children of the scroll view, so their frames are already in its content
  // coordinates. Adding the clearance to the height asks for 44 + 12 = 56 points to be visible,
  // which leaves the gap between the field and the keyboard.
  uikit::CGRect target = field.frame();
  target.size.height += kKeyboardClearance;
  scrollView_->scrollRectToVisible(target, true);
}

CloudService CloudConfigViewController::chosenService() const {
  return googleSelected() ? CloudService::googleDrive : CloudService::dropbox;
}

CloudConfigViewController::ServiceElements CloudConfigViewController::elementsOf(
    CloudService service) {
  if (service == CloudService::googleDrive) {
    return {googleDriveClientIDField_.get(),
            googleDriveClientSecretField_.get(),
            googleDriveAuthCodeField_.get(),
            googleDriveRefreshTokenField_.get(),
            googleDriveFolderField_.get(),
            googleDriveAccessTokenLabel_.get(),
            googleDriveExchangeButton_.get(),
            googleDriveGetAccessTokenButton_.get(),
            &isCheckingGoogleToken_,
            {googleDriveClientIDField_.get(), googleDriveClientSecretField_.get(),
             googleDriveAuthButton_.get(), googleDriveAuthCodeField_.get(),
             googleDriveExchangeButton_.get(), googleDriveRefreshTokenField_.get(),
             googleDriveFolderField_.get(), googleDriveAccessTokenLabel_.get(),
             googleDriveGetAccessTokenButton_.get()}};
  }
  return {dropboxAppKeyField_.get(),
          dropboxAppSecretField_.get(),
          dropboxAuthCodeField_.get(),
          dropboxRefreshTokenField_.get(),
          dropboxPathField_.get(),
          dropboxAccessTokenLabel_.get(),
          getRefreshTokenButton_.get(),
          refreshTokenButton_.get(),
          &isCheckingToken_,
          {dropboxAppKeyField_.get(), dropboxAppSecretField_.get(), dropboxAuthCodeField_.get(),
           dropboxRefreshTokenField_.get(), dropboxPathField_.get(), dropboxAccessTokenLabel_.get(),
           dropboxAuthButton_.get(), getRefreshTokenButton_.get(), refreshTokenButton_.get()}};
}

}  // namespace tarsek::ui
