#include "platform/uikit/text_field.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/uikit/label.h"
#include "platform/uikit/segmented_control.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/text_view.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {
namespace {

using testing::byTestId;
using testing::byText;

class TextInputTest : public testing::ToolkitTest {
 protected:
  TextInputTest() { window->makeKeyAndVisible(); }

  std::shared_ptr<UITextField> addField(const char* id, CGFloat y) {
    auto field = std::make_shared<UITextField>(CGRectMake(20, y, 300, 40));
    field->accessibilityIdentifier = id;
    window->addSubview(field);
    return field;
  }
  // Records the editing events of `field` as words.
  void record(UITextField& field, std::vector<std::string>& log) {
    const std::pair<unsigned long, const char*> events[] = {
        {UIControlEventEditingDidBegin, "begin"},
        {UIControlEventEditingChanged, "changed"},
        {UIControlEventEditingDidEnd, "end"},
        {UIControlEventEditingDidEndOnExit, "return"},
    };
    for (auto [event, name] : events) {
      field.addTarget(
          [&log, name = std::string(name)](UIControl& sender) {
            log.push_back(name + ":" + static_cast<UITextField&>(sender).text);
          },
          event);
    }
  }

  std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>();
  testing::UiTester tester{clock, runtime};
};

TEST_F(TextInputTest, ATappedFieldTakesTypingAndTheReturnKeyEndsItsEditing) {
  auto field = addField("name", 100);
  field->returnKeyType = UIReturnKeyType::done;
  std::vector<std::string> log;
  record(*field, log);
  EXPECT_FALSE(field->isEditing());

  ASSERT_TRUE(tester.type(byTestId("name"), "lưu\b✓"));
  EXPECT_TRUE(field->isEditing());
  EXPECT_EQ(window->firstResponder(), field.get());
  EXPECT_EQ(field->text, "lư✓");
  EXPECT_EQ(log, (std::vector<std::string>{"begin:", "changed:l", "changed:lư", "changed:lưu",
                                           "changed:lư", "changed:lư✓"}));
  // A return key with listeners for it ends the editing; the field then takes no typing.
  log.clear();
  field->insertText("!");
  ASSERT_TRUE(tester.type(byTestId("name"), "\n"));
  EXPECT_EQ(log, (std::vector<std::string>{"changed:lư✓!", "return:lư✓!", "end:lư✓!"}));
  EXPECT_FALSE(field->isEditing());
  field->insertText("x");
  field->deleteBackward();
  EXPECT_EQ(field->text, "lư✓!");
}

TEST_F(TextInputTest, WithNoOneListeningTheReturnKeyKeepsTheFieldEditing) {
  auto field = addField("name", 100);
  int changes = 0;
  field->addTarget([&changes](UIControl&) { ++changes; }, UIControlEventEditingChanged);
  ASSERT_TRUE(tester.type(byTestId("name"), "a\nb"));
  EXPECT_TRUE(field->isEditing());
  EXPECT_EQ(field->text, "ab");
  EXPECT_EQ(changes, 2);
}

// A delegate that refuses what it is told to.
struct Refusing : UITextFieldDelegate {
  bool begin = true;
  bool end = true;
  bool returns = true;
  bool digits = true;
  std::vector<std::string> told;
  bool textFieldShouldBeginEditing(UITextField&) override { return begin; }
  void textFieldDidBeginEditing(UITextField&) override { told.push_back("began"); }
  bool textFieldShouldEndEditing(UITextField&) override { return end; }
  void textFieldDidEndEditing(UITextField&) override { told.push_back("ended"); }
  bool shouldChangeCharactersInRange(UITextField&, size_t, size_t,
                                     const std::string& replacement) override {
    return digits || replacement.find_first_of("0123456789") == std::string::npos;
  }
  bool textFieldShouldReturn(UITextField&) override {
    told.push_back("return?");
    return returns;
  }
};

TEST_F(TextInputTest, TheDelegateCanRefuseEachStepOfEditing) {
  auto field = addField("code", 100);
  Refusing delegate;
  field->delegate = &delegate;
  std::vector<std::string> log;
  record(*field, log);

  delegate.begin = false;
  EXPECT_FALSE(field->becomeFirstResponder());
  EXPECT_FALSE(field->isEditing());
  EXPECT_NONFATAL_FAILURE(tester.type(byTestId("code"), "x"), "did not begin editing");
  EXPECT_TRUE(log.empty());

  delegate.begin = true;
  delegate.digits = false;
  delegate.returns = false;
  ASSERT_TRUE(tester.type(byTestId("code"), "a1b2\n"));
  EXPECT_EQ(field->text, "ab");
  EXPECT_TRUE(field->isEditing());  // the return key was refused: nothing sent
  EXPECT_EQ(log, (std::vector<std::string>{"begin:", "changed:a", "changed:ab"}));

  delegate.end = false;
  EXPECT_FALSE(field->resignFirstResponder());
  EXPECT_FALSE(window->endEditing(false));
  EXPECT_TRUE(field->isEditing());
  EXPECT_TRUE(window->endEditing(true));  // forced, whatever the delegate says
  EXPECT_FALSE(field->isEditing());
  EXPECT_EQ(delegate.told, (std::vector<std::string>{"began", "return?", "ended"}));
  EXPECT_EQ(log.back(), "end:ab");
}

TEST_F(TextInputTest, OneFirstResponderAtATimeAndOnlyInAWindow) {
  auto first = addField("first", 100);
  auto second = addField("second", 200);
  std::vector<std::string> firstLog;
  record(*first, firstLog);
  ASSERT_TRUE(tester.tap(byTestId("first")));
  ASSERT_TRUE(tester.tap(byTestId("second")));  // the first one ends its editing
  EXPECT_FALSE(first->isEditing());
  EXPECT_TRUE(second->isEditing());
  EXPECT_EQ(firstLog, (std::vector<std::string>{"begin:", "end:"}));
  EXPECT_TRUE(second->becomeFirstResponder());  // already is

  // Leaving the window ends the editing, also of a field inside a view that leaves.
  auto box = std::make_shared<UIView>(CGRectMake(0, 300, 390, 100));
  window->addSubview(box);
  box->addSubview(first);
  ASSERT_TRUE(first->becomeFirstResponder());
  box->removeFromSuperview();
  EXPECT_EQ(window->firstResponder(), nullptr);
  EXPECT_EQ(firstLog.back(), "end:");
  EXPECT_FALSE(first->becomeFirstResponder());  // in no window

  second->setEnabled(false);
  EXPECT_FALSE(second->becomeFirstResponder());
  auto label = std::make_shared<UILabel>(CGRectMake(0, 500, 100, 20));
  window->addSubview(label);
  EXPECT_FALSE(label->becomeFirstResponder());
  EXPECT_TRUE(label->resignFirstResponder());  // never was
}

TEST_F(TextInputTest, ASecureFieldShowsDotsAndNeverItsText) {
  auto field = addField("password", 100);
  field->secureTextEntry = true;
  field->placeholder = "Mật khẩu";
  field->borderStyle = UITextBorderStyle::roundedRect;
  field->returnKeyType = UIReturnKeyType::go;
  EXPECT_EQ(field->accessibilityLabel(), "Mật khẩu");
  ASSERT_TRUE(tester.type(byText("Mật khẩu"), "pä55"));
  EXPECT_EQ(field->text, "pä55");
  EXPECT_EQ(field->displayedText(), "••••");
  EXPECT_EQ(field->accessibilityLabel(), "Mật khẩu");
  EXPECT_TRUE(tester.findAll(byText("pä55")).empty());
  const auto entry = screenSnapshot()["windows"][0]["children"][0];
  EXPECT_EQ(entry["text"], "••••");
  EXPECT_EQ(entry["placeholder"], "Mật khẩu");
  EXPECT_EQ(entry["secure"], true);
  EXPECT_EQ(entry["returnKey"], "go");
  EXPECT_EQ(entry["borderStyle"], "roundedRect");
  EXPECT_EQ(entry["editing"], true);
  EXPECT_EQ(screenSnapshot().dump().find("pä55"), std::string::npos);
  // An open field answers its text.
  field->secureTextEntry = false;
  EXPECT_EQ(field->accessibilityLabel(), "pä55");
}

TEST_F(TextInputTest, ATextViewTakesLinesAndTellsItsDelegate) {
  struct Log : UITextViewDelegate {
    std::vector<std::string> told;
    void textViewDidBeginEditing(UITextView& v) override { told.push_back("began:" + v.text); }
    void textViewDidChange(UITextView& v) override { told.push_back(v.text); }
    void textViewDidEndEditing(UITextView& v) override { told.push_back("ended:" + v.text); }
  } log;
  auto notes = std::make_shared<UITextView>(CGRectMake(20, 100, 350, 200));
  notes->accessibilityIdentifier = "notes";
  notes->delegate = &log;
  window->addSubview(notes);
  ASSERT_TRUE(tester.type(byTestId("notes"), "a\nb\b"));
  EXPECT_EQ(notes->text, "a\n");
  window->endEditing(false);
  EXPECT_EQ(log.told, (std::vector<std::string>{"began:", "a", "a\n", "a\nb", "a\n", "ended:a\n"}));

  notes->editable = false;
  EXPECT_NONFATAL_FAILURE(tester.type(byTestId("notes"), "c"), "did not begin editing");
  EXPECT_EQ(notes->text, "a\n");
  const auto entry = screenSnapshot()["windows"][0]["children"][0];
  EXPECT_EQ(entry["kind"], "UITextView");
  EXPECT_EQ(entry["editable"], false);
  EXPECT_EQ(entry["text"], "a\n");
}

TEST_F(TextInputTest, TypingNeedsAViewThatTakesIt) {
  auto label = std::make_shared<UILabel>(CGRectMake(0, 100, 100, 20));
  label->text = "Tên";
  window->addSubview(label);
  EXPECT_NONFATAL_FAILURE(tester.type(byText("Tên"), "x"), "takes no typing");
  EXPECT_NONFATAL_FAILURE(tester.type(byText("nothing"), "x"), "");
}

TEST_F(TextInputTest, ASegmentedControlSelectsTheTappedSegment) {
  auto choice = std::make_shared<UISegmentedControl>(
      std::vector<std::string>{"Google Drive", "Dropbox", "iCloud"});
  choice->setFrame(CGRectMake(15, 100, 360, 32));  // segments of 120 points
  window->addSubview(choice);
  EXPECT_EQ(choice->selectedSegmentIndex(), UISegmentedControlNoSegment);
  std::vector<long> changes;
  choice->addTarget(
      [&changes](UIControl& sender) {
        changes.push_back(static_cast<UISegmentedControl&>(sender).selectedSegmentIndex());
      },
      UIControlEventValueChanged);
  auto tapAt = [&](CGFloat x) {
    auto finger = tester.touches().down({x, 116});
    tester.touches().up(finger);
  };
  tapAt(200);  // the middle one
  tapAt(200);  // again: no change, nothing sent
  tapAt(20);
  choice->setEnabled(false, 2);
  tapAt(370);  // a disabled segment
  EXPECT_EQ(changes, (std::vector<long>{1, 0}));
  EXPECT_EQ(choice->selectedSegmentIndex(), 0);
  EXPECT_EQ(choice->accessibilityLabel(), "Google Drive");
  EXPECT_EQ(choice->frameOfSegment(1), CGRectMake(120, 0, 120, 32));

  // The selection stays with its segment as segments come and go.
  struct Case {
    const char* name;
    std::function<void()> change;
    long selected;
  };
  choice->setSelectedSegmentIndex(1);
  const Case cases[] = {
      {"insert before", [&] { choice->insertSegmentWithTitle("OneDrive", 0); }, 2},
      {"insert after", [&] { choice->insertSegmentWithTitle("Box", 9); }, 2},
      {"remove before", [&] { choice->removeSegmentAtIndex(0); }, 1},
      {"remove the selected", [&] { choice->removeSegmentAtIndex(1); }, -1},
      {"select out of range", [&] { choice->setSelectedSegmentIndex(7); }, -1},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(choice->selectedSegmentIndex(), c.selected) << c.name;
  }
  EXPECT_EQ(choice->numberOfSegments(), 3u);
  EXPECT_EQ(choice->titleForSegmentAtIndex(2), "Box");

  // A momentary control sends each tap and keeps no selection.
  choice->momentary = true;
  changes.clear();
  tapAt(20);
  tapAt(20);
  EXPECT_EQ(changes, (std::vector<long>{0, 0}));
  EXPECT_EQ(choice->selectedSegmentIndex(), UISegmentedControlNoSegment);
  const auto entry = screenSnapshot()["windows"][0]["children"][0];
  EXPECT_EQ(entry["segments"][2]["title"], "Box");
  EXPECT_EQ(entry["selected"], -1);
}

TEST_F(TextInputTest, TheSnapshotCarriesTheKeyboardAndTheColoursTheControlsAskFor) {
  auto field = addField("count", 100);
  field->placeholder = "Số";
  auto notes = std::make_shared<UITextView>(CGRectMake(20, 160, 300, 80));
  window->addSubview(notes);
  auto choice =
      std::make_shared<UISegmentedControl>(std::vector<std::string>{"Google Drive", "Dropbox"});
  window->addSubview(choice);
  const auto entries = [] { return screenSnapshot()["windows"][0]["children"]; };
  // Defaults are left out.
  for (const auto& entry : entries()) {
    for (const char* key : {"keyboardType", "keyboardAppearance", "placeholderColor", "titleColor",
                            "selectedTitleColor"}) {
      EXPECT_FALSE(entry.contains(key)) << key << " in " << entry["kind"];
    }
  }
  field->keyboardType = UIKeyboardType::numberPad;
  field->keyboardAppearance = UIKeyboardAppearance::dark;
  field->placeholderColor = UIColor::lightGrayColor();
  notes->keyboardType = UIKeyboardType::URL;
  notes->keyboardAppearance = UIKeyboardAppearance::light;
  // Only the selected state's colour: the others keep the label colour of their style.
  choice->setTitleTextColor(UIColor::whiteColor(), UIControlStateSelected);
  auto shown = entries();
  EXPECT_EQ(shown[0]["keyboardType"], "numberPad");
  EXPECT_EQ(shown[0]["keyboardAppearance"], "dark");
  EXPECT_EQ(shown[0]["placeholderColor"], snapshotColor(UIColor::lightGrayColor()));
  EXPECT_EQ(shown[1]["keyboardType"], "URL");
  EXPECT_EQ(shown[1]["keyboardAppearance"], "light");
  EXPECT_EQ(shown[2]["selectedTitleColor"], snapshotColor(UIColor::whiteColor()));
  EXPECT_FALSE(shown[2].contains("titleColor"));
  EXPECT_FALSE(choice->titleTextColorForState(UIControlStateNormal).has_value());
  // The selected segment takes the normal colour when it has none of its own; other states
  // are not kept.
  auto plain = std::make_shared<UISegmentedControl>(std::vector<std::string>{"A", "B"});
  plain->setTitleTextColor(UIColor::redColor(), UIControlStateNormal);
  plain->setTitleTextColor(UIColor::greenColor(), UIControlStateDisabled);
  EXPECT_EQ(plain->titleTextColorForState(UIControlStateSelected), UIColor::redColor());
  EXPECT_FALSE(plain->titleTextColorForState(UIControlStateDisabled).has_value());
  window->addSubview(plain);
  shown = entries();
  EXPECT_EQ(shown[3]["titleColor"], snapshotColor(UIColor::redColor()));
  EXPECT_EQ(shown[3]["selectedTitleColor"], snapshotColor(UIColor::redColor()));
}

}  // namespace
}  // namespace tarsek::platform::uikit
