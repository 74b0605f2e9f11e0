#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/uikit/button.h"
#include "platform/uikit/image_view.h"
#include "platform/uikit/label.h"
#include "platform/uikit/progress_view.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/switch.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {
namespace {

using testing::byTestId;
using testing::byText;

// The window and the tester are built anew for each test, so no view or touch carries over. The
// window is made key and visible before the test body runs, and views to be tapped or found have
// to be added to it.
class ControlsTest : public testing::ToolkitTest {
 protected:
  ControlsTest() { window->makeKeyAndVisible(); }

  std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>();
  testing::UiTester tester{clock, runtime};
};

std::string fixturePath(const char* name) {
  const char* root = std::getenv("TARSEK_SOURCE_DIR");
  // Without the variable the path is relative to the working directory, so the tests then have to
  // run from the source root.
  return std::string(root != nullptr ? root : ".") + "/platform/uikit/testdata/" + name;
}

TEST_F(ControlsTest, TextIsMeasuredByItsFaceAndCharacters) {
  struct Case {
    const char* text;
    UIFont font;
    CGFloat width;
  };
  // At size 10 a regular character takes 5 points, a bold one 5.5 and a Menlo one 6, so "abc"
  // gives 15, 16.5 and 18. Ideographs and emoji take the full size: two of them make 20. Bytes
  // must not be counted, as the accented letters and emoji here are several bytes long in UTF-8.
  const Case cases[] = {
      {"abc", UIFont::systemFontOfSize(10), 15},
      {"abc", UIFont::boldSystemFontOfSize(10), 16.5},
      {"abc", *UIFont::fontWithName("Menlo", 10), 18},
      {"a b", UIFont::systemFontOfSize(20), 30},
      {"Đã lưu", UIFont::systemFontOfSize(10), 30},    // precomposed letters: one each
      {"e\xCC\x81", UIFont::systemFontOfSize(10), 5},  // a combining accent takes no room
      {"日本", UIFont::systemFontOfSize(10), 20},
      {"👍🏽✅", UIFont::systemFontOfSize(10), 20},  // the skin tone joins its emoji
      {"", UIFont::systemFontOfSize(10), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(c.font.widthOfText(c.text), c.width);
  }
  // The line height is 1.2 times the font size, which the label heights further down build on.
  EXPECT_DOUBLE_EQ(UIFont::systemFontOfSize(10).lineHeight(), 12);
}

TEST_F(ControlsTest, ALabelWrapsAtSpacesUpToItsNumberOfLines) {
  auto label = std::make_shared<UILabel>(CGRectMake(0, 0, 50, 40));
  label->font = UIFont::systemFontOfSize(10);  // 5 points a character and a space
  label->text = "one two three four";          // words of 15, 15, 25 and 20 points
  struct Case {
    CGFloat width;
    long lines;
    std::vector<std::string> shown;
    bool truncated;
  };
  // "one two" takes 35 points and adding " three" would make 65, so it breaks there at 50 and at
  // 40. "three four" is exactly 50, which shows that a line as wide as the box still fits. At 40
  // it splits again, and a limit of two lines then loses "four", hence the truncation. The whole
  // text is 90 points.
  const Case cases[] = {
      {50, 0, {"one two", "three four"}, false},
      {50, 2, {"one two", "three four"}, false},
      {40, 2, {"one two", "three"}, true},
      {40, 0, {"one two", "three", "four"}, false},
      {50, 1, {"one two three four"}, true},  // one line does not wrap: its end is cut
      {90, 1, {"one two three four"}, false},
      {20, 0, {"one", "two", "three", "four"}, true},  // "three" is wider than the box
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shown));
    label->setFrame(CGRectMake(0, 0, c.width, 40));
    label->numberOfLines = c.lines;
    EXPECT_EQ(label->displayedLines(), c.shown);
    EXPECT_EQ(label->isTruncated(), c.truncated);
  }
  // The text's own line breaks start new lines; one line shows the first only.
  label->text = "first\nsecond";
  label->numberOfLines = 0;
  EXPECT_EQ(label->displayedLines(), (std::vector<std::string>{"first", "second"}));
  label->numberOfLines = 1;
  EXPECT_EQ(label->displayedLines(), (std::vector<std::string>{"first"}));
  EXPECT_TRUE(label->isTruncated());
  // Sized to fit, the label holds the widest line and every line's height.
  label->numberOfLines = 0;
  // The tiny frame shows that the fitted size comes from the text and not from the old bounds,
  // while the origin has to stay.
  label->setFrame(CGRectMake(7, 9, 1, 1));
  label->sizeToFit();
  // "second" has 6 characters of 5 points, so 30 wide; two lines of 12 make 24 high.
  EXPECT_EQ(label->frame(), CGRectMake(7, 9, 30, 24));
}

TEST_F(ControlsTest, ALabelShrinksItsShownFontToFitOneLineDownToItsLimit) {
  auto label = std::make_shared<UILabel>(CGRectMake(0, 0, 60, 20));
  label->text = "abcdefghij";  // 85 points at 17
  struct Case {
    const char* name;
    bool adjusts;
    CGFloat minimumScale;
    long lines;
    CGFloat lowest;  // the shown size lies in [lowest, highest]
    CGFloat highest;
    bool truncated;
  };
  // Ten characters fit 60 points at size 12, since 10 * 6 = 60. The first row allows 11.8 to 12.0
  // so that the search for the size may stop slightly below the exact fit. With a factor of 0.8
  // the floor is 17 * 0.8 = 13.6, where the text still takes 68 points and is cut.
  const Case cases[] = {
      {"shrinks to fit", true, 0.5, 1, 11.8, 12.0, false},
      {"stops at its limit", true, 0.8, 1, 13.6, 13.6, true},
      {"a factor of 0 keeps the size", true, 0, 1, 17, 17, true},
      {"off", false, 0.5, 1, 17, 17, true},
      {"only on one line", true, 0.5, 2, 17, 17, false},  // "abcdefghij" wraps alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    label->adjustsFontSizeToFitWidth = c.adjusts;
    label->minimumScaleFactor = c.minimumScale;
    label->numberOfLines = c.lines;
    const UIFont shown = label->displayedFont();
    EXPECT_GE(shown.pointSize, c.lowest);
    EXPECT_LE(shown.pointSize, c.highest);
    EXPECT_EQ(shown.fontName, label->font.fontName);
    EXPECT_EQ(label->font.pointSize, 17);  // the label's own font never changes
    // With two lines the font stays at 17 and the text 85 points wide, so tying its width to
    // truncation makes sense for the one-line rows alone.
    if (c.lines == 1) {
      EXPECT_EQ(label->isTruncated(), c.truncated);
      EXPECT_EQ(shown.widthOfText(label->text) <= 60, !c.truncated);
    }
  }
}

TEST_F(ControlsTest, ALineShortenedInTheMiddleKeepsItsBeginningAndItsEndInItsWidth) {
  auto label = std::make_shared<UILabel>(CGRectMake(0, 0, 50, 20));
  label->font = UIFont::systemFontOfSize(10);  // 5 points a character, "…" too
  label->lineBreakMode = NSLineBreakMode::byTruncatingMiddle;
  const std::string e = "e\xCC\x81";  // "é" with a combining accent
  const std::string thumb = "👍🏽";
  struct Case {
    const char* text;
    CGFloat width;
    std::string shown;
    bool truncated;
  };
  const Case cases[] = {
      {"abcdefghij", 50, "abcdefghij", false},  // fits: nothing taken out
      {"abcdefghijklmnop", 50, "abcde…mnop", true},
      {"abcdefghijklmnop", 54, "abcde…mnop", true},  // no half characters
      {"abcdefghijklmnop", 5, "…", true},
      {"name 2026-12-22 19:30", 60, "name 2…19:30", true},
      {"abcdefgh\nsecond", 50, "abcdefgh", true},  // one line shows its first paragraph
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    label->text = c.text;
    label->setFrame(CGRectMake(0, 0, c.width, 20));
    EXPECT_EQ(label->displayedLines(), std::vector<std::string>{c.shown});
    EXPECT_EQ(label->isTruncated(), c.truncated);
    EXPECT_LE(label->font.widthOfText(c.shown), c.width);
  }
  // A character keeps its accents and an emoji its skin tone: neither is parted from them.
  label->setFrame(CGRectMake(0, 0, 30, 20));
  label->text = e + e + e + e + e + e + e + e + e + e + e + e;
  EXPECT_EQ(label->displayedLines(), std::vector<std::string>{e + e + e + "…" + e + e});
  label->setFrame(CGRectMake(0, 0, 25, 20));
  label->text = thumb + thumb + thumb + thumb;
  EXPECT_EQ(label->displayedLines(), std::vector<std::string>{thumb + "…" + thumb});

  // The snapshot tells the page how to shorten and what was shown here.
  label->text = "abcdefghijklmnop";
  label->setFrame(CGRectMake(0, 0, 50, 20));
  nlohmann::ordered_json entry;
  label->addSnapshotFields(entry);
  EXPECT_EQ(entry["lineBreak"], "middle");
  EXPECT_EQ(entry["shownText"], "abcde…mnop");
  EXPECT_EQ(entry["text"], "abcdefghijklmnop");
  // Cut at the end (the default), the line is shown whole and the drawing cuts it; several
  // lines wrap as before.
  label->lineBreakMode = NSLineBreakMode::byTruncatingTail;
  EXPECT_EQ(label->displayedLines(), std::vector<std::string>{"abcdefghijklmnop"});
  nlohmann::ordered_json tail;
  label->addSnapshotFields(tail);
  EXPECT_FALSE(tail.contains("shownText"));
  EXPECT_FALSE(tail.contains("lineBreak"));
  label->lineBreakMode = NSLineBreakMode::byTruncatingMiddle;
  label->text = "one two three four";
  label->numberOfLines = 0;
  EXPECT_EQ(label->displayedLines(), (std::vector<std::string>{"one two", "three four"}));

  // A button's title shortened so shows in its snapshot, within the content insets.
  auto button = std::make_shared<UIButton>(CGRectMake(0, 0, 80, 44));
  button->titleLabel()->font = UIFont::systemFontOfSize(10);
  button->titleLabel()->lineBreakMode = NSLineBreakMode::byTruncatingMiddle;
  button->contentEdgeInsets = UIEdgeInsetsMake(0, 15, 0, 15);
  button->setTitle("backup_2027-01-04 (10.38 KB)", UIControlStateNormal);
  nlohmann::ordered_json shown;
  button->addSnapshotFields(shown);
  EXPECT_EQ(shown["title"], "backup_2027-01-04 (10.38 KB)");
  EXPECT_EQ(shown["shownTitle"], "backu… KB)");
}

TEST_F(ControlsTest, AButtonsTitleShrinksIntoItsWidthWhenItsLabelAsks) {
  auto button = std::make_shared<UIButton>(CGRectMake(0, 0, 60, 44));
  button->setTitle("abcdefghij", UIControlStateNormal);  // 85 points at 17
  button->titleLabel()->font = UIFont::systemFontOfSize(17);
  // Each call fills a fresh object straight from the button, which needs no window for it; a
  // missing key thus reflects the button's present settings and not an earlier call.
  auto entry = [&button] {
    nlohmann::ordered_json fields;
    button->addSnapshotFields(fields);
    return fields;
  };
  EXPECT_FALSE(entry().contains("shownFontSize"));
  EXPECT_FALSE(entry().contains("minimumScaleFactor"));

  button->titleLabel()->adjustsFontSizeToFitWidth = true;
  button->titleLabel()->minimumScaleFactor = 0.5;
  const auto shrunk = entry();
  ASSERT_TRUE(shrunk.contains("shownFontSize"));
  const double size = shrunk["shownFontSize"];
  EXPECT_GE(size, 11.8);
  // The lower bound above keeps the title from shrinking more than it must, and this one proves
  // that the reported size really fits.
  EXPECT_LE(UIFont::systemFontOfSize(size).widthOfText("abcdefghij"), 60);
  EXPECT_EQ(shrunk["minimumScaleFactor"], 0.5);
  EXPECT_EQ(shrunk["font"]["size"], 17);  // the font set stays as it was

  // The room is the button's width as it is now, down to the factor's limit.
  button->setFrame(CGRectMake(0, 0, 200, 44));
  EXPECT_FALSE(entry().contains("shownFontSize"));
  button->setFrame(CGRectMake(0, 0, 20, 44));
  // Fitting 20 points would need size 4, but the factor stops it at 17 * 0.5 = 8.5. The title is
  // then 42.5 points wide and its end is cut.
  EXPECT_EQ(entry()["shownFontSize"], 8.5);
  EXPECT_TRUE(button->titleLabel()->isTruncated());

  // Content insets take their room from the title's: 80 of 100 points are left.
  button->setFrame(CGRectMake(0, 0, 100, 44));
  EXPECT_FALSE(entry().contains("shownFontSize"));
  // Left and right insets differ so that a mix-up of the two would show in the label's frame,
  // which has to start at x = 12.
  button->contentEdgeInsets = UIEdgeInsetsMake(0, 12, 0, 8);
  const auto inset = entry();
  // At size 16 the ten characters take 8 points each and fill the 80 points exactly.
  EXPECT_EQ(inset["shownFontSize"], 16);
  EXPECT_EQ(inset["contentInsets"], nlohmann::ordered_json::array({0, 12, 0, 8}));
  EXPECT_EQ(button->titleLabel()->frame(), CGRectMake(12, 0, 80, 44));
}

TEST_F(ControlsTest, AButtonShowsTheTitleAndColourOfItsStateElseTheNormalOnes) {
  auto custom = std::make_shared<UIButton>(CGRectMake(0, 0, 100, 40));
  auto system = UIButton::buttonWithType(UIButtonType::system);
  EXPECT_EQ(custom->currentTitleColor(), UIColor::whiteColor());
  EXPECT_EQ(system->currentTitleColor(), UIColor::systemBlueColor());
  // A title that was never set is told apart from an empty one here; currentTitle() would give an
  // empty string for both.
  EXPECT_EQ(system->titleForState(UIControlStateNormal), std::nullopt);

  for (auto* button : {custom.get(), system.get()}) {
    SCOPED_TRACE(button->buttonType() == UIButtonType::system ? "system" : "custom");
    button->setTitle("Sao lưu", UIControlStateNormal);
    button->setTitle("Đang chạy", UIControlStateSelected);
    button->setTitleColor(UIColor::redColor(), UIControlStateNormal);
    // A colour set for the disabled state itself is returned as given, so the system button does
    // not dim this grey.
    button->setTitleColor(UIColor::grayColor(), UIControlStateDisabled);
    struct Case {
      bool enabled;
      bool selected;
      const char* title;
      UIColor color;
    };
    // The rows look up the flag sets 0, 4, 2 and 6. Selected has a title but no colour, and
    // disabled a colour but no title, so title and colour must fall back independently of each
    // other.
    const Case cases[] = {
        {true, false, "Sao lưu", UIColor::redColor()},
        {true, true, "Đang chạy", UIColor::redColor()},
        {false, false, "Sao lưu", UIColor::grayColor()},
        // Disabled and selected together has no title or colour of its own.
        {false, true, "Sao lưu", UIColor::redColor()},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.title);
      button->setEnabled(c.enabled);
      button->setSelected(c.selected);
      EXPECT_EQ(button->currentTitle(), c.title);
      // Here the system button falls back to the normal red and dims it to alpha 0.35, so it would
      // not equal the plain red in the table. Dimming is checked after the loop.
      if (!(button->buttonType() == UIButtonType::system && !c.enabled && c.selected)) {
        EXPECT_EQ(button->currentTitleColor(), c.color);
      }
      EXPECT_EQ(button->accessibilityLabel(), c.title);
      // Going through titleLabel() matters, because that call is what copies the current title
      // into the label.
      EXPECT_EQ(button->titleLabel()->text, c.title);
    }
    button->setEnabled(true);
    button->setSelected(false);
    // Passing no value removes the entry, so the selected state falls back to the normal title
    // instead of showing an empty one.
    button->setTitle(std::nullopt, UIControlStateSelected);
    button->setSelected(true);
    EXPECT_EQ(button->currentTitle(), "Sao lưu");
    button->setSelected(false);
  }
  // A system button dims a colour it was given while disabled, having none of its own.
  system->setTitleColor(std::nullopt, UIControlStateDisabled);
  system->setEnabled(false);
  EXPECT_LT(system->currentTitleColor().alpha, 1);
  // With the alpha put back to 1 the colour must be the red again, which shows that dimming leaves
  // the other components alone.
  EXPECT_EQ(system->currentTitleColor().colorWithAlphaComponent(1), UIColor::redColor());
}

TEST_F(ControlsTest, AButtonActsOnATapOnlyWhileEnabledAndShowsItsHighlight) {
  auto button = UIButton::buttonWithType(UIButtonType::system);
  button->setFrame(CGRectMake(100, 100, 120, 44));
  button->setTitle("Xoá", UIControlStateNormal);
  button->setTitle("…", UIControlStateHighlighted);
  window->addSubview(button);
  int taps = 0;
  button->addTarget([&taps](UIControl&) { ++taps; }, UIControlEventTouchUpInside);

  ASSERT_TRUE(tester.tap(byText("Xoá")));
  EXPECT_EQ(taps, 1);
  // While the finger is down the highlighted title shows, in the snapshot too.
  auto finger = tester.touches().down({160, 120});
  EXPECT_EQ(button->currentTitle(), "…");
  const auto pressed = screenSnapshot()["windows"][0]["children"][0];
  EXPECT_EQ(pressed["title"], "…");
  EXPECT_EQ(pressed["highlighted"], true);
  // Leaving the bounds already drops the highlight, and the lift then sends touch up outside,
  // which this target does not listen to.
  tester.touches().move(finger, {160, 400});
  tester.touches().up(finger);
  EXPECT_EQ(taps, 1);  // lifted outside
  EXPECT_EQ(button->currentTitle(), "Xoá");

  button->setEnabled(false);
  ASSERT_TRUE(tester.tap(byText("Xoá")));  // still takes the touch, so nothing behind gets it
  EXPECT_EQ(taps, 1);
}

TEST_F(ControlsTest, LabelsAndImagesLetTouchesThroughToTheControlBehind) {
  auto button = std::make_shared<UIButton>(CGRectMake(0, 100, 200, 60));
  button->setTitle("Tiếp", UIControlStateNormal);
  window->addSubview(button);
  int taps = 0;
  button->addTarget([&taps](UIControl&) { ++taps; }, UIControlEventTouchUpInside);
  auto caption = std::make_shared<UILabel>(CGRectMake(0, 100, 100, 60));
  caption->text = "caption";
  window->addSubview(caption);
  auto picture = std::make_shared<UIImageView>(CGRectMake(100, 100, 100, 60));
  window->addSubview(picture);

  // The caption covers the left half of the button and the picture the right half, and both were
  // added after it. The two points therefore lie on the views in front, yet the hit test has to
  // return the button.
  EXPECT_EQ(tester.viewAt({50, 130}), button);
  EXPECT_EQ(tester.viewAt({150, 130}), button);
  auto finger = tester.touches().down({50, 130});
  tester.touches().up(finger);
  EXPECT_EQ(taps, 1);
  // The caption starts with interaction off; turning it on makes it take the touch itself, so the
  // pass-through comes from that flag and not from its class alone.
  caption->userInteractionEnabled = true;
  EXPECT_EQ(tester.viewAt({50, 130}), caption);
}

TEST_F(ControlsTest, ASwitchTurnsOverOnATapAndSaysSo) {
  // The size of 300 by 300 is deliberately wrong: the switch keeps the given origin and replaces
  // the size.
  auto toggle = std::make_shared<UISwitch>(CGRectMake(20, 200, 300, 300));
  toggle->accessibilityIdentifier = "auto";
  EXPECT_EQ(toggle->frame(), CGRectMake(20, 200, 51, 31));  // its own size
  window->addSubview(toggle);
  std::vector<bool> changes;
  toggle->addTarget(
      [&changes](UIControl& sender) { changes.push_back(static_cast<UISwitch&>(sender).isOn()); },
      UIControlEventValueChanged);

  ASSERT_TRUE(tester.tap(byTestId("auto")));
  ASSERT_TRUE(tester.tap(byTestId("auto")));
  ASSERT_TRUE(tester.tap(byTestId("auto")));
  // The switch starts off, so three taps give on, off, on. Reading isOn() inside the action also
  // shows that the value changes before the event is sent.
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
  // Set in code it changes silently; a touch lifted outside changes nothing.
  toggle->setOn(false, true);
  EXPECT_FALSE(toggle->isOn());
  // The switch spans x 20 to 71 and y 200 to 231, so the touch begins inside it and ends well
  // below.
  auto finger = tester.touches().down({40, 215});
  tester.touches().move(finger, {40, 400});
  tester.touches().up(finger);
  EXPECT_FALSE(toggle->isOn());
  EXPECT_EQ(changes.size(), 3u);
  toggle->setEnabled(false);
  // The tap itself succeeds because the disabled switch can still be found and touched; what must
  // not happen is a change of value or an event.
  ASSERT_TRUE(tester.tap(byTestId("auto")));
  EXPECT_FALSE(toggle->isOn());
  EXPECT_EQ(changes.size(), 3u);
}

TEST_F(ControlsTest, ProgressStaysBetweenZeroAndOne) {
  UIProgressView bar(CGRectMake(0, 0, 200, 4));
  // The kept values are exact in binary floating point, so plain equality works. Both ends are
  // given as well, to show that the limits themselves are allowed.
  const std::pair<float, float> cases[] = {{0.25f, 0.25f}, {-1, 0}, {1.5f, 1}, {1, 1}, {0, 0}};
  for (auto [given, kept] : cases) {
    bar.setProgress(given, true);
    EXPECT_EQ(bar.progress(), kept) << given;
  }
}

TEST_F(ControlsTest, AnActivityIndicatorShowsWhileItAnimates) {
  UIActivityIndicatorView wheel(UIActivityIndicatorViewStyle::large);
  EXPECT_EQ(wheel.frame().size, (CGSize{37, 37}));
  EXPECT_FALSE(wheel.isAnimating());
  // Hiding while stopped is the default, so a new indicator is hidden before it has ever been
  // started.
  EXPECT_TRUE(wheel.isHidden());
  wheel.startAnimating();
  EXPECT_TRUE(wheel.isAnimating());
  EXPECT_FALSE(wheel.isHidden());
  wheel.stopAnimating();
  EXPECT_TRUE(wheel.isHidden());
  wheel.setHidesWhenStopped(false);
  // Turning the setting off has to show the stopped indicator at once, without waiting for the
  // next start or stop.
  EXPECT_FALSE(wheel.isHidden());
  wheel.startAnimating();
  wheel.stopAnimating();
  EXPECT_FALSE(wheel.isHidden());
  EXPECT_FALSE(wheel.isAnimating());
}

TEST_F(ControlsTest, AnImageViewPlacesItsImageByItsContentMode) {
  auto image = UIGraphicsImageRenderer({40, 20}).imageWithActions(
      [](UIGraphicsImageRendererContext& context) { context.fillRect(CGRectMake(0, 0, 40, 20)); });
  UIImageView sized(image);
  EXPECT_EQ(sized.frame(), CGRectMake(0, 0, 40, 20));
  UIImageView view(CGRectMake(0, 0, 100, 100));
  // Without an image there is nothing to place, so the rectangle is zero whatever the view's size.
  EXPECT_EQ(view.imageRect(), CGRectZero);
  view.image = image;
  // The 40 by 20 image fits at the smaller scale, 100 / 40 = 2.5, giving 100 by 50 with 25 points
  // free above and below. Filling takes the larger scale, 100 / 20 = 5, giving 200 by 100 with 50
  // points cut at each side. Centred, it keeps its size: (100 - 40) / 2 = 30 and (100 - 20) / 2 =
  // 40.
  const std::pair<UIViewContentMode, CGRect> cases[] = {
      {UIViewContentMode::scaleToFill, CGRectMake(0, 0, 100, 100)},
      {UIViewContentMode::scaleAspectFit, CGRectMake(0, 25, 100, 50)},
      {UIViewContentMode::scaleAspectFill, CGRectMake(-50, 0, 200, 100)},
      {UIViewContentMode::center, CGRectMake(30, 40, 40, 20)},
  };
  for (const auto& [mode, rect] : cases) {
    view.contentMode = mode;
    EXPECT_EQ(view.imageRect(), rect) << static_cast<int>(mode);
  }
}

TEST_F(ControlsTest, TheSnapshotShowsWhatEachControlShows) {
  window->setBackgroundColor(UIColor::whiteColor());
  auto title = std::make_shared<UILabel>(CGRectMake(16, 60, 200, 30));
  title->accessibilityIdentifier = "title";
  // 19 bold characters of 11 points at size 20 make 209, just over the 200 available, so the title
  // has to shrink a little.
  title->text = "Bản sao lưu của tôi";
  title->font = UIFont::boldSystemFontOfSize(20);
  title->textAlignment = NSTextAlignment::center;
  title->adjustsFontSizeToFitWidth = true;
  title->minimumScaleFactor = 0.5;
  window->addSubview(title);
  auto note = std::make_shared<UILabel>(CGRectMake(16, 100, 120, 60));
  note->accessibilityIdentifier = "note";
  // In Menlo 12 a character takes 7.2 points, so 16 fit into 120 and the text breaks after its
  // fourth word.
  note->text = "Tự động sao lưu mỗi ngày";
  note->numberOfLines = 0;
  note->textColor = UIColor::systemGrayColor();
  note->font = *UIFont::fontWithName("Menlo", 12);
  window->addSubview(note);
  auto button = UIButton::buttonWithType(UIButtonType::system);
  button->accessibilityIdentifier = "backup";
  button->setFrame(CGRectMake(16, 170, 150, 44));
  button->setTitle("Sao lưu ngay", UIControlStateNormal);
  button->titleLabel()->font = UIFont::boldSystemFontOfSize(17);
  button->setBackgroundColor(UIColor::systemBlueColor());
  // No title colour was set, so the disabled system button shows the default grey at half alpha.
  button->setEnabled(false);
  window->addSubview(button);
  auto toggle = std::make_shared<UISwitch>(CGRectMake(300, 170, 0, 0));
  toggle->accessibilityIdentifier = "auto";
  toggle->setOn(true);
  window->addSubview(toggle);
  auto bar = std::make_shared<UIProgressView>(CGRectMake(16, 230, 358, 4));
  bar->accessibilityIdentifier = "progress";
  // 0.375 is exact as a float, so it reaches the snapshot without rounding noise.
  bar->setProgress(0.375f);
  window->addSubview(bar);
  auto wheel = std::make_shared<UIActivityIndicatorView>();
  wheel->accessibilityIdentifier = "wheel";
  wheel->setCenter({195, 270});
  wheel->startAnimating();
  window->addSubview(wheel);
  auto tick = UIGraphicsImageRenderer({20, 20}).imageWithActions([](auto&) {
    UIBezierPath path;
    path.moveToPoint({4, 10});
    path.addLineToPoint({8, 14});
    path.addLineToPoint({16, 6});
    path.lineWidth = 2;
    // Stroking works here because the lambda runs as the renderer's actions; elsewhere it would
    // draw nothing.
    path.stroke();
  });
  auto picture = std::make_shared<UIImageView>(tick);
  picture->accessibilityIdentifier = "tick";
  picture->setFrame(CGRectMake(16, 300, 40, 40));
  picture->contentMode = UIViewContentMode::scaleAspectFit;
  picture->tintColor = UIColor::systemGreenColor();
  window->addSubview(picture);

  // The order in which the views were added is the order of the children, so moving an
  // addSubview() call changes what is compared.
  testing::expectSnapshotMatches(fixturePath("controls.json"));
  // The title shrank to fit: the label's own font stays, the shown one is smaller.
  const auto entry = screenSnapshot()["windows"][0]["children"][0];
  EXPECT_EQ(entry["font"]["size"], 20);
  EXPECT_LT(entry["shownFontSize"].get<double>(), 20);
}

}  // namespace
}  // namespace tarsek::platform::uikit
