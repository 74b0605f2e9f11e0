#include "platform/uikit/alert_controller.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/uikit/keyboard.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/scroll_view.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {
namespace {

using testing::AlertOffer;
using testing::byTestId;
using testing::byText;
using testing::byType;

class AlertTest : public testing::ToolkitTest {
 protected:
  void SetUp() override {
    window->setRootViewController(root);
    window->makeKeyAndVisible();
  }
  // An alert asking to delete a backup, noting each handler that runs.
  std::shared_ptr<UIAlertController> deleteAlert(UIAlertControllerStyle style) {
    auto alert = UIAlertController::alertControllerWithTitle("Xoá bản sao lưu?",
                                                             "Không thể hoàn tác.", style);
    for (auto [title, actionStyle] : {std::pair{"Huỷ", UIAlertActionStyle::cancel},
                                      std::pair{"Xoá", UIAlertActionStyle::destructive}}) {
      alert->addAction(UIAlertAction::actionWithTitle(
          title, actionStyle, [this](UIAlertAction& a) { ran.push_back(a.title); }));
    }
    return alert;
  }
  void present(const std::shared_ptr<UIAlertController>& alert) {
    root->presentViewController(alert, true, nullptr);
    ASSERT_TRUE(tester.settle());
  }
  // An alert that asks for a name in its field, as a screen asks for a backup's.
  static std::shared_ptr<UIAlertController> nameAlert(const std::string& message) {
    auto alert = UIAlertController::alertControllerWithTitle("Tạo Sao lưu", message,
                                                             UIAlertControllerStyle::alert);
    alert->addTextFieldWithConfigurationHandler(
        [](UITextField& field) { field.text = "com.example.notes 2027-01-04 13:42"; });
    alert->addAction(UIAlertAction::actionWithTitle("Hủy", UIAlertActionStyle::cancel, nullptr));
    alert->addAction(
        UIAlertAction::actionWithTitle("Tạo", UIAlertActionStyle::defaultStyle, nullptr));
    return alert;
  }

  // Titles in the order the handlers ran. It is not cleared within a test, so later checks list
  // the earlier choices as well.
  std::vector<std::string> ran;
  std::shared_ptr<UIViewController> root = std::make_shared<UIViewController>();
  std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>();
  testing::UiTester tester{clock, runtime};
};

// The box of an alert on the screen, as it shows now (mid-move included).
CGRect shownBox(const UIAlertController& alert) {
  const UIView& box = *alert.viewIfLoaded()->subviews()[0];
  return box.superview()->convertRectToView(box.presentation().frame, nullptr);
}

CGRect onScreen(const UIView& view) {
  return view.convertRectToView(view.bounds(), nullptr);
}

// The whole box of `alert`, its fields and its buttons lie inside the safe area and above
// the keyboard, which is up.
void expectClearOfTheKeyboard(const UIAlertController& alert) {
  ASSERT_TRUE(Keyboard::shared().isVisible());
  const CGFloat keyboardTop = Keyboard::shared().frame().minY();
  const CGRect screen = UIScreen::mainScreen().bounds();
  const UIEdgeInsets safe = UIScreen::mainScreen().safeAreaInsets();
  const CGRect box = shownBox(alert);
  EXPECT_GE(box.minY(), safe.top);
  EXPECT_LE(box.maxY(), keyboardTop);
  EXPECT_GE(box.minX(), safe.left);
  EXPECT_LE(box.maxX(), screen.size.width - safe.right);
  std::vector<const UIView*> parts;
  for (const auto& field : alert.textFields()) {
    parts.push_back(field.get());
  }
  for (const auto& action : alert.actions()) {
    parts.push_back(alert.buttonForAction(*action).get());
  }
  for (const UIView* part : parts) {
    const CGRect frame = onScreen(*part);
    SCOPED_TRACE(part->accessibilityLabel());
    EXPECT_GE(frame.minY(), box.minY());
    EXPECT_LE(frame.maxY(), box.maxY());
    EXPECT_GT(frame.size.height, 0);
  }
}

// The scrolling area of an alert's title and message.
const UIScrollView& textArea(const UIAlertController& alert) {
  for (const auto& view : alert.viewIfLoaded()->subviews()[0]->subviews()) {
    if (auto* area = dynamic_cast<const UIScrollView*>(view.get()); area != nullptr) {
      return *area;
    }
  }
  ADD_FAILURE() << "no text area";
  static const UIScrollView none;
  return none;
}

// Falls back to the working directory when the variable is unset, which then has to be the source
// root for the fixture to be found.
std::string fixturePath(const char* name) {
  const char* root = std::getenv("TARSEK_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/platform/uikit/testdata/" + name;
}

// Covers the whole life of an alert, from the offer to its removal, and the rule that one alert
// runs one handler.
TEST_F(AlertTest, AnAlertOffersItsActionsAndAChosenOneRunsOnceAsTheAlertGoes) {
  EXPECT_EQ(tester.offeredAlert(), std::nullopt);
  auto alert = deleteAlert(UIAlertControllerStyle::alert);
  present(alert);
  const auto offer = tester.offeredAlert();
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->style, "alert");
  EXPECT_EQ(offer->title, "Xoá bản sao lưu?");
  EXPECT_EQ(offer->message, "Không thể hoàn tác.");
  // Listed in the order they were added, each with its style and whether it is enabled.
  EXPECT_EQ(offer->actions, (std::vector<AlertOffer::Action>{{"Huỷ", "cancel", true},
                                                             {"Xoá", "destructive", true}}));
  testing::expectSnapshotMatches(fixturePath("alert.json"));

  // Two quick taps on the button before the alert has gone (the second meets the backdrop,
  // the box having left at once in the model): the handler runs once.
  auto button = alert->buttonForAction(*alert->actions()[1]);
  // Measured once, before the first tap, so that both taps land on the same point of the screen.
  const CGPoint centre = testing::UiTester::screenCentre(*button);
  for (int i = 0; i < 2; ++i) {
    auto finger = tester.touches().down(centre);
    tester.touches().up(finger);
  }
  // Chosen again in code before it has gone: still once.
  alert->chooseAction(alert->actions()[1]);
  // The other action is dropped as well: the latch belongs to the alert, not to the action chosen.
  alert->chooseAction(alert->actions()[0]);
  EXPECT_TRUE(ran.empty());  // it runs once the alert has gone
  // Lets the dismissal finish, and with it the completion that runs the handler.
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(ran, (std::vector<std::string>{"Xoá"}));
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(tester.offeredAlert(), std::nullopt);
  // The alert is still held here, so its view exists; it must have been taken out of the
  // hierarchy.
  EXPECT_EQ(alert->viewIfLoaded()->superview(), nullptr);

  // Once more, through the test API.
  auto again = deleteAlert(UIAlertControllerStyle::alert);
  // A new alert is needed because a controller that has had its choice never accepts another.
  present(again);
  ASSERT_TRUE(tester.chooseAction("Huỷ"));
  // Checked without settling first, so the test API has to return with the alert gone and the
  // handler run.
  EXPECT_EQ(ran, (std::vector<std::string>{"Xoá", "Huỷ"}));
  EXPECT_EQ(tester.offeredAlert(), std::nullopt);
}

// Checks that the backdrop blocks touches, then the frames of a pair and of a stack of buttons.
TEST_F(AlertTest, AnAlertCoversTheScreenAndPlacesItsButtons) {
  // Low on the screen and well away from the centred box, so only the backdrop can keep the tap
  // from reaching it.
  auto behind = std::make_shared<UIButton>(CGRectMake(0, 700, 390, 100));
  behind->setTitle("Behind", UIControlStateNormal);
  root->view()->addSubview(behind);
  auto alert = deleteAlert(UIAlertControllerStyle::alert);
  present(alert);
  // The tap is expected to fail. The empty substring accepts whatever message the failure carries.
  EXPECT_NONFATAL_FAILURE(tester.tap(byText("Behind")), "");
  // Two actions sit side by side, the cancel one on the left.
  const CGRect cancel = alert->buttonForAction(*alert->actions()[0])->frame();
  const CGRect remove = alert->buttonForAction(*alert->actions()[1])->frame();
  EXPECT_EQ(cancel.origin.x, 0);
  // Half of the box's 270, as each button of a pair takes half the width.
  EXPECT_EQ(remove.origin.x, 135);
  EXPECT_EQ(cancel.origin.y, remove.origin.y);
  EXPECT_EQ(alert->buttonForAction(*alert->actions()[0])->titleLabel()->font.fontName,
            ".SFUI-Bold");
  // The destructive style sets a title colour of its own, whereas the cancel button keeps the
  // tint.
  EXPECT_EQ(alert->buttonForAction(*alert->actions()[1])->currentTitleColor(),
            UIColor::systemRedColor());
  const UIView& box = *alert->view()->subviews()[0];
  // The centre of the screen: 390 / 2 = 195 and 844 / 2 = 422. The vertical check allows for
  // rounding, since the box's height comes from measured text.
  EXPECT_EQ(box.frame().midX(), 195);
  EXPECT_DOUBLE_EQ(box.frame().midY(), 422);
  // A second cancel action is refused; a third action stacks them, the cancel one last.
  EXPECT_FALSE(
      alert->addAction(UIAlertAction::actionWithTitle("x", UIAlertActionStyle::cancel, nullptr)));
  auto three = deleteAlert(UIAlertControllerStyle::alert);
  three->addAction(
      UIAlertAction::actionWithTitle("Giữ", UIAlertActionStyle::defaultStyle, nullptr));
  // Never presented: asking for the view loads it, which is enough to lay out the buttons and fill
  // the lookup.
  three->view();
  // The stack runs from the destructive action through the default one to the cancel one, at y0,
  // y0 + 44 and y0 + 88, although the cancel action was added first.
  const CGFloat y0 = three->buttonForAction(*three->actions()[1])->frame().origin.y;
  EXPECT_EQ(three->buttonForAction(*three->actions()[2])->frame().origin.y, y0 + 44);
  EXPECT_EQ(three->buttonForAction(*three->actions()[0])->frame().origin.y, y0 + 88);
}

TEST_F(AlertTest, TheBackdropOfAnAlertThatHasGoneDrawsWithoutItsTexts) {
  auto alert = deleteAlert(UIAlertControllerStyle::alert);
  present(alert);
  EXPECT_NE(snapshotText(screenSnapshot()).find("\"alertTitle\":\"Xoá bản sao lưu?\""),
            std::string::npos);
  // Something still holds the alert's view on the window when the alert itself goes.
  const std::shared_ptr<UIView> backdrop = alert->view();
  root->dismissViewControllerAnimated(false, nullptr);
  ASSERT_TRUE(tester.settle());
  window->addSubview(backdrop);
  alert.reset();
  // The box's own labels keep their texts; the backdrop no longer names the alert it had.
  const std::string drawn = snapshotText(screenSnapshot());
  EXPECT_NE(drawn.find("Không thể hoàn tác."), std::string::npos);
  EXPECT_EQ(drawn.find("alertTitle"), std::string::npos);
}

// Follows typed text from the field into a handler, and tries a disabled action through the test
// API and in code.
TEST_F(AlertTest, AnAlertsTextFieldsTakeTypingAndDisabledActionsCannotBeChosen) {
  auto alert =
      UIAlertController::alertControllerWithTitle("Đổi tên", "", UIAlertControllerStyle::alert);
  ASSERT_TRUE(alert->addTextFieldWithConfigurationHandler(
      [](UITextField& field) { field.placeholder = "Tên mới"; }));
  std::string named;
  // The lambda takes a raw pointer because the alert owns the action and the action owns the
  // handler; a shared one would close a cycle. The local variable keeps the alert alive until the
  // handler has run.
  alert->addAction(UIAlertAction::actionWithTitle(
      "Lưu", UIAlertActionStyle::defaultStyle,
      [&named, alert = alert.get()](UIAlertAction&) { named = alert->textFields()[0]->text; }));
  auto off = UIAlertAction::actionWithTitle("Tắt", UIAlertActionStyle::defaultStyle,
                                            [this](UIAlertAction&) { ran.push_back("off"); });
  // Turned off before presenting, since the button copies the flag when the view loads.
  off->enabled = false;
  alert->addAction(off);
  present(alert);
  EXPECT_EQ(tester.offeredAlert()->textFields, (std::vector<std::string>{"Tên mới"}));
  EXPECT_FALSE(tester.offeredAlert()->actions[1].enabled);
  // The field is still empty, so it is found by its placeholder.
  ASSERT_TRUE(tester.type(byText("Tên mới"), "Ảnh"));
  // These choices must fail, each with a message holding the given words: one action is disabled,
  // the other does not exist.
  EXPECT_NONFATAL_FAILURE(tester.chooseAction("Tắt"), "disabled");
  EXPECT_NONFATAL_FAILURE(tester.chooseAction("Không có"), "offers no");
  alert->chooseAction(off);  // in code too
  // Still works after the refused attempts, which shows that they did not use up the alert's
  // single choice.
  ASSERT_TRUE(tester.chooseAction("Lưu"));
  // The handler runs after the dismissal and can still read the field, because the controller
  // keeps its text fields.
  EXPECT_EQ(named, "Ảnh");
  EXPECT_TRUE(ran.empty());
  // The alert has gone by now, so even a title that worked before finds nothing to choose from.
  EXPECT_NONFATAL_FAILURE(tester.chooseAction("Lưu"), "no alert");
}

TEST_F(AlertTest, TheBoxTextsAndButtonsTakeTheColoursOfTheStyleTheAlertResolvesTo) {
  const UIColor darkBox = UIColor::colorWithRed(44.0 / 255, 44.0 / 255, 46.0 / 255, 1);
  const UIColor darkTint = UIColor::colorWithRed(10.0 / 255, 132.0 / 255, 1, 1);
  const UIColor darkRed = UIColor::colorWithRed(1, 69.0 / 255, 58.0 / 255, 1);
  const UIColor lightLine = UIColor::colorWithRed(60.0 / 255, 60.0 / 255, 67.0 / 255, 0.29);
  const UIColor darkLine = UIColor::colorWithRed(84.0 / 255, 84.0 / 255, 88.0 / 255, 0.6);
  const auto light = UIKeyboardAppearance::defaultAppearance;
  const auto dark = UIKeyboardAppearance::dark;
  struct Case {
    UIUserInterfaceStyle presenter;
    UIUserInterfaceStyle alert;
    UIAlertControllerStyle kind;
    UIColor box, text, cancel, destructive, line;
    double dimming;  // the black over the screen behind
    UIKeyboardAppearance keyboard;
  } const cases[] = {
      {UIUserInterfaceStyle::unspecified, UIUserInterfaceStyle::unspecified,
       UIAlertControllerStyle::alert, UIColor::colorWithWhite(0.97, 1), UIColor::blackColor(),
       UIColor::systemBlueColor(), UIColor::systemRedColor(), lightLine, 0.2, light},
      // Dark from the presenter, or asked for by the alert itself over a light screen.
      {UIUserInterfaceStyle::dark, UIUserInterfaceStyle::unspecified, UIAlertControllerStyle::alert,
       darkBox, UIColor::whiteColor(), darkTint, darkRed, darkLine, 0.48, dark},
      {UIUserInterfaceStyle::light, UIUserInterfaceStyle::dark, UIAlertControllerStyle::actionSheet,
       darkBox, UIColor::whiteColor(), darkTint, darkRed, darkLine, 0.48, dark},
      // The alert's own light style wins over a dark presenter.
      {UIUserInterfaceStyle::dark, UIUserInterfaceStyle::light, UIAlertControllerStyle::alert,
       UIColor::colorWithWhite(0.97, 1), UIColor::blackColor(), UIColor::systemBlueColor(),
       UIColor::systemRedColor(), lightLine, 0.2, light},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.presenter) * 10 + static_cast<int>(c.alert));
    root->overrideUserInterfaceStyle = c.presenter;
    auto alert = deleteAlert(c.kind);
    alert->overrideUserInterfaceStyle = c.alert;
    // A field of the alert takes the keyboard of its style; one that asks for a look of its
    // own keeps it.
    if (c.kind == UIAlertControllerStyle::alert) {
      alert->addTextFieldWithConfigurationHandler(nullptr);
      alert->addTextFieldWithConfigurationHandler(
          [](UITextField& field) { field.keyboardAppearance = UIKeyboardAppearance::light; });
    }
    present(alert);
    auto box = tester.one(byTestId("alert"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->backgroundColor(), c.box);
    EXPECT_EQ(alert->view()->backgroundColor(), UIColor::colorWithWhite(0, c.dimming));
    for (const auto& line : byTestId("alert.separator").evaluateIn(*box)) {
      EXPECT_EQ(line->backgroundColor(), c.line);
    }
    if (c.kind == UIAlertControllerStyle::alert) {
      ASSERT_EQ(alert->textFields().size(), 2u);
      EXPECT_EQ(alert->textFields()[0]->keyboardAppearance, c.keyboard);
      EXPECT_EQ(alert->textFields()[1]->keyboardAppearance, UIKeyboardAppearance::light);
      // The first field holds the keyboard, which the device draws in the alert's look.
      const auto shown = screenSnapshot()["system"]["keyboard"];
      EXPECT_EQ(shown.value("appearance", "default"), keyboardAppearanceName(c.keyboard));
    }
    std::vector<UIColor> texts;
    for (const auto& view : byType<UILabel>("label").evaluateIn(*box)) {
      if (auto* label = dynamic_cast<UILabel*>(view.get()); label != nullptr) {
        texts.push_back(label->textColor);
      }
    }
    EXPECT_EQ(texts, (std::vector<UIColor>{c.text, c.text}));  // title and message
    auto cancel = alert->buttonForAction(*alert->actions()[0]);
    auto destroy = alert->buttonForAction(*alert->actions()[1]);
    EXPECT_EQ(cancel->currentTitleColor(), c.cancel);
    EXPECT_EQ(destroy->currentTitleColor(), c.destructive);
    EXPECT_EQ(cancel->backgroundColor(), c.box);
    // The cancel action stays the bold one in either style.
    const CGFloat size = c.kind == UIAlertControllerStyle::alert ? 17 : 20;
    EXPECT_EQ(cancel->titleLabel()->font, UIFont::boldSystemFontOfSize(size));
    EXPECT_EQ(destroy->titleLabel()->font, UIFont::systemFontOfSize(size));
    alert->chooseAction(alert->actions()[0]);
    ASSERT_TRUE(tester.settle());
  }
}

TEST_F(AlertTest, HairlinesPartTheButtonsAndLetTheirTapsThrough) {
  const CGFloat hairline = 1.0 / 3;  // one pixel of the phone's screen
  struct Case {
    const char* name;
    UIAlertControllerStyle kind;
    bool titled;
    size_t actions;
    std::vector<CGRect> lines;  // in the box, where the buttons begin at `top`
  };
  const Case cases[] = {
      // Above the pair, and between its two halves.
      {"pair",
       UIAlertControllerStyle::alert,
       true,
       2,
       {CGRectMake(0, 0, 270, hairline), CGRectMake(135, 0, hairline, 44)}},
      // Above each of a stack.
      {"stack",
       UIAlertControllerStyle::alert,
       true,
       3,
       {CGRectMake(0, 0, 270, hairline), CGRectMake(0, 44, 270, hairline),
        CGRectMake(0, 88, 270, hairline)}},
      // Nothing above the first button of a sheet with no text.
      {"bare sheet",
       UIAlertControllerStyle::actionSheet,
       false,
       2,
       {CGRectMake(0, 57, 374, hairline)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ran.clear();
    auto alert = c.titled ? deleteAlert(c.kind)
                          : UIAlertController::alertControllerWithTitle("", "", c.kind);
    if (!c.titled) {
      for (const char* title : {"Huỷ", "Xoá"}) {
        alert->addAction(
            UIAlertAction::actionWithTitle(title, UIAlertActionStyle::defaultStyle,
                                           [this](UIAlertAction& a) { ran.push_back(a.title); }));
      }
    }
    if (c.actions == 3) {
      alert->addAction(
          UIAlertAction::actionWithTitle("Giữ", UIAlertActionStyle::defaultStyle,
                                         [this](UIAlertAction& a) { ran.push_back(a.title); }));
    }
    present(alert);
    const UIView& box = *alert->view()->subviews()[0];
    CGFloat top = box.frame().size.height;
    for (const auto& action : alert->actions()) {
      top = std::min(top, alert->buttonForAction(*action)->frame().origin.y);
    }
    std::vector<CGRect> lines;
    for (const auto& line : byTestId("alert.separator").evaluateIn(box)) {
      EXPECT_FALSE(line->userInteractionEnabled);
      lines.push_back(CGRectOffset(line->frame(), 0, -top));
    }
    EXPECT_EQ(lines, c.lines);
    // A finger on the line between two buttons lands on the button below it or to its right.
    const CGRect last = onScreen(*box.subviews()[box.subviews().size() - 1]);
    auto finger = tester.touches().down({last.midX(), last.midY()});
    tester.touches().up(finger);
    ASSERT_TRUE(tester.settle());
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_FALSE(tester.offeredAlert().has_value());
  }
}

// Checks the sheet's frame against the phone's safe area, and that text fields and the popover are
// refused.
TEST_F(AlertTest, AnActionSheetSitsAtTheBottomOfAPhone) {
  auto sheet = deleteAlert(UIAlertControllerStyle::actionSheet);
  EXPECT_FALSE(sheet->addTextFieldWithConfigurationHandler(nullptr));
  EXPECT_EQ(sheet->popoverPresentationController(), nullptr);
  present(sheet);
  EXPECT_EQ(tester.offeredAlert()->style, "actionSheet");
  const UIView& box = *sheet->view()->subviews()[0];
  // The box ends at 802, which is 8 above the bottom safe area of 34.
  EXPECT_EQ(box.frame().maxY(), 844 - 34 - 8);
  // The screen's 390 less 8 on either side.
  EXPECT_EQ(box.frame().size.width, 374);
  // The cancel action comes last.
  EXPECT_GT(sheet->buttonForAction(*sheet->actions()[0])->frame().origin.y,
            sheet->buttonForAction(*sheet->actions()[1])->frame().origin.y);
  ASSERT_TRUE(tester.chooseAction("Xoá"));
  EXPECT_EQ(ran, (std::vector<std::string>{"Xoá"}));
}

// Switches the device to a tablet, then checks that a sheet needs an anchor and on which side of
// it the box lands.
TEST_F(AlertTest, OnATabletAnActionSheetPointsAtItsAnchor) {
  UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiom::pad);
  // A window of its own, made after the switch, takes the place of the fixture's, which was set up
  // for a phone.
  auto tablet = std::make_shared<UIWindow>();
  auto host = std::make_shared<UIViewController>();
  tablet->setRootViewController(host);
  tablet->makeKeyAndVisible();
  auto anchor = std::make_shared<UIView>(CGRectMake(700, 100, 80, 40));
  host->view()->addSubview(anchor);

  // With nowhere to point it is not presented.
  auto lost = deleteAlert(UIAlertControllerStyle::actionSheet);
  // Set by the completion handler, so it must stay false when the presentation is refused.
  bool shown = false;
  host->presentViewController(lost, false, [&shown] { shown = true; });
  tester.pump();
  EXPECT_FALSE(shown);
  EXPECT_EQ(host->presentedViewController(), nullptr);

  // `below` says whether the box is expected under the anchor, in which case its arrow points up.
  struct Case {
    CGRect anchor;
    bool below;
  };
  // One anchor near the top right, one near the bottom left. A box 304 wide centred on x = 740
  // would reach 892, and one centred on x = 60 would start at -92, so both cases also test that
  // the box is kept on the screen.
  const Case cases[] = {{CGRectMake(700, 100, 80, 40), true},
                        {CGRectMake(20, 1100, 80, 40), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below);
    anchor->setFrame(c.anchor);
    auto sheet = deleteAlert(UIAlertControllerStyle::actionSheet);
    ASSERT_NE(sheet->popoverPresentationController(), nullptr);
    // Set before presenting, because a sheet without an anchor is turned away. The rectangle is in
    // the source view's own coordinates, hence its bounds and not its frame.
    sheet->popoverPresentationController()->sourceView = anchor.get();
    sheet->popoverPresentationController()->sourceRect = anchor->bounds();
    host->presentViewController(sheet, true, [&shown] { shown = true; });
    ASSERT_TRUE(tester.settle());
    EXPECT_TRUE(shown);
    // Reset so that the next case has to prove its own presentation.
    shown = false;
    const CGRect box = sheet->view()->subviews()[0]->frame();
    EXPECT_EQ(box.size.width, 304);
    EXPECT_GE(box.minX(), 8);
    EXPECT_LE(box.maxX(), 820 - 8);  // kept on the screen
    EXPECT_EQ(sheet->popoverPresentationController()->pointsUp(), c.below);
    // The gap is 13 on either side: the first box starts at 100 + 40 + 13 = 153, the second ends
    // at 1100 - 13 = 1087.
    if (c.below) {
      EXPECT_EQ(box.minY(), c.anchor.maxY() + 13);
    } else {
      EXPECT_EQ(box.maxY(), c.anchor.minY() - 13);
    }
    EXPECT_EQ(sheet->view()->backgroundColor(), UIColor::clearColor());  // no dimming
    // Closes the sheet so that the host can present the next one.
    ASSERT_TRUE(tester.chooseAction("Huỷ"));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"Huỷ", "Huỷ"}));
}

}  // namespace
}  // namespace tarsek::platform::uikit

namespace tarsek::platform::uikit {
namespace {

struct Screen {
  UIUserInterfaceIdiom idiom;
  UIDeviceOrientation orientation;
};
const Screen kScreens[] = {
    {UIUserInterfaceIdiom::phone, UIDeviceOrientation::portrait},
    {UIUserInterfaceIdiom::phone, UIDeviceOrientation::landscapeLeft},
    {UIUserInterfaceIdiom::pad, UIDeviceOrientation::portrait},
    {UIUserInterfaceIdiom::pad, UIDeviceOrientation::landscapeRight},
};

TEST_F(AlertTest, AnAlertWithAFieldMovesAboveTheKeyboardWithItAndBackToTheCentre) {
  for (const auto& c : kScreens) {
    SCOPED_TRACE(static_cast<int>(c.idiom) * 10 + static_cast<int>(c.orientation));
    UIDevice::currentDevice().setUserInterfaceIdiom(c.idiom);
    UIDevice::currentDevice().setOrientation(c.orientation);
    const CGRect screen = UIScreen::mainScreen().bounds();
    const UIEdgeInsets safe = UIScreen::mainScreen().safeAreaInsets();
    auto alert = nameAlert("Nhập tên cho bản sao lưu");
    present(alert);
    ASSERT_TRUE(alert->textFields()[0]->isFirstResponder());
    expectClearOfTheKeyboard(*alert);
    // Centred in the space above the keyboard, the whole text showing.
    const CGRect box = shownBox(*alert);
    EXPECT_DOUBLE_EQ(box.midX(), screen.size.width / 2);
    EXPECT_DOUBLE_EQ(box.midY(), (safe.top + Keyboard::shared().frame().minY()) / 2);
    EXPECT_EQ(textArea(*alert).bounds().size.height, textArea(*alert).contentSize().height);
    // The name posted by someone else, with nothing in it, leaves the box where it is.
    notifications.post(UIKeyboardWillChangeFrameNotification);
    tester.pump(0);
    EXPECT_EQ(shownBox(*alert), box);

    // Down again: the box goes back to the middle of the screen with the keyboard, over its
    // duration.
    ASSERT_TRUE(alert->textFields()[0]->resignFirstResponder());
    tester.pump(0);
    EXPECT_EQ(shownBox(*alert), box);
    tester.pump(Keyboard::kAnimationDuration / 2);
    EXPECT_GT(shownBox(*alert).midY(), box.midY());
    EXPECT_LT(shownBox(*alert).midY(), screen.size.height / 2);
    tester.pump(Keyboard::kAnimationDuration / 2);
    EXPECT_DOUBLE_EQ(shownBox(*alert).midY(), screen.size.height / 2);
    EXPECT_EQ(shownBox(*alert).size, box.size);
    ASSERT_TRUE(tester.chooseAction("Hủy"));
  }
}

TEST_F(AlertTest, TheReturnKeyOfAFieldChoosesThePreferredOrTheOnlyOtherThanCancelAction) {
  struct Case {
    std::vector<std::pair<const char*, UIAlertActionStyle>> actions;
    int preferred;       // index, or -1
    const char* chosen;  // null: the alert stays and nothing runs
  } const cases[] = {
      {{{"Hủy", UIAlertActionStyle::cancel}, {"Tạo", UIAlertActionStyle::defaultStyle}}, -1, "Tạo"},
      {{{"Tạo", UIAlertActionStyle::defaultStyle}}, -1, "Tạo"},
      {{{"Hủy", UIAlertActionStyle::cancel},
        {"Xoá", UIAlertActionStyle::destructive},
        {"Giữ", UIAlertActionStyle::defaultStyle}},
       2,
       "Giữ"},
      {{{"Hủy", UIAlertActionStyle::cancel},
        {"Xoá", UIAlertActionStyle::destructive},
        {"Giữ", UIAlertActionStyle::defaultStyle}},
       -1,
       nullptr},
      {{{"Hủy", UIAlertActionStyle::cancel}}, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen != nullptr ? c.chosen : "none");
    ran.clear();
    auto alert = UIAlertController::alertControllerWithTitle("Tạo Sao lưu", "",
                                                             UIAlertControllerStyle::alert);
    alert->addTextFieldWithConfigurationHandler(
        [](UITextField& field) { field.accessibilityIdentifier = "name"; });
    for (const auto& [title, style] : c.actions) {
      alert->addAction(UIAlertAction::actionWithTitle(
          title, style, [this](UIAlertAction& a) { ran.push_back(a.title); }));
    }
    if (c.preferred >= 0) {
      alert->preferredAction = alert->actions()[c.preferred];
    }
    present(alert);
    ASSERT_TRUE(tester.type(byTestId("name"), "Ảnh\n"));
    ASSERT_TRUE(tester.settle());
    if (c.chosen == nullptr) {
      EXPECT_TRUE(ran.empty());
      ASSERT_TRUE(tester.offeredAlert().has_value());
      ASSERT_TRUE(tester.chooseAction("Hủy"));
    } else {
      EXPECT_EQ(ran, std::vector<std::string>{c.chosen});
      EXPECT_EQ(tester.offeredAlert(), std::nullopt);
      EXPECT_FALSE(Keyboard::shared().isVisible());
    }
  }
}

TEST_F(AlertTest, AnAlertTallerThanTheSpaceAboveTheKeyboardScrollsItsTextAndFollowsATurn) {
  std::string message;
  for (int i = 0; i < 30; ++i) {
    message += "Dòng " + std::to_string(i) + " của một thông báo dài.\n";
  }
  auto alert = nameAlert(message);
  present(alert);
  const UIDeviceOrientation turns[] = {UIDeviceOrientation::portrait,
                                       UIDeviceOrientation::landscapeLeft,
                                       UIDeviceOrientation::portrait};
  for (const auto orientation : turns) {
    SCOPED_TRACE(static_cast<int>(orientation));
    UIDevice::currentDevice().setOrientation(orientation);
    ASSERT_TRUE(tester.settle());
    EXPECT_EQ(alert->viewIfLoaded()->frame(), UIScreen::mainScreen().bounds());
    expectClearOfTheKeyboard(*alert);
    // The text is cut short to what fits, and scrolls to its end.
    const UIScrollView& area = textArea(*alert);
    EXPECT_GT(area.bounds().size.height, 0);
    EXPECT_LT(area.bounds().size.height, area.contentSize().height);
    EXPECT_GT(area.maximumContentOffset().y, 0);
    EXPECT_TRUE(area.scrollEnabled);
  }
  ASSERT_TRUE(tester.chooseAction("Tạo"));

  // A field and three stacked buttons take almost all the space above a phone's keyboard in
  // landscape: they still show whole.
  UIDevice::currentDevice().setOrientation(UIDeviceOrientation::landscapeLeft);
  auto three = nameAlert("Nhập tên cho bản sao lưu");
  three->addAction(
      UIAlertAction::actionWithTitle("Giữ", UIAlertActionStyle::defaultStyle, nullptr));
  present(three);
  expectClearOfTheKeyboard(*three);
  ASSERT_TRUE(tester.chooseAction("Giữ"));
}

TEST_F(AlertTest, AnAlertOverAnAlertWhoseFieldHoldsTheKeyboardShowsWhole) {
  for (const auto& c : kScreens) {
    SCOPED_TRACE(static_cast<int>(c.idiom) * 10 + static_cast<int>(c.orientation));
    UIDevice::currentDevice().setUserInterfaceIdiom(c.idiom);
    UIDevice::currentDevice().setOrientation(c.orientation);
    auto host = nameAlert("Tên ghi chú");
    present(host);
    auto notice = UIAlertController::alertControllerWithTitle(
        "Auto Backup đang chạy",
        "Backup tự động đang được thực hiện, vui lòng giữ ứng dụng luôn hoạt động",
        UIAlertControllerStyle::alert);
    notice->addAction(
        UIAlertAction::actionWithTitle("OK", UIAlertActionStyle::defaultStyle, nullptr));
    host->presentViewController(notice, true, nullptr);
    ASSERT_TRUE(tester.settle());
    ASSERT_EQ(tester.offeredAlert()->title, "Auto Backup đang chạy");
    expectClearOfTheKeyboard(*notice);
    EXPECT_EQ(textArea(*notice).bounds().size.height, textArea(*notice).contentSize().height);
    ASSERT_TRUE(tester.chooseAction("OK"));
    expectClearOfTheKeyboard(*host);
    ASSERT_TRUE(tester.chooseAction("Hủy"));
    ASSERT_TRUE(tester.settle());
  }
}

}  // namespace
}  // namespace tarsek::platform::uikit
