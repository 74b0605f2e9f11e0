#include "platform/uikit/view_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/uikit/alert_controller.h"
#include "platform/uikit/button.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {
namespace {

using testing::byTestId;
using testing::byText;
using Log = std::vector<std::string>;

// A controller that writes down each step of its life as "name:step".
class Recorder : public UIViewController {
 public:
  // The log is held by reference, so it must outlive the recorder; the fixture's member does,
  // since test bodies finish before the fixture is destroyed.
  Recorder(std::string name, Log& log) : name_(std::move(name)), log_(log) {}
  std::string className() const override { return "Recorder"; }

 protected:
  void viewDidLoad() override { note("load"); }
  // The asterisk marks an animated appearance. The other steps drop the flag, so the log cannot
  // tell an animated disappearance from a plain one.
  void viewWillAppear(bool animated) override { note(animated ? "will appear*" : "will appear"); }
  void viewDidAppear(bool) override { note("did appear"); }
  void viewWillDisappear(bool) override { note("will disappear"); }
  void viewDidDisappear(bool) override { note("did disappear"); }

 private:
  void note(const char* step) { log_.push_back(name_ + ":" + step); }
  std::string name_;
  Log& log_;
};

// Gives each test a fresh log, a window that is still hidden, and a tester. A test calls `show` to
// bring a root on screen, then usually discards the root's own steps with `taken` before the part
// it examines.
class ViewControllerTest : public testing::ToolkitTest {
 protected:
  // Puts `root` in a shown window.
  void show(const std::shared_ptr<UIViewController>& root) {
    // The root goes in while the window is hidden, so its appearance steps run when the window is
    // made visible and are already in the log when this returns.
    window->setRootViewController(root);
    window->makeKeyAndVisible();
  }
  // Hands over the steps so far and leaves the log empty in one go, so a step can't be counted by
  // two expectations.
  Log taken() { return std::exchange(log, {}); }

  // Declared before the window so that it is destroyed after it: controllers the window still
  // holds keep a reference to this log.
  Log log;
  std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>();
  testing::UiTester tester{clock, runtime};
};

// Follows a root through loading, attachment, showing, replacement and hiding. Loading and
// appearing are separate: asking for the view loads it, attaching it to a hidden window only
// places and sizes it, and the appearance steps wait for the window to show.
TEST_F(ViewControllerTest, TheViewLoadsOnceOnFirstUseAndFillsTheWindow) {
  auto root = std::make_shared<Recorder>("root", log);
  EXPECT_FALSE(root->isViewLoaded());
  EXPECT_EQ(root->viewIfLoaded(), nullptr);
  auto view = root->view();
  EXPECT_EQ(root->view(), view);
  EXPECT_EQ(taken(), (Log{"root:load"}));

  window->setRootViewController(root);  // a hidden window: no appearance yet
  EXPECT_EQ(view->superview(), window.get());
  EXPECT_EQ(view->frame(), window->bounds());
  EXPECT_TRUE(taken().empty());
  window->makeKeyAndVisible();
  EXPECT_EQ(taken(), (Log{"root:will appear", "root:did appear"}));
  // Events climb from the view to its controller, and from there to the view's superview, which
  // for a root is the window.
  EXPECT_EQ(view->nextResponder(), root.get());
  EXPECT_EQ(root->nextResponder(), window.get());

  // A new root replaces the old one's view, each with its appearance.
  auto other = std::make_shared<Recorder>("other", log);
  window->setRootViewController(other);
  EXPECT_EQ(taken(), (Log{"root:will disappear", "root:did disappear", "other:load",
                          "other:will appear", "other:did appear"}));
  EXPECT_EQ(view->superview(), nullptr);
  // Hiding the window counts as leaving the screen, so the root gets both disappearance steps
  // though its view was not removed by a new root.
  window->setHidden(true);
  EXPECT_EQ(taken(), (Log{"other:will disappear", "other:did disappear"}));
}

// Runs the same sheet through two rounds of presenting and dismissing, to show that the view is
// kept between them: one load in the log, but four appearance steps per round.
TEST_F(ViewControllerTest, APresentedControllerLoadsOnceAndAppearsEachTime) {
  auto root = std::make_shared<Recorder>("root", log);
  show(root);
  auto sheet = std::make_shared<Recorder>("sheet", log);
  taken();
  int completions = 0;
  // Each round adds two completions, one for presenting and one for dismissing. Round 0 counts 0,
  // 1, 2 and is set back to 1; round 1 counts 1, 2, 3. That way `completions` equals `round` at
  // the start of both.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    root->presentViewController(sheet, true, [&completions] { ++completions; });
    EXPECT_EQ(root->presentedViewController(), sheet);
    EXPECT_EQ(sheet->presentingViewController(), root.get());
    EXPECT_TRUE(sheet->isBeingPresented());
    // The sheet is on its way up: appearing, not yet appeared, no completion.
    tester.pump(0.2);
    EXPECT_EQ(completions, round);
    EXPECT_EQ(sheet->appearanceState(), UIAppearanceState::appearing);
    // The slide is unfinished after 0.2 seconds and done by 0.4, so the two pumps fall on either
    // side of its end.
    tester.pump(0.2);
    EXPECT_EQ(completions, round + 1);
    EXPECT_FALSE(sheet->isBeingPresented());
    // The sheet leaves the top 57 points free and reaches the bottom of the 844-point screen: 57 +
    // 787 = 844.
    EXPECT_EQ(sheet->view()->frame(), CGRectMake(0, 57, 390, 787));  // a page sheet
    EXPECT_EQ(sheet->view()->window(), window.get());

    // Sent to the sheet itself. It presents nothing, so the request dismisses the sheet from its
    // presenter.
    sheet->dismissViewControllerAnimated(false, [&completions] { ++completions; });
    EXPECT_EQ(completions, round + 1);  // never before the call returns
    tester.pump();
    EXPECT_EQ(completions, round + 2);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(sheet->presentingViewController(), nullptr);
    EXPECT_EQ(sheet->viewIfLoaded()->superview(), nullptr);
    completions = round + 1;
  }
  // A sheet leaves its presenter on the screen: the root saw no appearance steps.
  EXPECT_EQ(taken(), (Log{"sheet:load", "sheet:will appear*", "sheet:did appear",
                          "sheet:will disappear", "sheet:did disappear", "sheet:will appear*",
                          "sheet:did appear", "sheet:will disappear", "sheet:did disappear"}));
}

// Unlike a sheet, a full-screen cover hides the presenter's view, so both controllers go through
// appearance steps, and dismissing reverses them.
TEST_F(ViewControllerTest, AFullScreenPresentationTakesThePresenterOffTheScreen) {
  auto root = std::make_shared<Recorder>("root", log);
  show(root);
  auto cover = std::make_shared<Recorder>("cover", log);
  cover->modalPresentationStyle = UIModalPresentationStyle::fullScreen;
  taken();
  // Both will steps come before both did steps, and in each pair the controller being presented
  // goes first.
  root->presentViewController(cover, false, nullptr);
  tester.pump();
  EXPECT_EQ(taken(), (Log{"cover:load", "cover:will appear", "root:will disappear",
                          "cover:did appear", "root:did disappear"}));
  EXPECT_EQ(cover->view()->frame(), window->bounds());
  EXPECT_TRUE(root->view()->isHidden());
  // Sent to the presenter this time. The dismissal is animated, which is why the root's return is
  // logged with an asterisk.
  root->dismissViewControllerAnimated(true, nullptr);
  EXPECT_TRUE(cover->isBeingDismissed());
  tester.pump(0.31);
  EXPECT_EQ(taken(), (Log{"cover:will disappear", "root:will appear*", "cover:did disappear",
                          "root:did appear"}));
  EXPECT_FALSE(root->view()->isHidden());
}

// Builds a chain root, first, second, third, and checks which requests are refused and how much of
// the chain a dismissal removes.
TEST_F(ViewControllerTest, OnePresentationAtATimeAndDismissalTakesWhatIsAbove) {
  auto root = std::make_shared<Recorder>("root", log);
  auto first = std::make_shared<Recorder>("first", log);
  auto second = std::make_shared<Recorder>("second", log);
  auto third = std::make_shared<Recorder>("third", log);
  // Off the screen, nothing is presented.
  bool ran = false;
  // The root is in no window yet. The refused call drops its completion instead of saving it for
  // later, so `ran` stays false even after a pump.
  root->presentViewController(first, false, [&ran] { ran = true; });
  tester.pump();
  EXPECT_FALSE(ran);
  EXPECT_EQ(root->presentedViewController(), nullptr);

  show(root);
  root->presentViewController(first, false, nullptr);
  // Made before any pump, so the presenter is busy from the moment of the first call, not from
  // when the cover has arrived. The refused controller stays free to be presented by another one
  // below.
  root->presentViewController(second, false, [&ran] { ran = true; });  // busy: ignored
  tester.pump();
  EXPECT_FALSE(ran);
  EXPECT_EQ(root->presentedViewController(), first);
  // The pumps between these calls let each controller get on screen before it presents the next,
  // since one that is off screen can't present.
  first->presentViewController(second, false, nullptr);
  tester.pump();
  second->presentViewController(third, false, nullptr);
  tester.pump();
  taken();
  // Sent to the middle one, the dismissal takes what it presents and all above.
  first->dismissViewControllerAnimated(false, [&ran] { ran = true; });
  tester.pump();
  EXPECT_TRUE(ran);
  EXPECT_EQ(first->presentedViewController(), nullptr);
  EXPECT_EQ(root->presentedViewController(), first);
  // The topmost controller goes first in both the will and the did steps. The first controller
  // logs nothing, because it stays presented.
  EXPECT_EQ(taken(), (Log{"third:will disappear", "second:will disappear", "third:did disappear",
                          "second:did disappear"}));
  EXPECT_EQ(third->viewIfLoaded()->superview(), nullptr);
  // With nothing to dismiss the completion still runs, later.
  ran = false;
  // By now the third controller neither presents nor is presented. A dismissal with nothing to do
  // still reports completion, unlike a refused presentation, but only after the call has returned.
  third->dismissViewControllerAnimated(false, [&ran] { ran = true; });
  EXPECT_FALSE(ran);
  tester.pump();
  EXPECT_TRUE(ran);
}

TEST_F(ViewControllerTest, AControllerBeingDismissedPresentsNothingThatItsDismissalWouldOrphan) {
  auto root = std::make_shared<Recorder>("root", log);
  show(root);
  auto going =
      UIAlertController::alertControllerWithTitle("Going", "", UIAlertControllerStyle::alert);
  root->presentViewController(going, false, nullptr);
  tester.pump();
  root->dismissViewControllerAnimated(true, nullptr);
  ASSERT_TRUE(going->isBeingDismissed());

  // Asked during the dismissal, as a completion that walks to the top of the window would.
  auto late = UIAlertController::alertControllerWithTitle("Late", "arrived while the other went",
                                                          UIAlertControllerStyle::alert);
  std::weak_ptr<UIAlertController> lateAlive = late;
  bool ran = false;
  going->presentViewController(late, true, [&ran] { ran = true; });
  late.reset();
  tester.pump(1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  // Nothing holds the refused alert, and no view of it stays on the window to be drawn after
  // its controller has gone.
  EXPECT_TRUE(lateAlive.expired());
  EXPECT_EQ(snapshotText(screenSnapshot()).find("alertTitle"), std::string::npos);
  EXPECT_EQ(window->subviews(), std::vector<std::shared_ptr<UIView>>{root->view()});

  // Once the dismissal is over the same presentation goes through.
  auto again =
      UIAlertController::alertControllerWithTitle("Late", "", UIAlertControllerStyle::alert);
  root->presentViewController(again, false, nullptr);
  tester.pump();
  EXPECT_EQ(root->presentedViewController(), again);
}

TEST_F(ViewControllerTest, EachPresentationStyleHasItsPlaceOnPhoneAndTablet) {
  struct Case {
    UIUserInterfaceIdiom idiom;
    UIModalPresentationStyle style;
    UIModalPresentationStyle effective;
    CGRect frame;
  };
  using S = UIModalPresentationStyle;
  const auto phone = UIUserInterfaceIdiom::phone;
  const auto pad = UIUserInterfaceIdiom::pad;
  // The phone screen is 390 by 844 and the tablet 820 by 1180. The form sheet is centred: 140 +
  // 540 + 140 = 820 and 280 + 620 + 280 = 1180. The tablet's page sheet is centred across, 58 +
  // 704 + 58 = 820, and reaches the bottom, 34 + 1146 = 1180.
  const Case cases[] = {
      {phone, S::automatic, S::pageSheet, CGRectMake(0, 57, 390, 787)},
      {phone, S::formSheet, S::pageSheet, CGRectMake(0, 57, 390, 787)},
      {phone, S::popover, S::pageSheet, CGRectMake(0, 57, 390, 787)},
      {phone, S::fullScreen, S::fullScreen, CGRectMake(0, 0, 390, 844)},
      {phone, S::overFullScreen, S::overFullScreen, CGRectMake(0, 0, 390, 844)},
      {pad, S::formSheet, S::formSheet, CGRectMake(140, 280, 540, 620)},
      {pad, S::pageSheet, S::pageSheet, CGRectMake(58, 34, 704, 1146)},
  };
  for (const auto& c : cases) {
    // Packs both enum values into one number for the failure message: a form sheet, value 2,
    // traces as 20 plus the idiom's value.
    SCOPED_TRACE(static_cast<int>(c.style) * 10 + static_cast<int>(c.idiom));
    // Set before the window and controllers are made, so the whole case runs on the one device
    // kind.
    UIDevice::currentDevice().setUserInterfaceIdiom(c.idiom);
    auto host = std::make_shared<UIWindow>();
    auto root = std::make_shared<UIViewController>();
    host->setRootViewController(root);
    host->makeKeyAndVisible();
    auto shown = std::make_shared<UIViewController>();
    shown->modalPresentationStyle = c.style;
    EXPECT_EQ(shown->effectivePresentationStyle(), c.effective);
    root->presentViewController(shown, false, nullptr);
    tester.pump();
    EXPECT_EQ(shown->view()->frame(), c.frame);
    root->dismissViewControllerAnimated(false, nullptr);
    tester.pump();
  }
}

TEST_F(ViewControllerTest, TheInterfaceStyleAndOrientationsFollowTheControllers) {
  auto root = std::make_shared<UIViewController>();
  auto navigation = std::make_shared<UINavigationController>(root);
  show(navigation);
  auto sheet = std::make_shared<UIViewController>();
  EXPECT_EQ(root->userInterfaceStyle(), UIUserInterfaceStyle::light);
  // The override is a plain field that notifies nobody, so the child's new answer has to come from
  // looking up its parent at the time of the call.
  navigation->overrideUserInterfaceStyle = UIUserInterfaceStyle::dark;
  EXPECT_EQ(root->userInterfaceStyle(), UIUserInterfaceStyle::dark);  // from its parent
  root->presentViewController(sheet, false, nullptr);
  tester.pump();
  EXPECT_EQ(sheet->userInterfaceStyle(), UIUserInterfaceStyle::dark);  // from its presenter
  sheet->overrideUserInterfaceStyle = UIUserInterfaceStyle::light;
  EXPECT_EQ(sheet->userInterfaceStyle(), UIUserInterfaceStyle::light);
  EXPECT_EQ(navigation->visibleViewController(), sheet.get());
  // A container's own view is the system background of its appearance, under the status bar.
  EXPECT_EQ(navigation->view()->backgroundColor(), UIColor::whiteColor());
  // The background is chosen when the view loads. The first container loaded while light and stays
  // white although its override is now dark; this one gets its override before its first `view`
  // call and so loads black.
  auto dark = std::make_shared<UINavigationController>(std::make_shared<UIViewController>());
  dark->overrideUserInterfaceStyle = UIUserInterfaceStyle::dark;
  EXPECT_EQ(dark->view()->backgroundColor(), UIColor::blackColor());

  EXPECT_EQ(root->supportedInterfaceOrientations(), UIInterfaceOrientationMaskAllButUpsideDown);
  UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiom::pad);
  EXPECT_EQ(root->supportedInterfaceOrientations(), UIInterfaceOrientationMaskAll);
  // The override is private here yet still takes effect: the container calls it through the base
  // class, where it is public and virtual.
  class PortraitOnly : public UIViewController {
    unsigned long supportedInterfaceOrientations() const override {
      return UIInterfaceOrientationMaskPortrait;
    }
  };
  navigation->pushViewController(std::make_shared<PortraitOnly>(), false);
  // The container answers with its top controller's orientations, so a push can narrow what is
  // accepted.
  EXPECT_EQ(navigation->supportedInterfaceOrientations(), UIInterfaceOrientationMaskPortrait);
}

// Walks a stack through a push, the back button, a refused pop, a pop to the root and hiding the
// bar, checking frames and the order of steps at each stage.
TEST_F(ViewControllerTest, ANavigationStackShowsItsTopBelowTheBar) {
  auto list = std::make_shared<Recorder>("list", log);
  list->setTitle("Bản sao lưu");
  int added = 0;
  list->navigationItem().setRightBarButtonItem(std::make_shared<UIBarButtonItem>(
      UIBarButtonSystemItem::add, [&added](UIBarButtonItem&) { ++added; }));
  auto navigation = std::make_shared<UINavigationController>(list);
  show(navigation);
  EXPECT_EQ(taken(), (Log{"list:load", "list:will appear", "list:did appear"}));
  EXPECT_EQ(list->navigationController(), navigation.get());
  EXPECT_EQ(list->parentViewController(), navigation.get());
  UINavigationBar* bar = navigation->navigationBar();
  // The bar starts at 47 and is 44 high, so the content begins at 91 and gets the remaining 844 -
  // 91 = 753 points.
  EXPECT_EQ(bar->frame(), CGRectMake(0, 47, 390, 44));
  EXPECT_EQ(list->view()->frame(), CGRectMake(0, 91, 390, 753));
  EXPECT_EQ(bar->titleLabel()->text, "Bản sao lưu");
  ASSERT_TRUE(tester.tap(byText("+")));
  EXPECT_EQ(added, 1);

  auto detail = std::make_shared<Recorder>("detail", log);
  detail->setTitle("Chi tiết");
  navigation->pushViewController(detail, true);
  navigation->pushViewController(detail, true);  // already in the stack: ignored
  EXPECT_EQ(navigation->viewControllers().size(), 2u);
  // Read before any pump: the load and will steps run inside the push, and the repeated push added
  // none of its own.
  EXPECT_EQ(taken(), (Log{"detail:load", "list:will disappear", "detail:will appear*"}));
  tester.pump(0.2);
  EXPECT_GT(detail->view()->presentation().frame.origin.x, 0);      // still sliding in
  EXPECT_EQ(detail->view()->frame(), CGRectMake(0, 91, 390, 753));  // its model frame at once
  tester.pump(0.2);
  EXPECT_EQ(taken(), (Log{"list:did disappear", "detail:did appear"}));
  EXPECT_EQ(list->view()->superview(), nullptr);
  EXPECT_EQ(list->view()->frame(), CGRectMake(0, 91, 390, 753));  // put back for its return
  EXPECT_EQ(bar->titleLabel()->text, "Chi tiết");
  // The bar now follows the new top's navigation item, so the list's add button is gone.
  EXPECT_TRUE(tester.findAll(byText("+")).empty());

  // The back button says where it goes back to, and goes.
  ASSERT_TRUE(tester.tap(byText("‹ Bản sao lưu")));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(taken(), (Log{"detail:will disappear", "list:will appear*", "detail:did disappear",
                          "list:did appear"}));
  EXPECT_EQ(navigation->topViewController(), list.get());
  EXPECT_EQ(detail->parentViewController(), nullptr);
  EXPECT_EQ(navigation->popViewControllerAnimated(false), nullptr);  // the root stays

  // Popping to the root from three deep shows only the top one leaving.
  auto a = std::make_shared<Recorder>("a", log);
  auto b = std::make_shared<Recorder>("b", log);
  navigation->pushViewController(a, false);
  navigation->pushViewController(b, false);
  tester.pump();
  taken();
  // The result lists the popped controllers from the bottom of the stack up. The middle one logs
  // nothing, since it already disappeared when it was covered.
  const auto popped = navigation->popToRootViewControllerAnimated(false);
  tester.pump();
  EXPECT_EQ(popped, (std::vector<std::shared_ptr<UIViewController>>{a, b}));
  EXPECT_EQ(taken(),
            (Log{"b:will disappear", "list:will appear", "b:did disappear", "list:did appear"}));
  // Without the bar the content takes the whole window, and the frame changes without a pump.
  navigation->setNavigationBarHidden(true);
  EXPECT_EQ(list->view()->frame(), window->bounds());
}

// Where a view lies in window points (the windows here cover the screen).
CGRect onScreen(const UIView& view) {
  return view.convertRectToView(view.bounds(), nullptr);
}

// The bar lies below the top safe-area inset across the screen, its buttons inside the safe
// area, the title centred on it between them, and the top controller's view below the bar.
void expectBarInsideSafeArea(UINavigationController& navigation) {
  const CGRect screen = UIScreen::mainScreen().bounds();
  const UIEdgeInsets safe = UIScreen::mainScreen().safeAreaInsets();
  UINavigationBar* bar = navigation.navigationBar();
  const CGRect barFrame = onScreen(*bar);
  EXPECT_EQ(barFrame, CGRectMake(0, safe.top, screen.size.width, 44));
  CGFloat leftEnd = safe.left;
  CGFloat rightStart = screen.size.width - safe.right;
  int buttons = 0;
  for (const auto& subview : bar->subviews()) {
    if (dynamic_cast<const UIButton*>(subview.get()) == nullptr) {
      continue;
    }
    ++buttons;
    const CGRect frame = onScreen(*subview);
    EXPECT_GE(frame.minX(), safe.left) << subview->accessibilityLabel();
    EXPECT_LE(frame.maxX(), screen.size.width - safe.right) << subview->accessibilityLabel();
    EXPECT_EQ(frame.minY(), barFrame.minY());
    if (frame.midX() < screen.size.width / 2) {
      leftEnd = std::max(leftEnd, frame.maxX());
    } else {
      rightStart = std::min(rightStart, frame.minX());
    }
  }
  EXPECT_EQ(buttons, 2);
  const CGRect title = onScreen(*bar->titleLabel());
  EXPECT_GE(title.minX(), leftEnd);
  EXPECT_LE(title.maxX(), rightStart);
  EXPECT_GT(title.size.width, 0);
  EXPECT_DOUBLE_EQ(title.midX(), (safe.left + screen.size.width - safe.right) / 2);
  const CGRect content = onScreen(*navigation.topViewController()->view());
  EXPECT_EQ(content, CGRectMake(0, barFrame.maxY(), screen.size.width,
                                screen.size.height - barFrame.maxY()));
}

TEST_F(ViewControllerTest, TheBarAndItsItemsFollowEachTurnInsideTheSafeArea) {
  struct Case {
    const char* description;
    UIUserInterfaceIdiom idiom;
    UIDeviceOrientation from;
    UIDeviceOrientation to;
  };
  const Case cases[] = {
      {"phone, portrait to landscape", UIUserInterfaceIdiom::phone, UIDeviceOrientation::portrait,
       UIDeviceOrientation::landscapeLeft},
      {"phone, landscape to portrait", UIUserInterfaceIdiom::phone,
       UIDeviceOrientation::landscapeRight, UIDeviceOrientation::portrait},
      {"tablet, portrait to landscape", UIUserInterfaceIdiom::pad, UIDeviceOrientation::portrait,
       UIDeviceOrientation::landscapeRight},
      {"tablet, landscape to portrait", UIUserInterfaceIdiom::pad,
       UIDeviceOrientation::landscapeLeft, UIDeviceOrientation::portrait},
  };
  for (const Case& c : cases) {
    for (const bool presented : {false, true}) {
      SCOPED_TRACE(std::string(c.description) + (presented ? ", presented" : ", window's root"));
      UIDevice::currentDevice().setUserInterfaceIdiom(c.idiom);
      UIDevice::currentDevice().setOrientation(c.from);
      auto shown = std::make_shared<UIWindow>();
      shown->makeKeyAndVisible();
      auto top = std::make_shared<UIViewController>();
      top->setTitle("Tarsek Backup");
      int closed = 0;
      top->navigationItem().leftBarButtonItem =
          std::make_shared<UIBarButtonItem>("📋 Logs", UIBarButtonItemStyle::plain, nullptr);
      top->navigationItem().setRightBarButtonItem(std::make_shared<UIBarButtonItem>(
          "X", UIBarButtonItemStyle::done, [&closed](UIBarButtonItem&) { ++closed; }));
      auto navigation = std::make_shared<UINavigationController>(top);
      if (presented) {
        shown->setRootViewController(std::make_shared<UIViewController>());
        navigation->modalPresentationStyle = UIModalPresentationStyle::fullScreen;
        shown->rootViewController()->presentViewController(navigation, true, nullptr);
      } else {
        shown->setRootViewController(navigation);
      }
      ASSERT_TRUE(tester.settle());
      expectBarInsideSafeArea(*navigation);

      UIDevice::currentDevice().setOrientation(c.to);
      ASSERT_TRUE(tester.settle());
      EXPECT_EQ(onScreen(*navigation->view()), UIScreen::mainScreen().bounds());
      expectBarInsideSafeArea(*navigation);
      EXPECT_FALSE(navigation->navigationBar()->titleLabel()->isTruncated());
      // Reachable where the bar put it.
      ASSERT_TRUE(tester.tap(byText("X")));
      EXPECT_EQ(closed, 1);

      // A title too long for the room between the items is shortened there, still centred.
      std::string longTitle;
      for (int i = 0; i < 8; ++i) {
        longTitle += "Một tiêu đề rất dài cho thanh điều hướng ";
      }
      top->setTitle(longTitle);
      expectBarInsideSafeArea(*navigation);
      EXPECT_TRUE(navigation->navigationBar()->titleLabel()->isTruncated());

      shown->setHidden(true);
      shown->setRootViewController(nullptr);
      ASSERT_TRUE(tester.settle());
    }
  }
  UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiom::phone);
}

TEST_F(ViewControllerTest, AChildThatOutlivesItsContainerHasNoParent) {
  auto list = std::make_shared<Recorder>("list", log);
  auto navigation = std::make_shared<UINavigationController>(list);
  ASSERT_EQ(list->parentViewController(), navigation.get());
  // This was the container's last owner, while the test still holds the child. The child keeps its
  // parent as a plain pointer, so it must be cleared as the container is destroyed, or both
  // lookups below would follow a dangling pointer.
  navigation.reset();
  EXPECT_EQ(list->parentViewController(), nullptr);
  EXPECT_EQ(list->navigationController(), nullptr);
}

TEST_F(ViewControllerTest, TheBarShowsTheLeftItemOrTheBackButtonsOwnTitle) {
  auto list = std::make_shared<UIViewController>();
  list->setTitle("Một tiêu đề rất dài");
  list->navigationItem().backButtonTitle = "Danh sách";
  auto navigation = std::make_shared<UINavigationController>(list);
  show(navigation);
  auto edit = std::make_shared<UIViewController>();
  navigation->pushViewController(edit, false);
  tester.pump();
  EXPECT_EQ(tester.findAll(byText("‹ Danh sách")).size(), 1u);
  bool cancelled = false;
  auto cancel = std::make_shared<UIBarButtonItem>(
      UIBarButtonSystemItem::cancel, [&cancelled](UIBarButtonItem&) { cancelled = true; });
  cancel->accessibilityIdentifier = "cancel";
  edit->navigationItem().leftBarButtonItem = cancel;
  auto save = std::make_shared<UIBarButtonItem>(UIBarButtonSystemItem::save, nullptr);
  save->enabled = false;
  edit->navigationItem().setRightBarButtonItem(save);
  // The navigation item is a plain struct, so assigning its fields tells the bar nothing; the
  // refresh makes it read the items again.
  navigation->navigationBar()->refresh();
  EXPECT_TRUE(tester.findAll(byText("‹ Danh sách")).empty());
  ASSERT_TRUE(tester.tap(byTestId("cancel")));
  EXPECT_TRUE(cancelled);
  // Kept by value, because the snapshot it is read from is a temporary that ends with this
  // statement. The bar is the last child of the container's view, after the content.
  const auto bar = screenSnapshot()["windows"][0]["children"][0]["children"];
  const auto& barEntry = bar[bar.size() - 1];
  EXPECT_EQ(barEntry["kind"], "UINavigationBar");
  EXPECT_EQ(barEntry["children"][1]["title"], "Save");
  EXPECT_EQ(barEntry["children"][1]["enabled"], false);
  EXPECT_EQ(barEntry["children"][1]["font"]["name"], ".SFUI-Bold");
}

TEST_F(ViewControllerTest, TheSnapshotNamesEachControllersViewAndItsPresentation) {
  auto root = std::make_shared<UIViewController>();
  root->setTitle("Cài đặt");
  show(root);
  auto sheet = std::make_shared<UIViewController>();
  sheet->overrideUserInterfaceStyle = UIUserInterfaceStyle::dark;
  sheet->modalPresentationStyle = UIModalPresentationStyle::overFullScreen;
  root->presentViewController(sheet, false, nullptr);
  tester.pump();
  const auto children = screenSnapshot()["windows"][0]["children"];
  // Both views sit directly in the window, the presented one after the root's. An assertion, not
  // an expectation, because the lines below index both entries.
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]["controller"], "UIViewController");
  EXPECT_EQ(children[0]["controllerTitle"], "Cài đặt");
  EXPECT_FALSE(children[0].contains("presentation"));
  EXPECT_EQ(children[1]["presentation"], "overFullScreen");
  EXPECT_EQ(children[1]["interfaceStyle"], "dark");
}

}  // namespace
}  // namespace tarsek::platform::uikit
