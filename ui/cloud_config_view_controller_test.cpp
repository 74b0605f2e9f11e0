#include "ui/cloud_config_view_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "cloud/authorization_pages.h"
#include "cloud/testing/cloud_fixture.h"
#include "cloud/testing/retry_waits.h"
#include "core/testing/manager_fixture.h"
#include "platform/service_endpoints.h"
#include "platform/system_log.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/text.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/application.h"
#include "platform/uikit/keyboard.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/pasteboard.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/system_services.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/toolkit.h"
#include "platform/uikit/window.h"
#include "platform/url_session.h"
#include "tarsek/settings_keys.h"
#include "tests/fakes/fake_cloud_process.h"

namespace tarsek::ui {
namespace {

namespace uikit = platform::uikit;
using uikit::UIColor;
using uikit::testing::byTestId;
using uikit::testing::byText;
using Op = platform::FaultInjectingFileManager::Op;

// Where the screen's authorisation work comes back: the test's main queue, which each delivery
// stops so that the test knows the answer has been taken in.
class DeliveryQueue : public platform::dispatch::Queue {
 public:
  explicit DeliveryQueue(platform::dispatch::MainQueue& main) : Queue("deliveries"), main_(main) {}
  void async(platform::dispatch::Task task) override {
    main_.async([this, task = std::move(task)] {
      task();
      ++delivered_;
      main_.stop();
    });
  }
  int delivered() const { return delivered_; }

 private:
  platform::dispatch::MainQueue& main_;
  int delivered_ = 0;
};

// A host with its manager, the toolkit on the same virtual clock, a window with a plain root
// controller to present from, and the screen.
class CloudConfigTest : public tarsek::testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    uikit::setToolkitRuntime(&runtime, &notifications);
    uikit::UIDevice::currentDevice().setUserInterfaceIdiom(uikit::UIUserInterfaceIdiom::phone);
    uikit::SystemServices::shared().reset();
    uikit::UIApplication::sharedApplication().forgetOpenedURLs();
    window = std::make_shared<uikit::UIWindow>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    tester.pump();
  }
  void TearDown() override {
    // What the screen presents (an alert, say) goes first, then the screen: nothing may
    // still be presented when the window goes.
    if (root->presentedViewController() != nullptr) {
      root->dismissViewControllerAnimated(false, nullptr);
      platform::dispatch::runFor(runtime, clock, platform::seconds(1));
    }
    screen.reset();
    window.reset();
    root.reset();
    platform::dispatch::runUntilIdle(runtime, clock);
    uikit::SystemServices::shared().reset();
    uikit::setToolkitRuntime(nullptr, nullptr);
    ManagerFixture::TearDown();
  }

  // Presents a new screen as the main screen does and waits until it is up.
  void open() {
    auto made = std::make_shared<CloudConfigViewController>(*manager, &deliveries);
    auto navigation = std::make_shared<uikit::UINavigationController>(made);
    navigation->modalPresentationStyle = uikit::UIModalPresentationStyle::fullScreen;
    root->presentViewController(navigation, false, nullptr);
    screen = made;
    tester.settle();
  }

  // Scrolls the element into view, as a person would before touching it.
  bool reveal(const std::string& identifier) {
    auto element = tester.one(byTestId(identifier));
    if (!element) {
      return false;
    }
    screen->scrollView()->scrollRectToVisible(element->frame(), false);
    return true;
  }
  bool tapElement(const std::string& identifier) {
    const bool tapped = tapElementOnly(identifier);
    tester.pump();
    return tapped;
  }
  // The tap alone, the main queue not run after it: what the screen shows at once, before an
  // answer from the loopback service (which may already be waiting) is delivered.
  bool tapElementOnly(const std::string& identifier) {
    return reveal(identifier) && tester.tap(byTestId(identifier));
  }
  void chooseService(long index) {
    reveal("storageTypeSegment");
    auto* segment = screen->storageTypeSegment();
    const uikit::CGRect part = segment->frameOfSegment(static_cast<size_t>(index));
    const uikit::CGPoint centre = segment->convertPointToView(
        {part.origin.x + part.size.width / 2, part.origin.y + part.size.height / 2}, nullptr);
    tester.touches().up(tester.touches().down(centre));
    tester.pump();
  }

  std::optional<std::string> stored(const char* key) { return manager->credentialForKey(key); }
  void fillGoogle(const std::string& refresh = "1//refresh") {
    screen->googleDriveClientIDField()->text = "client-1";
    screen->googleDriveClientSecretField()->text = "secret-1";
    screen->googleDriveRefreshTokenField()->text = refresh;
  }
  std::string status() const { return screen->statusLabel()->text; }

  uikit::testing::UiTester tester{clock, runtime};
  DeliveryQueue deliveries{runtime.mainQueue()};
  std::shared_ptr<uikit::UIViewController> root = std::make_shared<uikit::UIViewController>();
  std::shared_ptr<uikit::UIWindow> window;
  std::shared_ptr<CloudConfigViewController> screen;
};

TEST_F(CloudConfigTest, OpensFullScreenInADarkContainerWithItsTitleAndBarButtons) {
  auto shown = CloudConfigViewController::presentFrom(*root, manager.get());
  tester.settle();
  auto* navigation = shown->navigationController();
  ASSERT_NE(navigation, nullptr);
  EXPECT_EQ(root->presentedViewController().get(), navigation);
  EXPECT_EQ(navigation->effectivePresentationStyle(), uikit::UIModalPresentationStyle::fullScreen);
  EXPECT_EQ(shown->userInterfaceStyle(), uikit::UIUserInterfaceStyle::dark);
  EXPECT_EQ(shown->title(), "Cấu hình Cloud");
  EXPECT_EQ(navigation->navigationBar()->titleLabel()->font,
            uikit::UIFont::boldSystemFontOfSize(17));
  EXPECT_EQ(shown->view()->backgroundColor(), UIColor::blackColor());
  EXPECT_EQ(shown->navigationItem().leftBarButtonItem->title, "Đóng");
  ASSERT_NE(shown->navigationItem().rightBarButtonItem(), nullptr);
  EXPECT_EQ(shown->navigationItem().rightBarButtonItem()->title, "Lưu");
  EXPECT_EQ(shown->navigationItem().rightBarButtonItem()->style, uikit::UIBarButtonItemStyle::done);

  // "Đóng" takes the screen and its container away.
  ASSERT_TRUE(tester.tap(byText("Đóng")));
  tester.settle();
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(CloudConfigTest, EachServiceShowsItsOwnElementsAndGuide) {
  open();
  struct Element {
    const char* id;
    const char* text;  // placeholder or title
    bool google;
    std::optional<UIColor> color;  // buttons
    bool secure = false;
  };
  const UIColor blue = UIColor::systemBlueColor();
  const UIColor orange = UIColor::systemOrangeColor();
  const UIColor green = UIColor::systemGreenColor();
  const std::vector<Element> elements = {
      {"googleDriveClientIDField", "Client ID", true, {}},
      {"googleDriveClientSecretField", "Client Secret", true, {}, true},
      {"googleDriveAuthButton", "1. Đăng nhập với Google để lấy mã", true, blue},
      {"googleDriveAuthCodeField", "Authorization Code (nhập mã từ Google)", true, {}},
      {"googleDriveExchangeButton", "2. Tạo Refresh Token từ mã", true, orange},
      {"googleDriveRefreshTokenField", "Refresh Token (tự động tạo)", true, {}, true},
      {"googleDriveFolderField", "Folder Name (e.g., TarsekBackups)", true, {}},
      {"googleDriveGetAccessTokenButton", "3. Kiểm tra kết nối", true, green},
      {"dropboxAppKeyField", "App Key (từ Dropbox Console)", false, {}},
      {"dropboxAppSecretField", "App Secret", false, {}, true},
      {"dropboxAuthCodeField", "Authorization Code (từ OAuth URL)", false, {}},
      {"dropboxRefreshTokenField", "Refresh Token (auto-generated)", false, {}, true},
      {"dropboxPathField", "Folder Path (e.g., TarsekBackups)", false, {}},
      {"dropboxAuthButton", "1. Generate OAuth URL", false, blue},
      {"getRefreshTokenButton", "2. Get Refresh Token", false, green},
      {"refreshTokenButton", "3. Get Access Token", false, orange},
  };
  for (const bool google : {true, false}) {
    SCOPED_TRACE(google ? "google" : "dropbox");
    chooseService(google ? 0 : 1);
    EXPECT_EQ(screen->storageTypeSegment()->selectedSegmentIndex(), google ? 0 : 1);
    // White text on the blue of the selected segment.
    EXPECT_EQ(screen->storageTypeSegment()->titleTextColorForState(uikit::UIControlStateSelected),
              UIColor::whiteColor());
    for (const Element& e : elements) {
      SCOPED_TRACE(e.id);
      auto view = tester.one(byTestId(e.id));
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(view->isHidden(), e.google != google);
      if (auto* field = dynamic_cast<uikit::UITextField*>(view.get())) {
        EXPECT_EQ(field->placeholder, e.text);
        EXPECT_EQ(field->secureTextEntry, e.secure);
        EXPECT_EQ(field->delegate, screen.get());
        EXPECT_EQ(field->borderStyle, uikit::UITextBorderStyle::roundedRect);
        EXPECT_EQ(field->textColor, UIColor::whiteColor());
        EXPECT_EQ(field->placeholderColor, UIColor::lightGrayColor());
        EXPECT_EQ(field->keyboardAppearance, uikit::UIKeyboardAppearance::dark);
        EXPECT_EQ(field->keyboardType, uikit::UIKeyboardType::defaultType);
      } else {
        auto* button = dynamic_cast<uikit::UIButton*>(view.get());
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->currentTitle(), e.text);
        EXPECT_EQ(button->backgroundColor(), e.color);
        EXPECT_EQ(button->currentTitleColor(), UIColor::whiteColor());
        EXPECT_EQ(button->layer().cornerRadius, 8);
      }
    }
    EXPECT_EQ(screen->guideTitle()->text,
              google ? "📚 Setup Google Drive" : "📚 Hướng dẫn lấy Dropbox Tokens");
    EXPECT_EQ(screen->guideTitle2()->text,
              google ? "📌 Lưu ý" : "🔐 Hướng dẫn cấp quyền Dropbox Apps");
    if (google) {
      // The user registers this very address in their project.
      EXPECT_NE(screen->guideContent()->text.find(googleOAuthRedirectURI()), std::string::npos);
      EXPECT_NE(screen->guideContent()->text.find("【BƯỚC 3】Đăng nhập & Lấy mã"),
                std::string::npos);
    } else {
      EXPECT_NE(screen->guideContent()->text.find("BƯỚC 7: Click 'Get Access Token' để kiểm tra "
                                                  "kết nối"),
                std::string::npos);
      EXPECT_NE(screen->guideContent2()->text.find("✅ files.content.read"), std::string::npos);
    }

    // The column: every shown element below the one before it, none overlapping, all inside
    // the content.
    double bottom = 0;
    for (const auto& view : screen->scrollView()->subviews()) {
      if (view->isHidden() || view->frame().size.height == 0) {
        continue;
      }
      EXPECT_GE(view->frame().origin.y, bottom) << view->accessibilityIdentifier;
      bottom = view->frame().origin.y + view->frame().size.height;
    }
    EXPECT_LE(bottom, screen->scrollView()->contentSize().height);

    // The guide button opens this service's page.
    ASSERT_TRUE(tapElement("openConsoleButton"));
    const auto& opened = uikit::UIApplication::sharedApplication().openedURLs();
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back().absoluteString(),
              google ? TARSEK_GOOGLE_SETUP_GUIDE_URL : TARSEK_DROPBOX_SETUP_GUIDE_URL);
  }
  EXPECT_EQ(uikit::UIApplication::sharedApplication().openedURLs().size(), 2u);

  EXPECT_EQ(screen->openConsoleButton()->currentTitle(), "Xem hướng dẫn chi tiết");
  EXPECT_EQ(screen->openConsoleButton()->backgroundColor(), UIColor::systemGrayColor());
  EXPECT_EQ(screen->maxBackupsField()->placeholder, "Số (0 = không giới hạn)");
  EXPECT_EQ(screen->maxBackupsField()->text, "5");
  EXPECT_EQ(screen->maxBackupsField()->keyboardType, uikit::UIKeyboardType::numberPad);
  EXPECT_EQ(screen->maxBackupsField()->keyboardAppearance, uikit::UIKeyboardAppearance::dark);
  EXPECT_EQ(screen->maxBackupsField()->placeholderColor, UIColor::lightGrayColor());
  EXPECT_EQ(screen->statusLabel()->textAlignment, uikit::NSTextAlignment::center);
  EXPECT_EQ(screen->statusLabel()->font, uikit::UIFont::systemFontOfSize(13));
  EXPECT_EQ(screen->googleDriveAccessTokenLabel()->font, uikit::UIFont::systemFontOfSize(12));
  EXPECT_FALSE(screen->dropboxRefreshTokenField()->isEnabled());
  EXPECT_EQ(screen->scrollView()->keyboardDismissMode,
            uikit::UIScrollViewKeyboardDismissMode::onDrag);
  EXPECT_EQ(tester.one(byText("Số lượng bản sao lưu:")).get(),
            static_cast<uikit::UIView*>(tester.one(byTestId("maxBackupsTitle")).get()));
  EXPECT_EQ(tester.one(byTestId("testConnectionButton"))->accessibilityLabel(), "Kiểm tra kết nối");
}

TEST_F(CloudConfigTest, LoadShowsWhatIsStored) {
  struct Case {
    const char* name;
    std::optional<int64_t> maxBackups;
    const char* shown;
  };
  // A stored 0 (keep everything) must come back as 0, not as the 5 a save would then store.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, "5"},
      {"unlimited", 0, "0"},
      {"seven", 7, "7"},
      {"negative", -1, "-1"},
  };
  ASSERT_TRUE(manager->setCredential("client-1", keys::kGoogleDriveClientID));
  ASSERT_TRUE(manager->setCredential("dbx-secret", keys::kDropboxAppSecret));
  ASSERT_TRUE(manager->setCredential("/Mine", keys::kDropboxPath));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.maxBackups) {
      defaults.setInteger(*c.maxBackups, keys::kMaxCloudBackups);
    } else {
      defaults.removeObjectForKey(keys::kMaxCloudBackups);
    }
    open();
    EXPECT_EQ(screen->maxBackupsField()->text, c.shown);
    EXPECT_EQ(screen->googleDriveClientIDField()->text, "client-1");
    EXPECT_EQ(screen->googleDriveFolderField()->text, "TarsekBackups");
    EXPECT_EQ(screen->dropboxAppSecretField()->text, "dbx-secret");
    EXPECT_EQ(screen->dropboxPathField()->text, "/Mine");
    screen->closeView();
    tester.settle();
  }
  defaults.setInteger(2, keys::kCloudStorageType);
  open();
  EXPECT_EQ(screen->storageTypeSegment()->selectedSegmentIndex(), 1);
  EXPECT_FALSE(screen->dropboxAppKeyField()->isHidden());
}

TEST_F(CloudConfigTest, SaveStoresTheChosenServiceAndLeavesTheOtherAlone) {
  ASSERT_TRUE(manager->setCredential("old-client", keys::kGoogleDriveClientID));
  ASSERT_TRUE(manager->setCredential("1//old", keys::kGoogleDriveRefreshToken));
  open();
  chooseService(1);
  screen->dropboxAppKeyField()->text = "app-key";
  screen->dropboxAppSecretField()->text = "app-secret";
  screen->dropboxAuthCodeField()->text = "the-code";
  screen->dropboxRefreshTokenField()->text = "dbx-refresh";
  screen->dropboxPathField()->text = "";
  screen->maxBackupsField()->text = "abc";
  ASSERT_TRUE(tester.tap(byText("Lưu")));
  tester.pump();

  const auto alert = tester.offeredAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "✅ Thành công");
  EXPECT_EQ(alert->message,
            "Cấu hình đã được lưu thành công!\n\nBây giờ bạn có thể đóng màn hình này.");
  EXPECT_EQ(status(), "✅ Đã lưu cấu hình!");
  EXPECT_EQ(screen->statusLabel()->textColor, UIColor::systemGreenColor());
  EXPECT_EQ(defaults.integerForKey(keys::kCloudStorageType), 1);
  EXPECT_TRUE(manager->isCloudConfigured());
  EXPECT_EQ(defaults.integerForKey(keys::kMaxCloudBackups), 0);  // "abc": no digits
  EXPECT_EQ(stored(keys::kDropboxAppKey), "app-key");
  EXPECT_EQ(stored(keys::kDropboxAuthCode), "the-code");
  EXPECT_EQ(stored(keys::kDropboxRefreshToken), "dbx-refresh");
  EXPECT_EQ(stored(keys::kDropboxPath), "");
  EXPECT_EQ(BackupManager::normalizeDropboxPath(stored(keys::kDropboxPath)), "/");
  // Secrets only in the keychain; the Google side as it was.
  platform::Settings fresh{files, testHost.host().preferencesPath(),
                           testHost.host().bundleIdentifier()};
  EXPECT_FALSE(fresh.objectForKey(keys::kDropboxAppSecret));
  EXPECT_FALSE(fresh.objectForKey(keys::kDropboxRefreshToken));
  EXPECT_EQ(fresh.stringForKey(keys::kDropboxAppKey), "app-key");
  EXPECT_EQ(stored(keys::kGoogleDriveClientID), "old-client");
  EXPECT_EQ(stored(keys::kGoogleDriveRefreshToken), "1//old");
  ASSERT_TRUE(tester.chooseAction("OK"));

  // The status line empties 3 seconds later.
  tester.pump(3.1);
  EXPECT_EQ(status(), "");
}

TEST_F(CloudConfigTest, MaxCloudBackupsIsTheIntegerAtTheStartOfTheField) {
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {"0", 0},
      {"5", 5},
      {"  12 backups", 12},
      {"-3", -3},
      {"+4", 4},
      {"abc", 0},
      {"", 0},
      {"99999999999999999999", INT64_MAX},
  };
  defaults.setInteger(0, keys::kMaxCloudBackups);
  open();
  // Saving without touching the field keeps unlimited retention.
  fillGoogle();
  ASSERT_TRUE(tester.tap(byText("Lưu")));
  tester.pump();
  EXPECT_EQ(defaults.integerForKey(keys::kMaxCloudBackups), 0);
  ASSERT_TRUE(tester.chooseAction("OK"));
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    screen->maxBackupsField()->text = text;
    screen->saveConfiguration();
    tester.pump();
    EXPECT_EQ(defaults.integerForKey(keys::kMaxCloudBackups), expected);
    ASSERT_TRUE(tester.chooseAction("OK"));
  }
}

TEST_F(CloudConfigTest, ASaveThatIsRefusedWritesNothing) {
  open();
  // Missing inputs: the alert without a title, for the chosen service.
  struct Case {
    long service;
    const char* message;
  };
  for (const Case& c : {Case{0,
                             "❌ Lỗi\n\nBạn đang chọn Google Drive.\nVui lòng nhập đầy đủ thông "
                             "tin yêu cầu"},
                        Case{1,
                             "❌ Lỗi\n\nBạn đang chọn Dropbox.\nVui lòng nhập đầy đủ thông tin "
                             "yêu cầu"}}) {
    chooseService(c.service);
    ASSERT_TRUE(tester.tap(byText("Lưu")));
    tester.pump();
    const auto alert = tester.offeredAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "");
    EXPECT_EQ(alert->message, c.message);
    ASSERT_EQ(alert->actions.size(), 1u);
    ASSERT_TRUE(tester.chooseAction("OK"));
  }

  // A refresh token that is not Google's: the orange line only, for 3 seconds.
  chooseService(0);
  fillGoogle("ya29.not-a-refresh-token");
  ASSERT_TRUE(tester.tap(byText("Lưu")));
  tester.pump();
  EXPECT_FALSE(tester.offeredAlert());
  EXPECT_NE(status().find("\"1//\""), std::string::npos) << status();
  EXPECT_EQ(screen->statusLabel()->textColor, UIColor::systemOrangeColor());
  tester.pump(2.9);
  EXPECT_NE(status(), "");
  tester.pump(0.2);
  EXPECT_EQ(status(), "");
  // A newer text is not wiped by the older one's timer.
  ASSERT_TRUE(tester.tap(byText("Lưu")));
  tester.pump(2);
  screen->showTemporaryStatus("newer", UIColor::systemBlueColor());
  tester.pump(1.5);
  EXPECT_EQ(status(), "newer");
  tester.pump(2);
  EXPECT_EQ(status(), "");

  EXPECT_FALSE(stored(keys::kGoogleDriveClientID));
  EXPECT_FALSE(defaults.objectForKey(keys::kCloudStorageType));
  EXPECT_FALSE(manager->isCloudConfigured());
}

TEST_F(CloudConfigTest, AFailedWriteIsReportedAndTheConfigurationIsNotMarkedSaved) {
  defaults.setInteger(1, keys::kCloudStorageType);
  open();
  chooseService(0);
  fillGoogle();
  files.failOn(Op::writeAtomically, "keychain.plist");
  ASSERT_TRUE(tester.tap(byText("Lưu")));
  tester.pump();
  EXPECT_GT(files.injectedFailures(Op::writeAtomically), 0);
  EXPECT_EQ(status(), "❌ Không lưu được cấu hình!");
  EXPECT_EQ(screen->statusLabel()->textColor, UIColor::systemRedColor());
  const auto alert = tester.offeredAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "❌ Lỗi");
  EXPECT_FALSE(manager->isCloudConfigured());
  EXPECT_EQ(defaults.integerForKey(keys::kCloudStorageType), 1);
  // The secret never falls back to the settings file.
  EXPECT_FALSE(defaults.objectForKey(keys::kGoogleDriveClientSecret));
  ASSERT_TRUE(tester.chooseAction("OK"));

  // Once the store works again the same save goes through.
  files.clearFaults();
  ASSERT_TRUE(tester.tap(byText("Lưu")));
  tester.pump();
  EXPECT_EQ(status(), "✅ Đã lưu cấu hình!");
  EXPECT_TRUE(manager->isCloudConfigured());
  EXPECT_EQ(stored(keys::kGoogleDriveClientSecret), "secret-1");
}

TEST_F(CloudConfigTest, TheKeyboardNeverCoversTheFieldBeingEdited) {
  open();
  const auto keyboardTop = [] { return uikit::Keyboard::frameOnScreen().origin.y; };
  for (const char* id : {"maxBackupsField", "googleDriveClientIDField"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(reveal(id));
    ASSERT_TRUE(tester.type(byTestId(id), "7"));
    tester.settle();
    ASSERT_TRUE(uikit::Keyboard::shared().isVisible());
    auto* field = static_cast<uikit::UITextField*>(tester.one(byTestId(id)).get());
    EXPECT_TRUE(field->isFirstResponder());
    const uikit::CGRect onScreen = field->convertRectToView(field->bounds(), nullptr);
    EXPECT_LE(onScreen.origin.y + onScreen.size.height, keyboardTop());
    EXPECT_GE(onScreen.origin.y, 0);
    // The return key ends the editing and the keyboard goes.
    ASSERT_TRUE(tester.type(byTestId(id), "\n"));
    tester.settle();
    EXPECT_FALSE(field->isFirstResponder());
    EXPECT_FALSE(uikit::Keyboard::shared().isVisible());
    EXPECT_EQ(screen->scrollView()->frame(), screen->view()->bounds());
  }
  EXPECT_EQ(screen->maxBackupsField()->text, "57");
  // The count's number pad types digits only, in the dark look.
  ASSERT_TRUE(reveal("maxBackupsField"));
  ASSERT_TRUE(tester.type(byTestId("maxBackupsField"), "\b\bx1y0"));
  EXPECT_EQ(uikit::Keyboard::shared().layout(), uikit::UIKeyboardType::numberPad);
  const auto keyboard = uikit::screenSnapshot()["system"]["keyboard"];
  EXPECT_EQ(keyboard["layout"], "numberPad");
  EXPECT_EQ(keyboard["appearance"], "dark");
  EXPECT_EQ(screen->maxBackupsField()->text, "10");
  ASSERT_TRUE(tester.type(byTestId("maxBackupsField"), "\n"));
  tester.settle();

  // A tap outside the fields ends the editing too, and the tap is not swallowed.
  ASSERT_TRUE(reveal("googleDriveFolderField"));
  ASSERT_TRUE(tester.type(byTestId("googleDriveFolderField"), "x"));
  tester.settle();
  ASSERT_TRUE(tapElement("openConsoleButton"));
  tester.settle();
  EXPECT_FALSE(uikit::Keyboard::shared().isVisible());
  EXPECT_EQ(uikit::UIApplication::sharedApplication().openedURLs().size(), 1u);
}

TEST_F(CloudConfigTest, AButtonShrinksAndDimsForATenthOfASecondThenComesBack) {
  open();
  auto button =
      std::static_pointer_cast<uikit::UIButton>(tester.one(byTestId("openConsoleButton")));
  screen->addButtonPressEffect(*button);
  tester.pump(0.1);
  EXPECT_NEAR(button->presentation().alpha, 0.7, 0.02);
  EXPECT_NEAR(button->presentation().transform.a, 0.95, 0.01);
  tester.pump(0.05);
  EXPECT_GT(button->presentation().alpha, 0.7);
  EXPECT_LT(button->presentation().alpha, 1);
  tester.settle();
  EXPECT_EQ(button->alpha(), 1);
  EXPECT_EQ(button->presentation().transform, uikit::CGAffineTransformIdentity);
}

TEST_F(CloudConfigTest, InputErrorsAlertWithACopyButton) {
  open();
  struct Case {
    long service;
    const char* button;
    const char* message;
  };
  const std::vector<Case> cases = {
      {0, "googleDriveAuthButton", "Vui lòng nhập Client ID trước"},
      {0, "googleDriveExchangeButton",
       "Vui lòng nhập đủ Client ID, Client Secret và Authorization Code"},
      {1, "dropboxAuthButton", "Vui lòng nhập App Key trước"},
      {1, "getRefreshTokenButton", "Vui lòng điền App Key, App Secret và Authorization Code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    chooseService(c.service);
    ASSERT_TRUE(tapElement(c.button));
    const auto alert = tester.offeredAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "Lỗi");
    EXPECT_EQ(alert->message, c.message);
    ASSERT_EQ(alert->actions.size(), 2u);
    EXPECT_EQ(alert->actions[0].title, "OK");
    ASSERT_TRUE(tester.chooseAction("Sao chép"));
    EXPECT_EQ(uikit::testing::UiTester::pasteboardString(), c.message);
  }
  // The token buttons complain in the status line instead.
  for (const auto& [service, button] :
       {std::pair{0L, "googleDriveGetAccessTokenButton"}, std::pair{1L, "refreshTokenButton"}}) {
    chooseService(service);
    ASSERT_TRUE(tapElement(button));
    EXPECT_EQ(status(), "⚠️ Vui lòng điền vào tất cả các trường bắt buộc");
    EXPECT_EQ(screen->statusLabel()->textColor, UIColor::systemOrangeColor());
  }
  ASSERT_TRUE(tapElement("testConnectionButton"));
  EXPECT_EQ(status(), "⚠️ Vui lòng điền đầy đủ thông tin đăng nhập Dropbox");
  EXPECT_EQ(screen->dropboxAccessTokenLabel()->text,
            "Access Token: ⚠️ Chưa được cấu hình");
  EXPECT_EQ(deliveries.delivered(), 0);
}

// ---- The authorisation flows against the fake services on loopback ------------------------------

constexpr const char* kClientID = "client-1.apps.example";
constexpr const char* kClientSecret = "GOCSPX-secret+one&two=three";
constexpr const char* kRefreshToken = "1//refresh-google+token&x=y";
constexpr const char* kAppKey = "app-key-1";
constexpr const char* kAppSecret = "app+secret&one=two";
constexpr const char* kDropboxRefresh = "dbx-refresh+token&x=y";

class CloudConfigFlowsTest : public CloudConfigTest {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    previousEndpoints_ = platform::net::ServiceEndpoints::current();
    platform::net::ServiceEndpoints::setCurrent(testing::endpointsAt(fake));
    CloudConfigTest::SetUp();
    // The screen's requests go through a session of the test's own, which ends before the
    // fake does: a connection left open in the process's shared session would hold the fake's
    // end until its keep-alive ran out.
    BackupManager::Environment env = environment();
    env.session = session.get();
    manager = std::make_unique<BackupManager>(std::move(env));
    tarsek::testing::passRetryWaitsAtOnce(manager->cloudContext(), clock);
    runtime.mainQueue().drain();
    ASSERT_EQ(
        fake.control("POST", "/_fake/seed",
                     {{"google",
                       {{"clients", {{{"client_id", kClientID}, {"client_secret", kClientSecret}}}},
                        {"refresh_tokens", {kRefreshToken}},
                        {"codes", {"4/google-code"}}}},
                      {"dropbox",
                       {{"clients", {{{"client_id", kAppKey}, {"client_secret", kAppSecret}}}},
                        {"refresh_tokens", {kDropboxRefresh}},
                        {"codes", {"dbx-code"}}}}})
            .status,
        200);
  }
  void TearDown() override {
    if (screen) {
      expectNoSecretShown();
    }
    CloudConfigTest::TearDown();
    expectNoSecretLogged();
    platform::net::ServiceEndpoints::setCurrent(previousEndpoints_);
  }

  void storeGoogle() {
    ASSERT_TRUE(manager->setCredential(kClientID, keys::kGoogleDriveClientID));
    ASSERT_TRUE(manager->setCredential(kClientSecret, keys::kGoogleDriveClientSecret));
    ASSERT_TRUE(manager->setCredential(kRefreshToken, keys::kGoogleDriveRefreshToken));
  }
  void storeDropbox() {
    ASSERT_TRUE(manager->setCredential(kAppKey, keys::kDropboxAppKey));
    ASSERT_TRUE(manager->setCredential(kAppSecret, keys::kDropboxAppSecret));
    ASSERT_TRUE(manager->setCredential(kDropboxRefresh, keys::kDropboxRefreshToken));
  }
  void fault(const std::string& method, const std::string& path, long status,
             const std::string& body) {
    ASSERT_EQ(fake.control("POST", "/_fake/faults",
                           {{"method", method},
                            {"path", path},
                            {"count", 1},
                            {"status", status},
                            {"body", body},
                            {"content_type", "application/json"}})
                  .status,
              200);
  }
  size_t requestsTo(const std::string& path) {
    size_t count = 0;
    for (const json& request : fake.control("GET", "/_fake/requests").json()) {
      count += request["path"] == path ? 1 : 0;
    }
    return count;
  }

  // The address of `page` without its state and challenge, which are new with every page.
  static std::string withoutSecrets(const std::string& page) {
    return page.substr(0, std::min(page.find("&state="), page.find("&code_challenge=")));
  }
  // Google's sign-in, opened on the screen, its guide read: the address of the page.
  std::string openGoogleSignIn() {
    EXPECT_TRUE(tapElement("googleDriveAuthButton"));
    tester.pump(1);
    EXPECT_TRUE(tester.chooseAction("OK"));
    const auto& opened = uikit::UIApplication::sharedApplication().openedURLs();
    return opened.empty() ? std::string() : opened.back().absoluteString();
  }
  // What the user copies from the authorisation page at `page`: Google's redirect page shows
  // the query the service sends it ("code=...&state=...", read here, not followed: the
  // redirect page is no loopback one); Dropbox's page shows the code.
  std::string answerOf(const std::string& page) {
    const fakes::FakeCloudProcess::Reply reply =
        fake.control("GET", page.substr(fake.baseURL().size()));
    if (reply.status == 302) {
      return reply.location.substr(reply.location.find('?') + 1);
    }
    const std::string open = "<code id=\"code\">";
    const size_t start = reply.body.find(open);
    EXPECT_NE(start, std::string::npos) << reply.status << " " << reply.body;
    return start == std::string::npos
               ? std::string()
               : reply.body.substr(start + open.size(),
                                   reply.body.find("</code>") - start - open.size());
  }

  // Runs the main queue, as the host's run loop does, until `count` answers of the screen's
  // authorisation work have come back (or a minute of real time has passed, which fails).
  void awaitDeliveries(int count) {
    while (deliveries.delivered() < count) {
      ASSERT_TRUE(tarsek::testing::runMainQueueUntilStopped(runtime))
          << "no answer came back within a minute";
    }
    tester.pump();
  }

  // Every secret the test knows of: the stored ones, the fake's access tokens and the refresh
  // tokens and codes it gave out.
  std::vector<std::string> secrets() {
    std::vector<std::string> out = {kClientSecret,   kRefreshToken,   kAppSecret,
                                    kDropboxRefresh, "4/google-code", "dbx-code"};
    const json state = fake.control("GET", "/_fake/state").json();
    for (const char* service : {"google", "dropbox"}) {
      if (state.is_object()) {
        for (const char* kind : {"access_tokens", "refresh_tokens"}) {
          for (const auto& token : state[service]["credentials"][kind]) {
            out.push_back(token.get<std::string>());
          }
        }
      }
    }
    return out;
  }
  // No secret in the status line, the token lines or an alert on screen.
  void expectNoSecretShown() {
    std::vector<std::string> shown = {status(), screen->googleDriveAccessTokenLabel()->text,
                                      screen->dropboxAccessTokenLabel()->text};
    if (auto alert = tester.offeredAlert()) {
      shown.push_back(alert->title);
      shown.push_back(alert->message);
    }
    for (const std::string& secret : secrets()) {
      for (const std::string& text : shown) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
      }
    }
  }
  void expectNoSecretLogged() {
    for (const std::string& secret : secrets()) {
      for (const std::string& line : systemLog.lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
        EXPECT_EQ(line.find(platform::encodeFormValue(secret)), std::string::npos) << line;
      }
    }
  }

  fakes::FakeCloudProcess fake;
  platform::syslog::Capture systemLog;
  std::shared_ptr<platform::net::URLSession> session =
      platform::net::URLSession::sessionWithConfiguration({});

 private:
  platform::net::ServiceEndpoints previousEndpoints_;
};

TEST_F(CloudConfigFlowsTest, GoogleFromTheSignInPageToASavedRefreshToken) {
  open();
  screen->googleDriveClientIDField()->text = kClientID;
  screen->googleDriveClientSecretField()->text = kClientSecret;
  // Before a sign-in page was opened on this screen no code can be traded.
  screen->googleDriveAuthCodeField()->text = "4/google-code";
  ASSERT_TRUE(tapElement("googleDriveExchangeButton"));
  auto refused = tester.offeredAlert();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->title, "Lỗi");
  EXPECT_EQ(refused->message,
            "Hãy nhấn '1. Đăng nhập với Google để lấy mã' trên màn hình này trước, rồi dán mã mà "
            "trang hiển thị.");
  ASSERT_TRUE(tester.chooseAction("OK"));
  EXPECT_EQ(status(), "");

  ASSERT_TRUE(tapElement("googleDriveAuthButton"));
  const auto& opened = uikit::UIApplication::sharedApplication().openedURLs();
  ASSERT_EQ(opened.size(), 1u);
  const std::string page = opened.back().absoluteString();
  EXPECT_EQ(withoutSecrets(page), withoutSecrets(googleAuthorizationPageURL(kClientID, "", "")));
  EXPECT_NE(page.find("&state="), std::string::npos) << page;
  EXPECT_FALSE(tester.offeredAlert());
  tester.pump(1);
  auto alert = tester.offeredAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "Hướng dẫn");
  EXPECT_EQ(alert->message,
            "1. Đăng nhập vào Google\n2. Cho phép quyền truy cập\n3. Copy mã authorization "
            "code\n4. Dán vào ô 'Authorization Code' bên dưới\n5. Nhấn 'Tạo Refresh Token'");
  ASSERT_TRUE(tester.chooseAction("OK"));

  // The redirect page's answer carries the page's state; a code without it, or another page's,
  // is refused before any request.
  const std::string answer = answerOf(page);
  ASSERT_NE(answer.find("&state="), std::string::npos) << answer;
  const std::string code = answer.substr(0, answer.find('&'));
  for (const std::string& foreign :
       {std::string("4/google-code"), code + "&state=0123456789abcdef0123456789abcdef"}) {
    SCOPED_TRACE(foreign);
    const std::string before = status();
    screen->googleDriveAuthCodeField()->text = foreign;
    ASSERT_TRUE(tapElement("googleDriveExchangeButton"));
    alert = tester.offeredAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "Lỗi");
    EXPECT_EQ(alert->message,
              "Mã này không thuộc lần đăng nhập vừa mở. Hãy nhấn '1. Đăng nhập với Google để lấy "
              "mã' và dán đúng mã mà trang hiển thị.");
    ASSERT_TRUE(tester.chooseAction("OK"));
    EXPECT_EQ(status(), before);
    EXPECT_EQ(screen->googleDriveAuthCodeField()->text, foreign);
  }
  EXPECT_EQ(requestsTo("/google-oauth/token"), 0u);

  screen->googleDriveAuthCodeField()->text = answer;
  ASSERT_TRUE(tapElementOnly("googleDriveExchangeButton"));
  EXPECT_EQ(status(), "🔄 Đang tạo refresh token...");
  EXPECT_EQ(screen->statusLabel()->textColor, UIColor::systemBlueColor());
  awaitDeliveries(1);
  const std::string refresh = screen->googleDriveRefreshTokenField()->text;
  EXPECT_TRUE(refresh.starts_with("1//fake-refresh-")) << refresh;
  EXPECT_EQ(screen->googleDriveAuthCodeField()->text, "");
  EXPECT_EQ(screen->googleDriveAccessTokenLabel()->text, "Access Token: ✅ Có hiệu lực");
  EXPECT_EQ(screen->googleDriveAccessTokenLabel()->textColor, UIColor::systemGreenColor());
  // The exchange saved on its own.
  EXPECT_EQ(stored(keys::kGoogleDriveRefreshToken), refresh);
  EXPECT_EQ(stored(keys::kGoogleDriveClientSecret), kClientSecret);
  EXPECT_TRUE(manager->isCloudConfigured());
  EXPECT_EQ(status(), "✅ Đã lưu cấu hình!");
  alert = tester.offeredAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "✅ Thành công");
  ASSERT_TRUE(tester.chooseAction("OK"));

  // The exchange's token has no known expiry: the first check fetches one, the next is served
  // from the screen's cache.
  const size_t before = requestsTo("/google-oauth/token");
  ASSERT_TRUE(tapElementOnly("googleDriveGetAccessTokenButton"));
  EXPECT_EQ(status(), "🔄 Nhận access token...");
  awaitDeliveries(2);
  EXPECT_EQ(requestsTo("/google-oauth/token"), before + 1);
  EXPECT_EQ(status(), "✓ Access token được tạo thành công!");
  EXPECT_EQ(screen->googleDriveAccessTokenLabel()->text,
            "Access Token: ✅ Có hiệu lực (hết hạn sau ~1 giờ)");
  ASSERT_TRUE(tapElement("googleDriveGetAccessTokenButton"));
  awaitDeliveries(3);
  EXPECT_EQ(requestsTo("/google-oauth/token"), before + 1);
  EXPECT_EQ(status(), "✓ Access token được tạo thành công!");
}

TEST_F(CloudConfigFlowsTest, AGoogleExchangeWithoutARefreshTokenChangesNoField) {
  struct Case {
    long status;
    const char* body;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {200, R"({"access_token":"only-access","expires_in":3599})",
       "❌ Không nhận được refresh token"},
      {400, R"({"error":"invalid_grant","error_description":"Bad Request"})", "❌ Lỗi: HTTP 400"},
  };
  open();
  int answers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fillGoogle();
    const std::string page = openGoogleSignIn();
    const size_t state = page.find("&state=");
    ASSERT_NE(state, std::string::npos) << page;
    screen->googleDriveAuthCodeField()->text =
        "code=4%2Fgoogle-code" + page.substr(state, page.find('&', state + 1) - state);
    std::vector<std::string> before;
    for (const auto& view : screen->scrollView()->subviews()) {
      if (auto* field = dynamic_cast<uikit::UITextField*>(view.get())) {
        before.push_back(field->text);
      }
    }
    fault("POST", "/google-oauth/token", c.status, c.body);
    ASSERT_TRUE(tapElement("googleDriveExchangeButton"));
    awaitDeliveries(++answers);
    EXPECT_EQ(status(), c.shown);
    EXPECT_EQ(screen->statusLabel()->textColor, UIColor::systemRedColor());
    std::vector<std::string> after;
    for (const auto& view : screen->scrollView()->subviews()) {
      if (auto* field = dynamic_cast<uikit::UITextField*>(view.get())) {
        after.push_back(field->text);
      }
    }
    EXPECT_EQ(after, before);
    EXPECT_FALSE(tester.offeredAlert());
    EXPECT_FALSE(stored(keys::kGoogleDriveRefreshToken));
    EXPECT_FALSE(manager->isCloudConfigured());
  }
}

TEST_F(CloudConfigFlowsTest, AnAccountWithoutANameShowsTheAddressOnBothLines) {
  storeGoogle();
  storeDropbox();
  struct Case {
    long service;
    const char* method;
    const char* path;
    const char* body;
  };
  const std::vector<Case> cases = {
      {0, "GET", "/google-api/drive/v3/about",
       R"({"user":{"kind":"drive#user","emailAddress":"someone@example.com"}})"},
      {1, "POST", "/dropbox-api/2/users/get_current_account",
       R"({"name":{"given_name":"A"},"email":"someone@example.com"})"},
  };
  open();
  awaitDeliveries(1);  // the automatic check of Google's token
  int answers = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    chooseService(c.service);
    if (c.service == 1) {
      awaitDeliveries(++answers);  // Dropbox's automatic check
    }
    fault(c.method, c.path, 200, c.body);
    ASSERT_TRUE(tapElementOnly("testConnectionButton"));
    EXPECT_EQ(status(), c.service == 0 ? "🔄 Đang kiểm tra kết nối Google Drive..."
                                       : "🔄 Đang kiểm tra kết nối Dropbox...");
    awaitDeliveries(++answers);
    EXPECT_EQ(status(), "✓ Đã kết nối: someone@example.com\n(someone@example.com)");
    EXPECT_EQ(screen->statusLabel()->textColor, UIColor::systemGreenColor());
    uikit::UILabel* label =
        c.service == 0 ? screen->googleDriveAccessTokenLabel() : screen->dropboxAccessTokenLabel();
    EXPECT_EQ(label->text, "Access Token: ✅ Hợp lệ");
  }
  // A token the account endpoint refuses.
  fault("POST", "/dropbox-api/2/users/get_current_account", 401,
        R"({"error_summary":"invalid_access_token/"})");
  ASSERT_TRUE(tapElement("testConnectionButton"));
  awaitDeliveries(++answers);
  EXPECT_EQ(status(), "✗ Kết nối không thành công. Hãy kiểm tra thông tin đăng nhập của bạn.");
  EXPECT_EQ(screen->dropboxAccessTokenLabel()->text, "Access Token: ❌ Không hợp lệ");
  EXPECT_EQ(screen->dropboxAccessTokenLabel()->textColor, UIColor::systemRedColor());
}

TEST_F(CloudConfigFlowsTest, TheDropboxCodeExchangeFillsTheFieldButSavesNothing) {
  open();
  chooseService(1);
  screen->dropboxAppKeyField()->text = kAppKey;
  screen->dropboxAppSecretField()->text = kAppSecret;
  // No page opened on this screen yet: a code has no verifier to go with.
  screen->dropboxAuthCodeField()->text = "dbx-code";
  ASSERT_TRUE(tapElement("getRefreshTokenButton"));
  auto refused = tester.offeredAlert();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->title, "Lỗi");
  EXPECT_EQ(refused->message,
            "Hãy nhấn '1. Generate OAuth URL' trên màn hình này trước, rồi dán Authorization Code "
            "mà Dropbox hiển thị.");
  ASSERT_TRUE(tester.chooseAction("OK"));
  EXPECT_EQ(requestsTo("/dropbox-api/oauth2/token"), 0u);

  ASSERT_TRUE(tapElement("dropboxAuthButton"));
  const std::string page = uikit::testing::UiTester::pasteboardString();
  EXPECT_EQ(withoutSecrets(page), withoutSecrets(dropboxAuthorizationPageURL(kAppKey, "")));
  EXPECT_NE(page.find("&code_challenge="), std::string::npos) << page;
  const auto alert = tester.offeredAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title, "✅ Đã sao chép URL!");
  EXPECT_EQ(alert->message,
            "Dán vào trình duyệt để authorize.\n\nSau đó copy Authorization Code về đây.");
  using Action = uikit::testing::AlertOffer::Action;
  EXPECT_EQ(alert->actions, (std::vector<Action>{{"OK", "default"}, {"Hủy", "cancel"}}));
  ASSERT_TRUE(tester.chooseAction("OK"));
  ASSERT_EQ(uikit::UIApplication::sharedApplication().openedURLs().size(), 1u);
  EXPECT_EQ(uikit::UIApplication::sharedApplication().openedURLs().back().absoluteString(), page);

  // The code as the page shows it, bare: no state comes back from Dropbox.
  const std::string code = answerOf(page);
  screen->dropboxAuthCodeField()->text = code;
  ASSERT_TRUE(tapElementOnly("getRefreshTokenButton"));
  EXPECT_EQ(status(), "🔄 Đang nhận refresh token...");
  awaitDeliveries(1);
  EXPECT_TRUE(screen->dropboxRefreshTokenField()->text.starts_with("fake-dropbox-refresh-"));
  EXPECT_EQ(screen->dropboxAuthCodeField()->text, "");
  EXPECT_EQ(status(), "✅ Tạo refresh token thành công!");
  EXPECT_EQ(screen->dropboxAccessTokenLabel()->text, "Access Token: ✅ Hợp lệ");
  EXPECT_FALSE(tester.offeredAlert());
  EXPECT_FALSE(stored(keys::kDropboxRefreshToken));
  EXPECT_FALSE(stored(keys::kDropboxAppSecret));
  EXPECT_FALSE(manager->isCloudConfigured());

  // A refused code shows the reply with its secrets masked. The exchange ended the page's
  // authorisation, so a new page comes first.
  ASSERT_TRUE(tapElement("dropboxAuthButton"));
  ASSERT_TRUE(tester.chooseAction("Hủy"));
  screen->dropboxAuthCodeField()->text = code;  // used up by now
  ASSERT_TRUE(tapElement("getRefreshTokenButton"));
  awaitDeliveries(2);
  EXPECT_TRUE(status().starts_with("❌ Thất bại: ")) << status();
  EXPECT_NE(status().find("invalid_grant"), std::string::npos) << status();

  // Leaving without a save loses the new refresh token.
  screen->closeView();
  tester.settle();
  EXPECT_FALSE(stored(keys::kDropboxRefreshToken));
}

TEST_F(CloudConfigFlowsTest, AnExchangeThatAnswersAfterTheScreenClosedSavesNothing) {
  open();
  // Credentials the fake accepts: the answer that comes back holds a refresh token, which an
  // open screen would save.
  screen->googleDriveClientIDField()->text = kClientID;
  screen->googleDriveClientSecretField()->text = kClientSecret;
  screen->googleDriveRefreshTokenField()->text = "1//refresh";
  screen->googleDriveAuthCodeField()->text = answerOf(openGoogleSignIn());
  const json held =
      fake.control(
              "POST", "/_fake/faults",
              {{"method", "POST"}, {"path", "/google-oauth/token"}, {"count", 1}, {"hold", true}})
          .json();
  ASSERT_TRUE(tapElement("googleDriveExchangeButton"));
  ASSERT_EQ(fake.control("GET", "/_fake/held?count=1&timeout_ms=20000").status, 200);
  ASSERT_TRUE(tester.tap(byText("Đóng")));
  tester.settle();
  EXPECT_EQ(root->presentedViewController(), nullptr);
  ASSERT_EQ(fake.control("POST", "/_fake/release", {{"fault", held["id"]}}).status, 200);
  awaitDeliveries(1);
  // The exchange itself went through: the fake gave out a refresh token for the code.
  const json state = fake.control("GET", "/_fake/state").json();
  EXPECT_EQ(state["google"]["credentials"]["refresh_tokens"].size(), 2u) << state["google"];
  EXPECT_FALSE(systemLog.contains(
      R"([CloudConfig] Google OAuth error: {"error":"invalid_client","error_description":"The OAuth client was not found."})"));
  EXPECT_FALSE(stored(keys::kGoogleDriveRefreshToken));
  EXPECT_FALSE(stored(keys::kGoogleDriveClientID));
  EXPECT_FALSE(manager->isCloudConfigured());
  EXPECT_EQ(screen->googleDriveRefreshTokenField()->text, "1//refresh");
  EXPECT_EQ(status(), "🔄 Đang tạo refresh token...");
  EXPECT_FALSE(tester.offeredAlert());
}

TEST_F(CloudConfigFlowsTest, ShowingAServiceChecksItsStoredToken) {
  storeGoogle();
  storeDropbox();
  ASSERT_EQ(fake.control("POST", "/_fake/revoke",
                         {{"service", "dropbox"}, {"refresh_token", kDropboxRefresh}})
                .status,
            200);
  // The check's request waits at the fake until the screen has been seen checking.
  const json held =
      fake.control(
              "POST", "/_fake/faults",
              {{"method", "POST"}, {"path", "/google-oauth/token"}, {"count", 1}, {"hold", true}})
          .json();
  open();
  EXPECT_TRUE(screen->isCheckingGoogleToken());
  EXPECT_EQ(screen->googleDriveAccessTokenLabel()->text, "Access Token: 🔄 Đang kiểm tra...");
  EXPECT_EQ(screen->googleDriveAccessTokenLabel()->textColor, UIColor::systemBlueColor());
  ASSERT_EQ(fake.control("GET", "/_fake/held?count=1&timeout_ms=20000").status, 200);
  ASSERT_EQ(fake.control("POST", "/_fake/release", {{"fault", held["id"]}}).status, 200);
  awaitDeliveries(1);
  EXPECT_FALSE(screen->isCheckingGoogleToken());
  EXPECT_EQ(requestsTo("/google-oauth/token"), 1u);  // one check, however often it was asked
  EXPECT_EQ(screen->googleDriveAccessTokenLabel()->text,
            "Access Token: ✅ Có hiệu lực (tự động tạo)");
  EXPECT_EQ(screen->googleDriveAccessTokenLabel()->textColor, UIColor::systemGreenColor());

  // Dropbox's check is held too: a quick loopback answer would otherwise end it within the
  // pump that shows the service.
  const json heldDropbox = fake.control("POST", "/_fake/faults",
                                        {{"method", "POST"},
                                         {"path", "/dropbox-api/oauth2/token"},
                                         {"count", 1},
                                         {"hold", true}})
                               .json();
  chooseService(1);
  EXPECT_TRUE(screen->isCheckingToken());
  ASSERT_EQ(fake.control("GET", "/_fake/held?count=1&timeout_ms=20000").status, 200);
  ASSERT_EQ(fake.control("POST", "/_fake/release", {{"fault", heldDropbox["id"]}}).status, 200);
  awaitDeliveries(2);
  EXPECT_EQ(screen->dropboxAccessTokenLabel()->text, "Access Token: ❌ Không tạo được");
  EXPECT_EQ(screen->dropboxAccessTokenLabel()->textColor, UIColor::systemRedColor());

  // Back on Google, the token from the check is served from the screen's cache.
  chooseService(0);
  awaitDeliveries(3);
  EXPECT_EQ(requestsTo("/google-oauth/token"), 1u);
  EXPECT_TRUE(systemLog.contains("[CloudConfig] ✅ Using cached Google token (valid for 60 min)"));
}

}  // namespace
}  // namespace tarsek::ui
