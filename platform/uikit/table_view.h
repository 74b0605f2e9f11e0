#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/uikit/button.h"
#include "platform/uikit/label.h"
#include "platform/uikit/scroll_view.h"

namespace tarsek::platform::uikit {

// A row of a section.
struct NSIndexPath {
  long section = 0;
  long row = 0;
  static NSIndexPath indexPathForRow(long row, long section) { return {section, row}; }
  friend auto operator<=>(const NSIndexPath&, const NSIndexPath&) = default;
};

enum class UITableViewCellStyle { defaultStyle = 0, value1 = 1, value2 = 2, subtitle = 3 };
enum class UITableViewCellAccessoryType {
  none = 0,
  disclosureIndicator = 1,
  detailDisclosureButton = 2,
  checkmark = 3,
  detailButton = 4,
};
enum class UITableViewCellSeparatorStyle { none = 0, singleLine = 1, singleLineEtched = 2 };
enum class UITableViewCellSelectionStyle { none = 0, blue = 1, gray = 2, defaultStyle = 3 };
enum class UITableViewCellEditingStyle { none = 0, deleteStyle = 1, insert = 2 };
enum class UITableViewRowAnimation { fade = 0, right, left, top, bottom, none, middle, automatic };

// A row's view: a text label, a detail label below it (subtitle style) or at the right
// (value1), an accessory at the right edge. Made by the data source, reused by identifier.
// Main thread only.
class UITableViewCell : public UIView {
 public:
  UITableViewCell(UITableViewCellStyle style, std::string reuseIdentifier);
  std::string className() const override { return "UITableViewCell"; }

  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  UITableViewCellStyle style() const { return style_; }
  UILabel* textLabel() const { return textLabel_.get(); }
  // Null for the default style, which has none.
  UILabel* detailTextLabel() const { return detailTextLabel_.get(); }

  UITableViewCellAccessoryType accessoryType = UITableViewCellAccessoryType::none;
  // Shown in place of the accessory type when set.
  std::shared_ptr<UIView> accessoryView() const { return accessoryView_; }
  void setAccessoryView(std::shared_ptr<UIView> view);
  UITableViewCellSelectionStyle selectionStyle = UITableViewCellSelectionStyle::defaultStyle;

  bool isSelected() const { return selected_; }
  // Shows or hides the selection's grey, a view of its own behind the content, so that the
  // cell's own background (white unless set) stays as the cell's maker left it. `animated`
  // fades it.
  void setSelected(bool selected, bool animated);
  // The grey behind a selected cell's content; null until the cell is first selected.
  UIView* selectedBackgroundView() const { return selectedBackgroundView_.get(); }

  // Called before the cell is handed out again; clears the selection.
  virtual void prepareForReuse();
  // Lays the labels and the accessory out in the bounds.
  void layoutContent();

  // The hairline its table draws along the cell's bottom edge, in from its left and right
  // edges by `inset`; none for a row without one (the table's last, or a table without
  // separators). Set by the table as it lays its rows out.
  struct Separator {
    UIColor color;
    UIEdgeInsets inset;
    friend bool operator==(const Separator&, const Separator&) = default;
  };
  const std::optional<Separator>& separator() const { return separator_; }
  void setSeparator(std::optional<Separator> separator) { separator_ = std::move(separator); }

  void addSnapshotFields(nlohmann::ordered_json& entry) const override;

 private:
  UITableViewCellStyle style_;
  std::optional<Separator> separator_;
  std::string reuseIdentifier_;
  std::shared_ptr<UILabel> textLabel_;
  std::shared_ptr<UILabel> detailTextLabel_;
  std::shared_ptr<UIView> accessoryView_;
  std::shared_ptr<UIView> selectedBackgroundView_;
  bool selected_ = false;
};

class UITableView;

// Where a table's rows come from. Main thread; not kept alive by the table.
class UITableViewDataSource {
 public:
  virtual ~UITableViewDataSource() = default;
  virtual long numberOfSectionsInTableView(UITableView& table) {
    (void)table;
    return 1;
  }
  virtual long numberOfRowsInSection(UITableView& table, long section) = 0;
  // The cell for the row, from `dequeueReusableCellWithIdentifier` or new.
  virtual std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView& table,
                                                                 NSIndexPath indexPath) = 0;
  virtual bool canEditRowAtIndexPath(UITableView& table, NSIndexPath indexPath) {
    (void)table, (void)indexPath;
    return false;
  }
  // The confirmed deletion of a row: the data source removes it, then calls
  // `deleteRowsAtIndexPaths`.
  virtual void commitEditingStyle(UITableView& table, UITableViewCellEditingStyle style,
                                  NSIndexPath indexPath) {
    (void)table, (void)style, (void)indexPath;
  }
};

// What a table asks about its rows and tells of selections. Main thread; not kept alive.
class UITableViewDelegate {
 public:
  virtual ~UITableViewDelegate() = default;
  // Negative: the table's `rowHeight`.
  virtual CGFloat heightForRowAtIndexPath(UITableView& table, NSIndexPath indexPath) {
    (void)table, (void)indexPath;
    return -1;
  }
  virtual void didSelectRowAtIndexPath(UITableView& table, NSIndexPath indexPath) {
    (void)table, (void)indexPath;
  }
  virtual void didDeselectRowAtIndexPath(UITableView& table, NSIndexPath indexPath) {
    (void)table, (void)indexPath;
  }
  // The title of the button a swipe to the left shows.
  virtual std::string titleForDeleteConfirmationButtonForRowAtIndexPath(UITableView& table,
                                                                        NSIndexPath indexPath) {
    (void)table, (void)indexPath;
    return "Delete";
  }
};

// A scrolling list of rows in sections. It asks the data source how many rows there are and
// the delegate how tall each is (for the content size), but asks for the cells of the rows
// that show only; cells scrolled off go back to a pool by reuse identifier. A tap on a row
// selects it (single selection deselects the one before; multiple selection turns rows on
// and off); a swipe to the left on an editable row shows the delete confirmation, whose tap
// commits the deletion through the data source. Main thread only.
class UITableView : public UIScrollView {
 public:
  explicit UITableView(const CGRect& frame = CGRectZero);
  std::string className() const override { return "UITableView"; }

  UITableViewDataSource* dataSource = nullptr;   // may be null: no rows
  UITableViewDelegate* tableDelegate = nullptr;  // may be null
  CGFloat rowHeight = 44;
  bool allowsSelection = true;
  bool allowsMultipleSelection = false;
  // The line between one row and the next (none below the last row): its style (the etched
  // one is drawn as a single line), its colour (the platform's separator grey of the light
  // appearance unless set) and its left and right insets from the table's edges (16 points
  // from the left by default, where the platform starts a cell's text). Changes show at the
  // next layout of the rows (`reloadData`, a scroll, a resize).
  UITableViewCellSeparatorStyle separatorStyle = UITableViewCellSeparatorStyle::singleLine;
  UIColor separatorColor = UIColor::colorWithRed(60.0 / 255, 60.0 / 255, 67.0 / 255, 0.29);
  UIEdgeInsets separatorInset{0, 16, 0, 0};

  // A cell from the pool for `identifier`, ready for reuse; else one made by the factory
  // registered for it; else null.
  std::shared_ptr<UITableViewCell> dequeueReusableCellWithIdentifier(const std::string& identifier);
  void registerCellFactory(std::function<std::shared_ptr<UITableViewCell>()> factory,
                           const std::string& identifier);

  // Asks the data source again for everything and shows the rows that fit.
  void reloadData();
  // Asks again for the cells of `paths` (those that show); heights are asked again too.
  void reloadRowsAtIndexPaths(const std::vector<NSIndexPath>& paths,
                              UITableViewRowAnimation animation);
  // The data source has removed `paths`: their cells fade out (with `fade`) and the rows
  // below move up.
  void deleteRowsAtIndexPaths(const std::vector<NSIndexPath>& paths,
                              UITableViewRowAnimation animation);

  long numberOfSections() const { return static_cast<long>(rows_.size()); }
  long numberOfRowsInSection(long section) const;
  CGRect rectForRowAtIndexPath(NSIndexPath path) const;
  // The row at `point` (the table's content coordinates); none (-1, -1) outside the rows.
  NSIndexPath indexPathForRowAtPoint(CGPoint point) const;
  // The cell showing `path`; null when the row does not show.
  std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(NSIndexPath path) const;
  std::vector<std::shared_ptr<UITableViewCell>> visibleCells() const;

  void selectRowAtIndexPath(NSIndexPath path, bool animated);
  void deselectRowAtIndexPath(NSIndexPath path, bool animated);
  // The selected row; none (-1, -1) when no row is selected.
  NSIndexPath indexPathForSelectedRow() const;
  std::vector<NSIndexPath> indexPathsForSelectedRows() const;

  // The row whose delete confirmation shows, with its button; none when no row shows one.
  std::shared_ptr<UIButton> deleteConfirmationButton() const { return confirmButton_; }

  // The separator style when it is not the single line; each cell carries its own line.
  void addSnapshotFields(nlohmann::ordered_json& entry) const override;
  void touchesBegan(const TouchSet& touches, UIEvent* event) override;
  void touchesMoved(const TouchSet& touches, UIEvent* event) override;
  void touchesEnded(const TouchSet& touches, UIEvent* event) override;
  void touchesCancelled(const TouchSet& touches, UIEvent* event) override;

 protected:
  void didScroll() override;
  void layoutSubviewsForSizeChange(CGSize oldSize) override;

 private:
  void measure();
  // Pulls the offset back within content that has become shorter, as the platform's tables
  // do after a reload or a deletion.
  void keepOffsetInContent(bool animated);
  void layoutVisibleRows();
  void enqueue(const std::shared_ptr<UITableViewCell>& cell);
  void showDeleteConfirmation(NSIndexPath path);
  void hideDeleteConfirmation();
  void tapped(NSIndexPath path);

  // Row heights by section, and each row's top in the content.
  std::vector<std::vector<CGFloat>> rows_;
  std::vector<std::vector<CGFloat>> tops_;
  std::map<NSIndexPath, std::shared_ptr<UITableViewCell>> visible_;
  std::map<std::string, std::vector<std::shared_ptr<UITableViewCell>>> pool_;
  std::map<std::string, std::function<std::shared_ptr<UITableViewCell>()>> factories_;
  std::set<NSIndexPath> selected_;
  std::shared_ptr<UITouch> touch_;
  NSIndexPath touchRow_{-1, -1};
  CGPoint touchStart_{0, 0};
  bool swiped_ = false;
  NSIndexPath confirming_{-1, -1};
  std::shared_ptr<UIButton> confirmButton_;
};

}  // namespace tarsek::platform::uikit
