#include "host/notes_app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/uikit/keyboard.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "tests/support/test_support.h"

namespace tarsek::host {
namespace {

namespace uikit = platform::uikit;
using uikit::testing::byTestId;
using uikit::testing::byText;

class NotesAppTest : public uikit::testing::ToolkitTest {
 protected:
  void SetUp() override {
    tarsek::testing::writeFile(documents / "b.txt", "second");
    tarsek::testing::writeFile(documents / "a.md", "first");
    tarsek::testing::writeFile(documents / ".0F1E.meta", "hidden");
    ASSERT_TRUE(app.didFinishLaunching(uikit::UIApplication::sharedApplication()));
    ASSERT_TRUE(tester.settle());
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> titles;
    for (long row = 0;; ++row) {
      auto found = tester.findAll(byTestId("notes.document." + std::to_string(row)));
      if (found.size() != 1) {
        return titles;
      }
      titles.push_back(static_cast<uikit::UITableViewCell&>(*found[0]).textLabel()->text);
    }
  }
  uikit::CGRect fieldOnScreen() const {
    auto field = tester.one(byTestId("notes.noteField"));
    return field->convertRectToView(field->bounds(), nullptr);
  }

  tarsek::testing::TempDir documents;
  NotesApp app{"Notes", documents.path()};
  uikit::testing::UiTester tester{clock, runtime};
};

TEST_F(NotesAppTest, ItListsTheDocumentsUnderItsBarAndATapSelectsARow) {
  auto bar = tester.one(byTestId("notes.navigationBar"));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(tester.findAll(descendant(byTestId("notes.navigationBar"), byText("Notes"))).size(),
            1u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"a.md", "b.txt"}));
  ASSERT_TRUE(tester.tap(byText("b.txt")));
  EXPECT_EQ(app.notesController()->documentsTable()->indexPathForSelectedRow(),
            (uikit::NSIndexPath{0, 1}));
  // The note field lies along the bottom, above the home-indicator strip.
  EXPECT_EQ(fieldOnScreen(), uikit::CGRectMake(8, 844 - 34 - 8 - 36, 390 - 16, 36));
}

TEST_F(NotesAppTest, TheNoteFieldTakesTheKeyboardAndMovesAboveItUntilItGoes) {
  const uikit::CGRect resting = fieldOnScreen();
  for (auto orientation :
       {uikit::UIDeviceOrientation::portrait, uikit::UIDeviceOrientation::landscapeLeft}) {
    SCOPED_TRACE(orientation == uikit::UIDeviceOrientation::portrait ? "portrait" : "landscape");
    uikit::UIDevice::currentDevice().setOrientation(orientation);
    ASSERT_TRUE(tester.settle());
    ASSERT_TRUE(tester.tap(byTestId("notes.noteField")));
    ASSERT_TRUE(tester.settle());
    ASSERT_TRUE(uikit::Keyboard::shared().isVisible());
    const uikit::CGRect keyboard = uikit::Keyboard::shared().frame();
    const uikit::CGRect field = fieldOnScreen();
    EXPECT_EQ(field.maxY(), keyboard.minY() - 8);
    // The list ends above the field, so no row hides behind it.
    auto* table = app.notesController()->documentsTable();
    EXPECT_LE(table->convertRectToView(table->bounds(), nullptr).maxY(), field.minY());
    EXPECT_TRUE(app.typeText("Hello"));
    ASSERT_TRUE(tester.type(byTestId("notes.noteField"), "\n"));
    ASSERT_TRUE(tester.settle());
    EXPECT_FALSE(uikit::Keyboard::shared().isVisible());
    EXPECT_FALSE(app.typeText("dropped"));
  }
  EXPECT_EQ(app.noteText(), "HelloHello");
  uikit::UIDevice::currentDevice().setOrientation(uikit::UIDeviceOrientation::portrait);
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(fieldOnScreen(), resting);
}

TEST_F(NotesAppTest, ThePlusButtonAsksForANameAndCreatesTheNote) {
  ASSERT_TRUE(tester.tap(byTestId("notes.add")));
  ASSERT_TRUE(tester.settle());
  const auto offer = tester.offeredAlert();
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->title, "New Note");
  EXPECT_EQ(offer->textFields, std::vector<std::string>{"Name"});
  // The name field has the keyboard as soon as the alert shows.
  EXPECT_TRUE(uikit::Keyboard::shared().isVisible());
  ASSERT_TRUE(app.typeText("Groceries"));
  ASSERT_TRUE(tester.chooseAction("Create"));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(tarsek::testing::readFile(documents / "Groceries.txt"), "");
  EXPECT_EQ(rows(), (std::vector<std::string>{"Groceries.txt", "a.md", "b.txt"}));
  EXPECT_EQ(tester.offeredAlert(), std::nullopt);
  EXPECT_FALSE(uikit::Keyboard::shared().isVisible());
}

TEST_F(NotesAppTest, ANameThatIsTakenOrNotPlainIsRefusedAndCancelCreatesNothing) {
  const std::string before = tarsek::testing::describeTree(documents.path());
  for (const std::string name : {"a.md", "", "../escape", ".hidden", "sub/note"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tester.tap(byTestId("notes.add")));
    ASSERT_TRUE(tester.settle());
    if (!name.empty()) {
      ASSERT_TRUE(app.typeText(name));
    }
    ASSERT_TRUE(tester.chooseAction("Create"));
    ASSERT_TRUE(tester.settle());
    const auto problem = tester.offeredAlert();
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->title, "Cannot Create the Note");
    ASSERT_TRUE(tester.chooseAction("OK"));
  }
  ASSERT_TRUE(tester.tap(byTestId("notes.add")));
  ASSERT_TRUE(tester.settle());
  ASSERT_TRUE(app.typeText("Never"));
  ASSERT_TRUE(tester.chooseAction("Cancel"));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(tester.offeredAlert(), std::nullopt);
  EXPECT_EQ(tarsek::testing::describeTree(documents.path()), before);
  EXPECT_EQ(rows(), (std::vector<std::string>{"a.md", "b.txt"}));
}

}  // namespace
}  // namespace tarsek::host
