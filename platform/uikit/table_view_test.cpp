#include "platform/uikit/table_view.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/snapshot.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit {
namespace {

using testing::byText;

// A list of backups, one section, noting what the table asks.
class Backups : public UITableViewDataSource, public UITableViewDelegate {
 public:
  explicit Backups(int count) {
    for (int i = 0; i < count; ++i) {
      names.push_back("Bản " + std::to_string(i));
    }
  }
  long numberOfRowsInSection(UITableView&, long) override {
    return static_cast<long>(names.size());
  }
  std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView& table,
                                                         NSIndexPath path) override {
    asked.push_back(path.row);
    auto cell = table.dequeueReusableCellWithIdentifier("backup");
    if (cell == nullptr) {
      ++made;
      cell = std::make_shared<UITableViewCell>(UITableViewCellStyle::subtitle, "backup");
    }
    cell->textLabel()->text = names[static_cast<size_t>(path.row)];
    cell->detailTextLabel()->text = "12 MB";
    cell->accessoryType = UITableViewCellAccessoryType::disclosureIndicator;
    if (background) {
      cell->setBackgroundColor(*background);
    }
    return cell;
  }
  bool canEditRowAtIndexPath(UITableView&, NSIndexPath path) override { return path.row != 0; }
  void commitEditingStyle(UITableView& table, UITableViewCellEditingStyle style,
                          NSIndexPath path) override {
    ASSERT_EQ(style, UITableViewCellEditingStyle::deleteStyle);
    names.erase(names.begin() + path.row);
    table.deleteRowsAtIndexPaths({path}, UITableViewRowAnimation::fade);
  }
  CGFloat heightForRowAtIndexPath(UITableView&, NSIndexPath path) override {
    heights.push_back(path.row);
    return path.row == 1 ? 88 : -1;  // the second row is tall, the others the table's height
  }
  void didSelectRowAtIndexPath(UITableView&, NSIndexPath path) override {
    told.push_back("select " + std::to_string(path.row));
  }
  void didDeselectRowAtIndexPath(UITableView&, NSIndexPath path) override {
    told.push_back("deselect " + std::to_string(path.row));
  }
  std::string titleForDeleteConfirmationButtonForRowAtIndexPath(UITableView&,
                                                                NSIndexPath) override {
    return "Xoá";
  }

  std::vector<std::string> names;
  std::optional<UIColor> background;  // the cells' own, when set
  std::vector<long> asked;
  std::vector<long> heights;
  std::vector<std::string> told;
  int made = 0;
};

class TableViewTest : public testing::ToolkitTest {
 protected:
  TableViewTest() {
    window->makeKeyAndVisible();
    table->dataSource = &data;
    table->tableDelegate = &data;
    window->addSubview(table);
  }
  std::vector<std::string> shownTitles() const {
    std::vector<std::string> titles;
    for (const auto& cell : table->visibleCells()) {
      titles.push_back(cell->textLabel()->text);
    }
    return titles;
  }

  Backups data{20};
  std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>();
  std::shared_ptr<UITableView> table = std::make_shared<UITableView>(CGRectMake(0, 100, 390, 220));
  testing::UiTester tester{clock, runtime};
};

TEST_F(TableViewTest, ItAsksForTheHeightsOfAllRowsButTheCellsOfTheShownOnesAndReusesThem) {
  table->reloadData();
  EXPECT_EQ(data.heights.size(), 20u);
  EXPECT_EQ(table->contentSize(), (CGSize{390, 44 * 19 + 88}));
  // 220 points show rows 0 (44), 1 (88), 2 and 3 (44 each); row 4 starts at the edge.
  EXPECT_EQ(data.asked, (std::vector<long>{0, 1, 2, 3}));
  EXPECT_EQ(table->rectForRowAtIndexPath({0, 2}), CGRectMake(0, 132, 390, 44));
  EXPECT_EQ(table->indexPathForRowAtPoint({10, 100}), (NSIndexPath{0, 1}));
  EXPECT_EQ(table->indexPathForRowAtPoint({10, 5000}), (NSIndexPath{-1, -1}));

  // Scrolling down by 440 points: the rows that went off come back as the new ones.
  data.asked.clear();
  table->setContentOffset({0, 440});
  EXPECT_EQ(data.asked, (std::vector<long>{9, 10, 11, 12, 13}));
  EXPECT_EQ(data.made, 5);  // the four that went off came back, one more was made
  EXPECT_EQ(shownTitles(),
            (std::vector<std::string>{"Bản 9", "Bản 10", "Bản 11", "Bản 12", "Bản 13"}));
  // What shows sits where the offset puts it on the screen.
  EXPECT_EQ(testing::UiTester::screenCentre(*table->cellForRowAtIndexPath({0, 9})),
            (CGPoint{195, 100 + (44 * 8 + 88) - 440 + 22}));
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 0}), nullptr);
  table->scrollRectToVisible(table->rectForRowAtIndexPath({0, 19}), false);
  EXPECT_EQ(table->contentOffset(), (CGPoint{0, 44 * 19 + 88 - 220}));
  EXPECT_EQ(table->contentOffset(), table->maximumContentOffset());
}

TEST_F(TableViewTest, ADragScrollsTheRowsWithoutSelectingWhileATapStillSelects) {
  table->reloadData();
  ASSERT_TRUE(tester.drag(byText("Bản 3"), {0, -150}));
  EXPECT_EQ(table->contentOffset(), (CGPoint{0, 150}));
  EXPECT_TRUE(data.told.empty());
  EXPECT_EQ(table->indexPathForSelectedRow(), (NSIndexPath{-1, -1}));
  // The rows that scrolled in are there to be tapped, at their new places.
  ASSERT_TRUE(tester.drag(byText("Bản 6"), {0, -2000}));
  EXPECT_EQ(table->contentOffset(), table->maximumContentOffset());
  EXPECT_TRUE(data.told.empty());
  ASSERT_TRUE(tester.tap(byText("Bản 19")));
  EXPECT_EQ(data.told, std::vector<std::string>{"select 19"});
  // A swipe sideways is still the row's, not a scroll.
  const CGPoint before = table->contentOffset();
  ASSERT_TRUE(tester.swipeToDelete(byText("Bản 18")));
  EXPECT_EQ(table->contentOffset().y, std::min(before.y, table->maximumContentOffset().y));
  EXPECT_EQ(data.names.size(), 19u);
  ASSERT_TRUE(tester.settle());
}

TEST_F(TableViewTest, CellsShowTheirLabelsAndAccessoriesInTheSnapshot) {
  table->reloadData();
  auto cell = table->cellForRowAtIndexPath({0, 1});
  EXPECT_EQ(cell->textLabel()->frame(),
            CGRectMake(16, 44 - 17 * 1.2 / 2 - 12 * 1.2 / 2, 328, 17 * 1.2));
  EXPECT_EQ(cell->detailTextLabel()->frame().minY(), cell->textLabel()->frame().maxY());
  auto badge = std::make_shared<UIView>(CGRectMake(0, 0, 20, 20));
  cell->setAccessoryView(badge);
  EXPECT_EQ(badge->frame(), CGRectMake(390 - 16 - 20, 34, 20, 20));
  EXPECT_EQ(cell->textLabel()->frame().size.width, 390 - 32 - 36);
  const auto entry = screenSnapshot()["windows"][0]["children"][0];
  EXPECT_EQ(entry["kind"], "UITableView");
  EXPECT_EQ(entry["contentSize"][1], 44 * 19 + 88);
  const auto& first = entry["children"].back();  // rows are stacked below the later ones
  EXPECT_EQ(first["kind"], "UITableViewCell");
  EXPECT_EQ(first["accessory"], "disclosureIndicator");
  EXPECT_EQ(first["children"][0]["text"], "Bản 0");
  EXPECT_EQ(first["children"][1]["text"], "12 MB");
  EXPECT_EQ(first["children"][1]["font"]["size"], 12);
}

TEST_F(TableViewTest, RowsAreSeparatedByHairlinesOfTheTablesStyleAndColour) {
  // Separators by row, as the snapshot gives them: {} for none.
  auto separators = [] {
    std::vector<nlohmann::ordered_json> out;
    const auto snapshot = screenSnapshot();
    for (const auto& row : snapshot["windows"][0]["children"][0]["children"]) {
      out.push_back(row.contains("separator") ? row["separator"] : nlohmann::ordered_json{});
    }
    std::reverse(out.begin(), out.end());  // rows are stacked below the later ones
    return out;
  };
  const nlohmann::ordered_json platformLine = {{"color", {0.235, 0.235, 0.263, 0.29}},
                                               {"inset", {16, 0}}};
  data.names.resize(3);
  table->reloadData();
  EXPECT_EQ(separators(), (std::vector<nlohmann::ordered_json>{platformLine, platformLine, {}}));

  // A colour and inset of the screen's own show at the next layout; none under the last row,
  // which the row after a deletion no longer is.
  table->separatorColor = UIColor::colorWithWhite(1, 0.12);
  table->separatorInset = {0, 20, 0, 8};
  data.names.resize(2);
  table->reloadData();
  const nlohmann::ordered_json faint = {{"color", {1, 1, 1, 0.12}}, {"inset", {20, 8}}};
  EXPECT_EQ(separators(), (std::vector<nlohmann::ordered_json>{faint, {}}));
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 0})->separator(),
            (UITableViewCell::Separator{UIColor::colorWithWhite(1, 0.12), {0, 20, 0, 8}}));

  table->separatorStyle = UITableViewCellSeparatorStyle::none;
  table->reloadData();
  EXPECT_EQ(separators(), (std::vector<nlohmann::ordered_json>{{}, {}}));
  EXPECT_EQ(screenSnapshot()["windows"][0]["children"][0]["separatorStyle"], "none");
}

TEST_F(TableViewTest, TapsSelectOneRowOrSeveralAndDeselectionFades) {
  table->reloadData();
  ASSERT_TRUE(tester.tap(byText("Bản 2")));
  ASSERT_TRUE(tester.tap(byText("Bản 0")));
  EXPECT_EQ(data.told, (std::vector<std::string>{"select 2", "deselect 2", "select 0"}));
  EXPECT_EQ(table->indexPathForSelectedRow(), (NSIndexPath{0, 0}));
  EXPECT_TRUE(table->cellForRowAtIndexPath({0, 0})->isSelected());
  EXPECT_FALSE(table->cellForRowAtIndexPath({0, 2})->isSelected());

  // The grey sits behind the content and leaves the cell's own background alone.
  auto cell = table->cellForRowAtIndexPath({0, 0});
  ASSERT_NE(cell->selectedBackgroundView(), nullptr);
  EXPECT_EQ(cell->subviews().front().get(), cell->selectedBackgroundView());
  EXPECT_EQ(cell->selectedBackgroundView()->frame(), cell->bounds());
  EXPECT_EQ(cell->selectedBackgroundView()->alpha(), 1);
  EXPECT_EQ(cell->backgroundColor(), UIColor::whiteColor());

  // Deselected with animation: off at once, the grey fading over the clock.
  table->deselectRowAtIndexPath({0, 0}, true);
  EXPECT_FALSE(cell->isSelected());
  EXPECT_EQ(cell->selectedBackgroundView()->alpha(), 0);
  tester.pump(0.15);
  EXPECT_GT(cell->selectedBackgroundView()->presentation().alpha, 0);
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(cell->selectedBackgroundView()->presentation().alpha, 0);
  EXPECT_EQ(table->indexPathForSelectedRow(), (NSIndexPath{-1, -1}));

  table->allowsMultipleSelection = true;
  data.told.clear();
  ASSERT_TRUE(tester.tap(byText("Bản 1")));
  ASSERT_TRUE(tester.tap(byText("Bản 3")));
  ASSERT_TRUE(tester.tap(byText("Bản 1")));
  EXPECT_EQ(data.told, (std::vector<std::string>{"select 1", "select 3", "deselect 1"}));
  EXPECT_EQ(table->indexPathsForSelectedRows(), (std::vector<NSIndexPath>{{0, 3}}));
  // A selection survives scrolling off and back; a reload of everything clears it.
  table->setContentOffset({0, 600});
  table->setContentOffset({0, 0});
  EXPECT_TRUE(table->cellForRowAtIndexPath({0, 3})->isSelected());
  table->reloadData();
  EXPECT_TRUE(table->indexPathsForSelectedRows().empty());

  table->allowsSelection = false;
  ASSERT_TRUE(tester.tap(byText("Bản 1")));
  EXPECT_TRUE(table->indexPathsForSelectedRows().empty());
  table->allowsSelection = true;
  // A cell made with a background of its own keeps it through showing and selection.
  data.background = UIColor::clearColor();
  table->reloadData();
  ASSERT_TRUE(tester.tap(byText("Bản 2")));
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 2})->backgroundColor(), UIColor::clearColor());
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 3})->backgroundColor(), UIColor::clearColor());
}

TEST_F(TableViewTest, ReloadingSomeRowsAsksForThoseCellsOnly) {
  table->reloadData();
  data.asked.clear();
  data.names[2] = "Đã đổi";
  table->reloadRowsAtIndexPaths({{0, 2}, {0, 15}}, UITableViewRowAnimation::automatic);
  EXPECT_EQ(data.asked, (std::vector<long>{2}));  // row 15 does not show
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 2})->textLabel()->text, "Đã đổi");
}

TEST_F(TableViewTest, ADeletedRowFadesAndTheRowsBelowMoveUp) {
  table->reloadData();
  table->selectRowAtIndexPath({0, 3}, false);
  auto doomed = table->cellForRowAtIndexPath({0, 2});
  auto below = table->cellForRowAtIndexPath({0, 3});
  data.names.erase(data.names.begin() + 2);
  table->deleteRowsAtIndexPaths({{0, 2}}, UITableViewRowAnimation::fade);
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 2}), below);
  EXPECT_EQ(below->frame(), CGRectMake(0, 132, 390, 44));            // its model value at once
  EXPECT_EQ(table->indexPathForSelectedRow(), (NSIndexPath{0, 2}));  // moved with its row
  tester.pump(0.15);
  EXPECT_GT(doomed->presentation().alpha, 0);
  EXPECT_LT(doomed->presentation().alpha, 1);
  EXPECT_GT(below->presentation().frame.origin.y, 132);
  EXPECT_EQ(doomed->superview(), table.get());
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(doomed->superview(), nullptr);
  EXPECT_EQ(table->numberOfRowsInSection(0), 19);
  EXPECT_EQ(table->contentSize().height, 44 * 18 + 88);
}

TEST_F(TableViewTest, SwipingAnEditableRowOffersItsDeletion) {
  table->reloadData();
  ASSERT_TRUE(tester.swipeToDelete(byText("Bản 2")));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(data.names.size(), 19u);
  EXPECT_EQ(data.names[2], "Bản 3");
  EXPECT_TRUE(tester.findAll(byText("Bản 2")).empty());
  EXPECT_TRUE(data.told.empty());  // a swipe selects nothing

  // The confirmation says what the delegate calls it; a touch elsewhere takes it away.
  auto finger =
      tester.touches().down(testing::UiTester::screenCentre(*table->cellForRowAtIndexPath({0, 3})));
  for (int i = 1; i <= 3; ++i) {
    tester.touches().move(finger, {195.0 - 20 * i, finger->locationOnScreen().y});
  }
  tester.touches().up(finger);
  ASSERT_NE(table->deleteConfirmationButton(), nullptr);
  EXPECT_EQ(table->deleteConfirmationButton()->currentTitle(), "Xoá");
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 3})->frame().origin.x, -80);
  ASSERT_TRUE(tester.tap(byText("Bản 0")));
  EXPECT_EQ(table->deleteConfirmationButton(), nullptr);
  EXPECT_EQ(table->cellForRowAtIndexPath({0, 3})->frame().origin.x, 0);
  EXPECT_TRUE(data.told.empty());  // that touch only put the row back
  EXPECT_EQ(data.names.size(), 19u);

  // The first row cannot be edited: no confirmation.
  EXPECT_NONFATAL_FAILURE(tester.swipeToDelete(byText("Bản 0")), "no delete confirmation");
}

}  // namespace
}  // namespace tarsek::platform::uikit
