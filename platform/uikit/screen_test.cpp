#include "platform/uikit/screen.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/uikit/application.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {
namespace {

class ScreenTest : public testing::ToolkitTest {};

TEST_F(ScreenTest, TheDeviceKindAndTurningSetTheScreenAndFullScreenWindows) {
  std::vector<std::string> posted;
  notifications.addObserver(UIDeviceOrientationDidChangeNotification,
                            [&posted](const Notification& n) { posted.push_back(n.name); });
  auto full = std::make_shared<UIWindow>();
  auto content = std::make_shared<UIView>(CGRectMake(0, 0, 390, 100));
  content->autoresizingMask = UIViewAutoresizingFlexibleWidth;
  full->addSubview(content);
  auto small = std::make_shared<UIWindow>(CGRectMake(10, 10, 100, 100));

  struct Case {
    UIUserInterfaceIdiom idiom;
    UIDeviceOrientation orientation;
    CGRect bounds;
    UIEdgeInsets safeArea;
    const char* model;
  };
  const Case cases[] = {
      {UIUserInterfaceIdiom::phone, UIDeviceOrientation::portrait, CGRectMake(0, 0, 390, 844),
       UIEdgeInsetsMake(47, 0, 34, 0), "iPhone"},
      {UIUserInterfaceIdiom::phone, UIDeviceOrientation::landscapeLeft, CGRectMake(0, 0, 844, 390),
       UIEdgeInsetsMake(0, 47, 21, 47), "iPhone"},
      {UIUserInterfaceIdiom::pad, UIDeviceOrientation::portrait, CGRectMake(0, 0, 820, 1180),
       UIEdgeInsetsMake(24, 0, 20, 0), "iPad"},
      {UIUserInterfaceIdiom::pad, UIDeviceOrientation::landscapeRight, CGRectMake(0, 0, 1180, 820),
       UIEdgeInsetsMake(24, 0, 20, 0), "iPad"},
  };
  for (const auto& c : cases) {
    auto& device = UIDevice::currentDevice();
    if (device.userInterfaceIdiom() != c.idiom) {
      device.setUserInterfaceIdiom(c.idiom);
    }
    device.setOrientation(c.orientation);
    EXPECT_EQ(UIScreen::mainScreen().bounds(), c.bounds);
    EXPECT_EQ(full->safeAreaInsets(), c.safeArea);
    EXPECT_EQ(device.model(), c.model);
    EXPECT_EQ(full->frame(), c.bounds);  // covering the screen, it turns with it
    EXPECT_EQ(content->frame().size.width, c.bounds.size.width);
    EXPECT_EQ(small->frame(), CGRectMake(10, 10, 100, 100));
  }
  EXPECT_TRUE(posted.empty());  // posted from the main queue's thread later
  pump();
  // One notification per turn; the kind changes alone post none.
  EXPECT_EQ(posted.size(), 2u);
}

TEST_F(ScreenTest, WindowsListByLevelAndOneIsKey) {
  auto app = &UIApplication::sharedApplication();
  auto alert = std::make_shared<UIWindow>();
  alert->windowLevel = UIWindowLevelAlert + 1;
  auto host = std::make_shared<UIWindow>();
  auto bar = std::make_shared<UIWindow>();
  bar->windowLevel = UIWindowLevelStatusBar;
  EXPECT_TRUE(host->isHidden());  // windows start hidden
  EXPECT_EQ(app->windows(), (std::vector<std::shared_ptr<UIWindow>>{host, bar, alert}));
  EXPECT_EQ(app->keyWindow(), nullptr);
  host->makeKeyAndVisible();
  EXPECT_FALSE(host->isHidden());
  EXPECT_EQ(app->keyWindow(), host);
  alert->makeKeyAndVisible();
  EXPECT_FALSE(host->isKeyWindow());
  EXPECT_EQ(app->keyWindow(), alert);
  alert->setHidden(true);
  EXPECT_EQ(app->keyWindow(), nullptr);
  host->makeKeyWindow();
  bar.reset();
  EXPECT_EQ(app->windows(), (std::vector<std::shared_ptr<UIWindow>>{host, alert}));
  auto* hostPointer = host.get();
  host.reset();
  EXPECT_EQ(app->keyWindow(), nullptr);
  EXPECT_EQ(app->keyWindowPointer(), nullptr) << hostPointer;
}

// A delegate that writes down each step it is told of.
class RecordingDelegate final : public UIApplicationDelegate {
 public:
  explicit RecordingDelegate(std::vector<std::string>& log) : log_(log) {}
  bool didFinishLaunching(UIApplication&) override {
    log_.push_back("delegate didFinishLaunching");
    return true;
  }
  void applicationDidBecomeActive(UIApplication&) override {
    log_.push_back("delegate didBecomeActive");
  }
  void applicationWillResignActive(UIApplication&) override {
    log_.push_back("delegate willResignActive");
  }
  void applicationDidEnterBackground(UIApplication&) override {
    log_.push_back("delegate didEnterBackground");
  }
  void applicationWillEnterForeground(UIApplication&) override {
    log_.push_back("delegate willEnterForeground");
  }

 private:
  std::vector<std::string>& log_;
};

TEST_F(ScreenTest, TheLifeCycleRunsInThePlatformsOrderThroughHookableMethods) {
  std::vector<std::string> log;
  for (const char* name :
       {UIApplicationDidFinishLaunchingNotification, UIApplicationDidBecomeActiveNotification,
        UIApplicationWillResignActiveNotification, UIApplicationDidEnterBackgroundNotification,
        UIApplicationWillEnterForegroundNotification}) {
    notifications.addObserver(name, [&log](const Notification& n) {
      const bool fromApp = std::any_cast<UIApplication*>(&n.object) != nullptr;
      log.push_back(std::string("posted ") + n.name + (fromApp ? "" : " without the app"));
    });
  }
  static UIApplication::LifecycleImp previous;
  static std::vector<std::string>* hookLog = nullptr;
  hookLog = &log;
  ASSERT_TRUE(runtime::MSHookMessageEx(
      runtime::objc_getClass("UIApplication"), "applicationDidEnterBackground:",
      [](UIApplication& self, UIApplication& argument) {
        if (hookLog != nullptr) {
          hookLog->push_back("hook before");
        }
        previous(self, argument);
        if (hookLog != nullptr) {
          hookLog->push_back("hook after");
        }
      },
      &previous));

  auto& app = UIApplication::sharedApplication();
  RecordingDelegate delegate(log);
  app.setDelegate(&delegate);
  runtime.mainQueue().async([&] {
    app.launch();
    app.enterBackground();
    app.enterBackground();  // already there: nothing
  });
  pump();
  EXPECT_EQ(app.applicationState(), UIApplicationState::background);
  runtime.mainQueue().async([&] { app.enterForeground(); });
  pump();
  hookLog = nullptr;
  app.setDelegate(nullptr);
  EXPECT_EQ(app.applicationState(), UIApplicationState::active);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "delegate didFinishLaunching",
                     "posted UIApplicationDidFinishLaunchingNotification",
                     "delegate didBecomeActive",
                     "posted UIApplicationDidBecomeActiveNotification",
                     "delegate willResignActive",
                     "posted UIApplicationWillResignActiveNotification",
                     "hook before",
                     "delegate didEnterBackground",
                     "posted UIApplicationDidEnterBackgroundNotification",
                     "hook after",
                     "delegate willEnterForeground",
                     "posted UIApplicationWillEnterForegroundNotification",
                     "delegate didBecomeActive",
                     "posted UIApplicationDidBecomeActiveNotification",
                 }));
  // One window scene, holding the application's windows.
  auto window = std::make_shared<UIWindow>();
  ASSERT_EQ(app.connectedScenes().size(), 1u);
  EXPECT_EQ(app.connectedScenes()[0]->windows(), app.windows());
}

TEST_F(ScreenTest, OpeningAnAddressIsRecordedAndAnsweredOnTheMainQueue) {
  auto& app = UIApplication::sharedApplication();
  const size_t before = app.openedURLs().size();
  std::vector<bool> answers;
  auto page = *Url::fromString("https://example.com/donate");
  auto mail = *Url::fromString("mailto:someone@example.com");
  EXPECT_TRUE(app.canOpenURL(page));
  EXPECT_FALSE(app.canOpenURL(mail));
  app.openURL(page, {}, [&answers](bool ok) { answers.push_back(ok); });
  app.openURL(mail, {}, [&answers](bool ok) { answers.push_back(ok); });
  EXPECT_TRUE(answers.empty());
  pump();
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  ASSERT_EQ(app.openedURLs().size(), before + 1);
  EXPECT_EQ(app.openedURLs().back(), page);
}

}  // namespace
}  // namespace tarsek::platform::uikit
