#include "overlays/token_error_banner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/uikit/application.h"
#include "platform/uikit/button.h"
#include "platform/uikit/label.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/window.h"

namespace tarsek::ui {
namespace {

namespace testing = platform::uikit::testing;
using testing::byTag;
using testing::byText;
using testing::descendant;
using uikit::CGRectMake;

std::string fixturePath(const char* name) {
  const char* root = std::getenv("TARSEK_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/overlays/testdata/" + name;
}

constexpr char kExpired[] = "Refresh token đã hết hạn";

class TokenErrorBannerTest : public testing::ToolkitTest {
 protected:
  TokenErrorBannerTest() {
    host->setBackgroundColor(uikit::UIColor::whiteColor());
    host->makeKeyAndVisible();
  }

  // The banners on screen, in every window.
  size_t bannerCount() const { return tester.findAll(byTag(kTokenErrorBannerTag)).size(); }
  std::string bannerMessage() const {
    auto banner = host->viewWithTag(kTokenErrorBannerTag);
    if (banner == nullptr) {
      return "";
    }
    // The one label that is not the warning sign.
    for (const auto& view : banner->subviews()) {
      auto* label = dynamic_cast<uikit::UILabel*>(view.get());
      if (label != nullptr && label->text != "⚠️") {
        return label->text;
      }
    }
    return "";
  }

  std::shared_ptr<uikit::UIWindow> host = std::make_shared<uikit::UIWindow>();
  testing::UiTester tester{clock, runtime};
};

TEST_F(TokenErrorBannerTest, TheBannerSlidesInBelowTheStatusBarAndMatchesItsSnapshot) {
  TokenErrorBanner::showTokenErrorBannerOnMainApp(kExpired);
  auto banner = host->viewWithTag(kTokenErrorBannerTag);
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->frame(), CGRectMake(0, host->safeAreaInsets().top, 390, 80));
  const auto* slide = banner->layer().animationForKey("position");
  ASSERT_NE(slide, nullptr);
  EXPECT_EQ(slide->curve.kind, uikit::AnimationCurve::Kind::spring);
  EXPECT_DOUBLE_EQ(slide->curve.damping, 0.8);
  EXPECT_EQ(banner->presentation().frame.origin.y, -80);
  tester.pump(0.25);
  EXPECT_GT(banner->presentation().frame.origin.y, -80);
  ASSERT_TRUE(tester.advanceUntil([&] { return banner->layer().animationKeys().empty(); }, 1));
  testing::expectSnapshotMatches(fixturePath("token_error_banner.json"));
}

TEST_F(TokenErrorBannerTest, ASecondBannerReplacesTheFirst) {
  TokenErrorBanner::showTokenErrorBannerOnMainApp("first");
  tester.pump(1);
  TokenErrorBanner::showTokenErrorBannerOnMainApp("second");
  tester.pump(1);
  EXPECT_EQ(bannerCount(), 1u);
  EXPECT_EQ(bannerMessage(), "second");
}

TEST_F(TokenErrorBannerTest, EachShowRemovesWhateverBannerIsThere15SecondsLater) {
  TokenErrorBanner::showTokenErrorBannerOnMainApp("first");
  tester.pump(10);
  TokenErrorBanner::showTokenErrorBannerOnMainApp("second");
  tester.pump(4.9);
  ASSERT_EQ(bannerCount(), 1u);
  // The first banner's timer takes the second banner away: it slides up, then goes.
  tester.pump(0.2);
  auto banner = host->viewWithTag(kTokenErrorBannerTag);
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->frame().origin.y, -80);
  EXPECT_LT(banner->presentation().frame.origin.y, host->safeAreaInsets().top);
  tester.pump(0.2);
  EXPECT_EQ(bannerCount(), 0u);

  // A banner shown before the second show's timer runs out is the one that timer removes.
  tester.pump(5);
  TokenErrorBanner::showTokenErrorBannerOnMainApp("third");
  tester.pump(4.5);
  EXPECT_EQ(bannerCount(), 1u);
  tester.pump(1);
  EXPECT_EQ(bannerCount(), 0u);
}

TEST_F(TokenErrorBannerTest, TheCloseButtonSlidesTheBannerOutAndTheTimerFindsNothing) {
  TokenErrorBanner::showTokenErrorBannerOnMainApp(kExpired);
  tester.pump(0.6);  // slid in
  ASSERT_TRUE(tester.tap(descendant(byTag(kTokenErrorBannerTag), byText("✕"))));
  EXPECT_EQ(bannerCount(), 1u);  // on its way up
  tester.pump(0.35);
  EXPECT_EQ(bannerCount(), 0u);
  EXPECT_EQ(host->viewWithTag(kTokenErrorBannerTag), nullptr);
  tester.pump(15);
  EXPECT_EQ(host->subviews().size(), 0u);

  // A control outside a banner is left where it is.
  auto loose = std::make_shared<uikit::UIButton>(CGRectMake(0, 0, 10, 10));
  host->addSubview(loose);
  TokenErrorBanner::handleDismissBanner(*loose);
  tester.pump(1);
  EXPECT_EQ(loose->superview(), host.get());
}

TEST_F(TokenErrorBannerTest, TheSettingsButtonRemovesTheBannerAndAsksForTheBackupScreen) {
  int asked = 0;
  const auto token = notifications.addObserver("OpenBackupSettings", [&](const auto& posted) {
    ++asked;
    EXPECT_FALSE(posted.object.has_value());
  });
  TokenErrorBanner::showTokenErrorBannerOnMainApp(kExpired);
  tester.pump(0.6);  // slid in
  ASSERT_TRUE(tester.tap(byText("⚙️ Mở cấu hình Cloud")));
  EXPECT_EQ(bannerCount(), 0u);
  tester.pump();
  EXPECT_EQ(asked, 1);

  // Without a banner it still asks.
  TokenErrorBanner::handleOpenSettingsFromBanner();
  tester.pump();
  EXPECT_EQ(asked, 2);
  notifications.removeObserver(token);
}

TEST_F(TokenErrorBannerTest, WithoutAKeyWindowNothingIsShown) {
  host->setHidden(true);
  ASSERT_EQ(uikit::UIApplication::sharedApplication().keyWindow(), nullptr);
  TokenErrorBanner::showTokenErrorBannerOnMainApp(kExpired);
  tester.pump(16);
  EXPECT_EQ(host->viewWithTag(kTokenErrorBannerTag), nullptr);
  EXPECT_TRUE(host->subviews().empty());
}

TEST_F(TokenErrorBannerTest, TheBannerGoesToTheKeyWindowNotTheFirstOne) {
  auto second = std::make_shared<uikit::UIWindow>();
  second->makeKeyAndVisible();
  TokenErrorBanner::showTokenErrorBannerOnMainApp(kExpired);
  EXPECT_EQ(host->viewWithTag(kTokenErrorBannerTag), nullptr);
  EXPECT_NE(second->viewWithTag(kTokenErrorBannerTag), nullptr);
}

}  // namespace
}  // namespace tarsek::ui
