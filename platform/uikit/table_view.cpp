/*
 * Shows the rows of a data source in a scroll view, holding cells only for the rows that meet the
 * visible bounds. `measure()` turns row counts and heights into positions, and
 * `layoutVisibleRows()` uses them to recycle the cells that left and fetch those that came in, so
 * a change in the rows needs the first before the second. Cells that leave go to a pool by reuse
 * identifier, where the data source can get them back. Selection is kept by index path in the
 * table, and cells only mirror it. One touch at a time is followed, and it becomes a tap, a swipe
 * to delete or nothing.
 */
#include "platform/uikit/table_view.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/uikit/snapshot.h"

namespace tarsek::platform::uikit {

namespace {

constexpr CGFloat kInset = 16;
// Both the width of the delete button and the distance its row slides left, so that the button
// exactly fills the gap.
constexpr CGFloat kConfirmWidth = 80;
// How far left a finger must move, in points, before a touch counts as a swipe.
constexpr CGFloat kSwipeDistance = 30;
constexpr double kRowSeconds = 0.3;
// Stands for "no row". Its negative row fails the range checks, so it gives an empty rectangle and
// no cell where it is used as a path.
const NSIndexPath kNoRow{-1, -1};

// Room the text must leave at the right, on top of the two side margins. A custom view takes
// precedence over `accessoryType` and adds one more margin as a gap: a view 20 points wide takes
// 36.
CGFloat accessoryWidth(const UITableViewCell& cell) {
  if (auto view = cell.accessoryView(); view != nullptr) {
    return view->frame().size.width + kInset;
  }
  switch (cell.accessoryType) {
    case UITableViewCellAccessoryType::none:
      return 0;
    case UITableViewCellAccessoryType::disclosureIndicator:
    case UITableViewCellAccessoryType::checkmark:
      return 30;
    case UITableViewCellAccessoryType::detailDisclosureButton:
    case UITableViewCellAccessoryType::detailButton:
      return 44;
  }
  // Reached only by a value outside the enumeration.
  return 0;
}

// These strings go into the screen snapshot, so changing one changes what readers of the snapshot
// see.
const char* accessoryName(UITableViewCellAccessoryType type) {
  switch (type) {
    case UITableViewCellAccessoryType::disclosureIndicator:
      return "disclosureIndicator";
    case UITableViewCellAccessoryType::detailDisclosureButton:
      return "detailDisclosureButton";
    case UITableViewCellAccessoryType::checkmark:
      return "checkmark";
    case UITableViewCellAccessoryType::detailButton:
      return "detailButton";
    case UITableViewCellAccessoryType::none:
      break;
  }
  return "none";
}

}  // namespace

// The size is a starting one; the table sets the real frame when it places the cell.
UITableViewCell::UITableViewCell(UITableViewCellStyle style, std::string reuseIdentifier)
    : UIView(CGRectMake(0, 0, 320, 44)),
      style_(style),
      reuseIdentifier_(std::move(reuseIdentifier)),
      textLabel_(std::make_shared<UILabel>()) {
  setBackgroundColor(UIColor::whiteColor());
  addSubview(textLabel_);
  // The default style has no detail label and leaves the pointer null, so `layoutContent()` uses
  // it only in the branches of the other styles.
  if (style != UITableViewCellStyle::defaultStyle) {
    detailTextLabel_ = std::make_shared<UILabel>();
    detailTextLabel_->textColor = UIColor::systemGrayColor();
    detailTextLabel_->font =
        UIFont::systemFontOfSize(style == UITableViewCellStyle::subtitle ? 12 : 17);
    if (style == UITableViewCellStyle::value1) {
      detailTextLabel_->textAlignment = NSTextAlignment::right;
    }
    addSubview(detailTextLabel_);
  }
}

void UITableViewCell::setAccessoryView(std::shared_ptr<UIView> view) {
  // The old view leaves the cell first, or it would stay on screen beside the new one. Null just
  // removes it.
  if (accessoryView_ != nullptr) {
    accessoryView_->removeFromSuperview();
  }
  accessoryView_ = std::move(view);
  if (accessoryView_ != nullptr) {
    addSubview(accessoryView_);
  }
  // The width left for the text depends on the accessory, so the labels are placed again at once.
  layoutContent();
}

void UITableViewCell::setSelected(bool selected, bool animated) {
  // Recorded even when the selection style shows nothing, so the state and the snapshot still
  // report the row as selected.
  selected_ = selected;
  const bool shows = selected && selectionStyle != UITableViewCellSelectionStyle::none;
  // The grey background is made the first time it has to show. Deselecting a cell that never
  // showed one has nothing to undo.
  if (selectedBackgroundView_ == nullptr) {
    if (!shows) {
      return;
    }
    // Without this, a call from inside an animation would also animate the new view's size and
    // colour. It starts in place and transparent, so that only the alpha set below can fade.
    UIView::performWithoutAnimation([this] {
      selectedBackgroundView_ = std::make_shared<UIView>(bounds());
      selectedBackgroundView_->autoresizingMask =
          UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight;
      selectedBackgroundView_->setBackgroundColor(UIColor::colorWithWhite(0.82, 1));
      selectedBackgroundView_->setAlpha(0);
      selectedBackgroundView_->userInteractionEnabled = false;  // touches go to the cell
      insertSubview(selectedBackgroundView_, 0);
    });
  }
  const double alpha = shows ? 1 : 0;
  UIView* grey = selectedBackgroundView_.get();
  if (animated) {
    UIView::animateWithDuration(kRowSeconds, [grey, alpha] { grey->setAlpha(alpha); });
  } else {
    UIView::performWithoutAnimation([grey, alpha] { grey->setAlpha(alpha); });
  }
}

// Undoes what the table did to the cell in its last row. The alpha matters after a fading
// deletion, which leaves the cell at 0: reused like that, it would be invisible. Texts and
// accessories are not cleared, so the data source must set them.
void UITableViewCell::prepareForReuse() {
  setSelected(false, false);
  setAlpha(1);
}

void UITableViewCell::layoutContent() {
  const CGRect b = bounds();
  const CGFloat right = accessoryWidth(*this);
  // For a cell 320 wide with a disclosure indicator: 320 - 32 - 30 = 258. The lower limit of 0
  // keeps a very narrow cell from giving its labels a negative width.
  const CGFloat width = std::max<CGFloat>(0, b.size.width - 2 * kInset - right);
  if (accessoryView_ != nullptr) {
    // The accessory view keeps its own size and is only moved, to the right margin and the middle
    // of the height.
    const CGSize size = accessoryView_->frame().size;
    accessoryView_->setFrame(CGRectMake(b.size.width - kInset - size.width,
                                        (b.size.height - size.height) / 2, size.width,
                                        size.height));
  }
  switch (style_) {
    case UITableViewCellStyle::subtitle: {
      const CGFloat textHeight = textLabel_->font.lineHeight();
      const CGFloat detailHeight = detailTextLabel_->font.lineHeight();
      // The two lines are centred as one block: with a height of 44 and lines of 20 and 14, the
      // text starts at 5 and the detail at 25.
      const CGFloat top = (b.size.height - textHeight - detailHeight) / 2;
      textLabel_->setFrame(CGRectMake(kInset, top, width, textHeight));
      detailTextLabel_->setFrame(CGRectMake(kInset, top + textHeight, width, detailHeight));
      break;
    }
    case UITableViewCellStyle::value1:
    case UITableViewCellStyle::value2:
      // The two labels share the width equally. With 258 points the text runs from 16 to 145 and
      // the detail from 145 to 274.
      textLabel_->setFrame(CGRectMake(kInset, 0, width / 2, b.size.height));
      detailTextLabel_->setFrame(CGRectMake(kInset + width / 2, 0, width / 2, b.size.height));
      break;
    case UITableViewCellStyle::defaultStyle:
      textLabel_->setFrame(CGRectMake(kInset, 0, width, b.size.height));
      break;
  }
}

void UITableViewCell::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIView::addSnapshotFields(entry);
  if (!reuseIdentifier_.empty()) {
    entry["reuseIdentifier"] = reuseIdentifier_;
  }
  // A custom accessory view replaces the standard one, so the type is left out even if it is set.
  if (accessoryType != UITableViewCellAccessoryType::none && accessoryView_ == nullptr) {
    entry["accessory"] = accessoryName(accessoryType);
  }
  if (selected_) {
    entry["selected"] = true;
  }
  if (separator_.has_value()) {
    entry["separator"] = {
        {"color", snapshotColor(separator_->color)},
        {"inset", nlohmann::ordered_json::array({snapshotPoints(separator_->inset.left),
                                                 snapshotPoints(separator_->inset.right)})}};
  }
}

UITableView::UITableView(const CGRect& frame) : UIScrollView(frame) {
  setBackgroundColor(UIColor::whiteColor());
}

void UITableView::addSnapshotFields(nlohmann::ordered_json& entry) const {
  UIScrollView::addSnapshotFields(entry);
  if (separatorStyle == UITableViewCellSeparatorStyle::none) {
    entry["separatorStyle"] = "none";
  }
}

// Looks in the pool first, then asks the registered factory. Null means that there is neither, and
// the caller has to make the cell. Only a pooled cell needs `prepareForReuse()`, since one from
// the factory has not been used by the table.
std::shared_ptr<UITableViewCell> UITableView::dequeueReusableCellWithIdentifier(
    const std::string& identifier) {
  auto& pool = pool_[identifier];
  if (!pool.empty()) {
    auto cell = pool.back();
    pool.pop_back();
    cell->prepareForReuse();
    return cell;
  }
  if (auto it = factories_.find(identifier); it != factories_.end()) {
    return it->second();
  }
  return nullptr;
}

// The factory should give its cells this same identifier. They are pooled under the one they
// carry, so with another they would not be found again here.
void UITableView::registerCellFactory(std::function<std::shared_ptr<UITableViewCell>()> factory,
                                      const std::string& identifier) {
  factories_[identifier] = std::move(factory);
}

void UITableView::enqueue(const std::shared_ptr<UITableViewCell>& cell) {
  // Taken off the table before it is pooled, so a waiting cell is neither drawn nor touched.
  cell->removeFromSuperview();
  pool_[cell->reuseIdentifier()].push_back(cell);
}

// A section out of range has no rows. Callers rely on this: they compare only the row with the
// count, and a bad section then fails that test too.
long UITableView::numberOfRowsInSection(long section) const {
  return section >= 0 && section < numberOfSections()
             ? static_cast<long>(rows_[static_cast<size_t>(section)].size())
             : 0;
}

// In content coordinates and as of the last `measure()`. The empty rectangle for an unknown path
// is also how `layoutVisibleRows()` notices that a row no longer exists.
CGRect UITableView::rectForRowAtIndexPath(NSIndexPath path) const {
  if (path.row < 0 || path.row >= numberOfRowsInSection(path.section)) {
    return CGRectZero;
  }
  const auto s = static_cast<size_t>(path.section);
  const auto r = static_cast<size_t>(path.row);
  return CGRectMake(0, tops_[s][r], bounds().size.width, rows_[s][r]);
}

NSIndexPath UITableView::indexPathForRowAtPoint(CGPoint point) const {
  for (long s = 0; s < numberOfSections(); ++s) {
    for (long r = 0; r < numberOfRowsInSection(s); ++r) {
      const CGRect rect = rectForRowAtIndexPath({s, r});
      // The bottom edge belongs to the next row: with rows of 44, y = 44 is in the second. The x
      // is ignored, and a point below the last row finds none.
      if (point.y >= rect.minY() && point.y < rect.maxY()) {
        return {s, r};
      }
    }
  }
  return kNoRow;
}

// Null for a row that is not on screen; the data source is not asked.
std::shared_ptr<UITableViewCell> UITableView::cellForRowAtIndexPath(NSIndexPath path) const {
  auto it = visible_.find(path);
  return it != visible_.end() ? it->second : nullptr;
}

std::vector<std::shared_ptr<UITableViewCell>> UITableView::visibleCells() const {
  std::vector<std::shared_ptr<UITableViewCell>> cells;
  for (const auto& [path, cell] : visible_) {
    cells.push_back(cell);
  }
  return cells;
}

// Stacks the rows of all sections with one running y that does not start again at a section.
// Heights 44 and 60, then 44 in the next section, give the tops 0, 44 and 104 and a content height
// of 148. Without a data source the table becomes empty.
void UITableView::measure() {
  rows_.clear();
  tops_.clear();
  CGFloat y = 0;
  const long sections = dataSource != nullptr ? dataSource->numberOfSectionsInTableView(*this) : 0;
  for (long s = 0; s < sections; ++s) {
    const long count = dataSource->numberOfRowsInSection(*this, s);
    // Heights and tops are parallel lists, so one section and row index fits both.
    auto& heights = rows_.emplace_back();
    auto& tops = tops_.emplace_back();
    for (long r = 0; r < count; ++r) {
      CGFloat height =
          tableDelegate != nullptr ? tableDelegate->heightForRowAtIndexPath(*this, {s, r}) : -1;
      // A negative height, from the delegate or for want of one, means the table's `rowHeight`.
      // Zero is taken as it is.
      if (height < 0) {
        height = rowHeight;
      }
      heights.push_back(height);
      tops.push_back(y);
      y += height;
    }
  }
  setContentSize({bounds().size.width, y});
}

void UITableView::layoutVisibleRows() {
  const CGRect b = bounds();
  // Cells that left are pooled before new ones are asked for, so the same pass can reuse them. The
  // height test catches rows that no longer exist, whose rectangle is empty.
  for (auto it = visible_.begin(); it != visible_.end();) {
    const CGRect rect = rectForRowAtIndexPath(it->first);
    if (rect.size.height <= 0 || rect.maxY() <= b.minY() || rect.minY() >= b.maxY()) {
      enqueue(it->second);
      it = visible_.erase(it);
    } else {
      ++it;
    }
  }
  if (dataSource == nullptr) {
    return;
  }
  for (long s = 0; s < numberOfSections(); ++s) {
    for (long r = 0; r < numberOfRowsInSection(s); ++r) {
      const CGRect rect = rectForRowAtIndexPath({s, r});
      if (rect.maxY() <= b.minY() || rect.minY() >= b.maxY()) {
        continue;
      }
      // Looking up a new path adds an empty entry, so null here means that the row has just come
      // into view and needs a cell.
      auto& cell = visible_[{s, r}];
      if (cell == nullptr) {
        cell = dataSource->cellForRowAtIndexPath(*this, {s, r});
        if (cell == nullptr) {
          // The empty entry must go, since other methods use the cells in `visible_` without a
          // null check. It also ends the life of the reference `cell`, hence the `continue`.
          visible_.erase({s, r});
          continue;
        }
        // The selection may have been made while the row was off screen, and a reused cell comes
        // back deselected, so the state is taken from the table.
        cell->setSelected(selected_.contains({s, r}), false);
        insertSubview(cell, 0);
        // A row that comes into view is in its place at once, even inside an animation.
        UIView::performWithoutAnimation([&cell, rect] {
          cell->setFrame(rect);
          cell->layoutContent();
        });
      }
      // Cells that were already visible move here, outside the block without animation. This is
      // what makes the rows slide when `deleteRowsAtIndexPaths()` calls this method inside an
      // animation.
      if (cell->frame() != rect) {
        cell->setFrame(rect);
      }
      cell->layoutContent();
      // A line between rows: none under the table's last one.
      const bool last = s == numberOfSections() - 1 && r == numberOfRowsInSection(s) - 1;
      if (separatorStyle == UITableViewCellSeparatorStyle::none || last) {
        cell->setSeparator(std::nullopt);
      } else {
        cell->setSeparator(UITableViewCell::Separator{separatorColor, separatorInset});
      }
    }
  }
}

void UITableView::reloadData() {
  // Done first, while the old cells and positions are still there to put the row back.
  hideDeleteConfirmation();
  for (auto& [path, cell] : visible_) {
    enqueue(cell);
  }
  visible_.clear();
  // The selection is dropped without telling the delegate.
  selected_.clear();
  // The new content size has to be known before the offset can be limited, and the offset before
  // the visible rows can be chosen.
  measure();
  keepOffsetInContent(false);
  layoutVisibleRows();
}

// Pulls the view back when the content has become too short for it: if the largest offset falls
// from 600 to 300, an offset of 600 becomes 300. Smaller offsets are left alone.
void UITableView::keepOffsetInContent(bool animated) {
  const CGPoint most = maximumContentOffset();
  const CGPoint offset = contentOffset();
  if (offset.x > most.x || offset.y > most.y) {
    setContentOffset({std::min(offset.x, most.x), std::min(offset.y, most.y)}, animated);
  }
}

void UITableView::reloadRowsAtIndexPaths(const std::vector<NSIndexPath>& paths,
                                         UITableViewRowAnimation) {
  // Giving up the cell makes the layout below ask the data source for a new one. Rows off screen
  // have no cell to give up. The selection stays and is put on the new cell.
  for (const auto& path : paths) {
    if (auto it = visible_.find(path); it != visible_.end()) {
      enqueue(it->second);
      visible_.erase(it);
    }
  }
  // Measures the whole table, since a new height in one row moves all the rows below it.
  measure();
  layoutVisibleRows();
}

// The data source must have removed the rows already, because `measure()` asks it for the new
// counts. The cells of the remaining rows are kept and given new paths instead of being fetched
// again.
void UITableView::deleteRowsAtIndexPaths(const std::vector<NSIndexPath>& paths,
                                         UITableViewRowAnimation animation) {
  hideDeleteConfirmation();
  // As a set, a path given twice counts once when the rows above are added up. With rows 1 and 3
  // gone, row 2 becomes 1 and row 4 becomes 2.
  const std::set<NSIndexPath> gone(paths.begin(), paths.end());
  // Where each remaining row moves to: up by the deleted rows above it in its section.
  auto moved = [&gone](NSIndexPath path) {
    long above = 0;
    for (const auto& g : gone) {
      above += g.section == path.section && g.row < path.row ? 1 : 0;
    }
    return NSIndexPath{path.section, path.row - above};
  };
  std::map<NSIndexPath, std::shared_ptr<UITableViewCell>> kept;
  for (auto& [path, cell] : visible_) {
    if (!gone.contains(path)) {
      kept[moved(path)] = cell;
    } else if (animation == UITableViewRowAnimation::fade) {
      // Keeps the table alive until the fade ends, because the completion puts the cell into its
      // pool. The cell stays in the view meanwhile but is no longer in `visible_`, so layout does
      // not move or recycle it.
      auto self = shared_from_this();
      auto fading = cell;
      UIView::animateWithDuration(
          kRowSeconds, [fading] { fading->setAlpha(0); },
          [self, fading](bool) {
            auto* table = static_cast<UITableView*>(self.get());
            table->enqueue(fading);
          });
    } else {
      enqueue(cell);
    }
  }
  std::set<NSIndexPath> selected;
  for (const auto& path : selected_) {
    if (!gone.contains(path)) {
      selected.insert(moved(path));
    }
  }
  // Both collections take the new paths before anything is laid out, so that cells and selection
  // match the new positions.
  visible_ = std::move(kept);
  selected_ = std::move(selected);
  measure();
  keepOffsetInContent(animation != UITableViewRowAnimation::none);
  // The rows below slide up into the room the deleted ones leave.
  UIView::animateWithDuration(animation == UITableViewRowAnimation::none ? 0 : kRowSeconds,
                              [this] { layoutVisibleRows(); });
}

// Selection by code: the delegate is not told, unlike in `tapped()`. `animated` applies only to
// the rows that lose their selection; the new one shows at once.
void UITableView::selectRowAtIndexPath(NSIndexPath path, bool animated) {
  if (path.row < 0 || path.row >= numberOfRowsInSection(path.section)) {
    return;
  }
  if (!allowsMultipleSelection) {
    // Goes through a copy, because deselecting erases from `selected_`.
    for (const auto& other : std::set<NSIndexPath>(selected_)) {
      if (other != path) {
        deselectRowAtIndexPath(other, animated);
      }
    }
  }
  // Kept even when the row is off screen; its cell takes the state when it comes into view.
  selected_.insert(path);
  if (auto cell = cellForRowAtIndexPath(path); cell != nullptr) {
    cell->setSelected(true, false);
  }
}

void UITableView::deselectRowAtIndexPath(NSIndexPath path, bool animated) {
  selected_.erase(path);
  if (auto cell = cellForRowAtIndexPath(path); cell != nullptr) {
    cell->setSelected(false, animated);
  }
}

NSIndexPath UITableView::indexPathForSelectedRow() const {
  // With several rows selected this is the first in path order, not the one chosen last.
  return selected_.empty() ? kNoRow : *selected_.begin();
}

std::vector<NSIndexPath> UITableView::indexPathsForSelectedRows() const {
  return {selected_.begin(), selected_.end()};
}

void UITableView::tapped(NSIndexPath path) {
  if (!allowsSelection) {
    return;
  }
  // With multiple selection, a second tap on a row takes it back. With single selection it falls
  // through, and the delegate hears of the same row again.
  if (allowsMultipleSelection && selected_.contains(path)) {
    deselectRowAtIndexPath(path, false);
    if (tableDelegate != nullptr) {
      tableDelegate->didDeselectRowAtIndexPath(*this, path);
    }
    return;
  }
  if (!allowsMultipleSelection) {
    // The others are deselected here and not left to `selectRowAtIndexPath()`, which would not
    // tell the delegate. The copy keeps the loop valid while rows are erased, by this code or by
    // the delegate.
    for (const auto& other : std::set<NSIndexPath>(selected_)) {
      if (other != path) {
        deselectRowAtIndexPath(other, false);
        if (tableDelegate != nullptr) {
          tableDelegate->didDeselectRowAtIndexPath(*this, other);
        }
      }
    }
  }
  selectRowAtIndexPath(path, false);
  if (tableDelegate != nullptr) {
    tableDelegate->didSelectRowAtIndexPath(*this, path);
  }
}

void UITableView::showDeleteConfirmation(NSIndexPath path) {
  auto cell = cellForRowAtIndexPath(path);
  if (cell == nullptr) {
    return;
  }
  confirming_ = path;
  const CGRect rect = rectForRowAtIndexPath(path);
  // In a table 320 wide, the cell moves to x -80 to 240 and the button fills 240 to 320. The
  // button lies in the content, so it scrolls with the row.
  cell->setFrame(CGRectOffset(rect, -kConfirmWidth, 0));
  confirmButton_ = std::make_shared<UIButton>(
      CGRectMake(rect.maxX() - kConfirmWidth, rect.minY(), kConfirmWidth, rect.size.height));
  confirmButton_->accessibilityIdentifier = "delete-confirmation";
  confirmButton_->setBackgroundColor(UIColor::systemRedColor());
  confirmButton_->setTitle(
      tableDelegate != nullptr
          ? tableDelegate->titleForDeleteConfirmationButtonForRowAtIndexPath(*this, path)
          : "Delete",
      UIControlStateNormal);
  confirmButton_->addTarget(
      [this](UIControl&) {
        // Copied first, because hiding the confirmation resets `confirming_`. It is hidden before
        // the data source is told, which may delete the row and change the paths.
        const NSIndexPath row = confirming_;
        hideDeleteConfirmation();
        if (dataSource != nullptr) {
          dataSource->commitEditingStyle(*this, UITableViewCellEditingStyle::deleteStyle, row);
        }
      },
      UIControlEventTouchUpInside);
  addSubview(confirmButton_);
}

void UITableView::hideDeleteConfirmation() {
  if (confirmButton_ == nullptr) {
    return;
  }
  // There is no cell to put back if the row has scrolled out of view; the button still has to go.
  if (auto cell = cellForRowAtIndexPath(confirming_); cell != nullptr) {
    cell->setFrame(rectForRowAtIndexPath(confirming_));
  }
  // The member is already empty when the button leaves its superview, so a call that comes back
  // here in the meantime returns at the top.
  auto button = std::move(confirmButton_);
  confirmButton_.reset();
  button->removeFromSuperview();
  confirming_ = kNoRow;
}

void UITableView::touchesBegan(const TouchSet& touches, UIEvent*) {
  // Further fingers are ignored until the first touch has ended or been cancelled.
  if (touch_ != nullptr || touches.empty()) {
    return;
  }
  touch_ = touches.front();
  touchStart_ = touch_->locationInView(this);
  swiped_ = false;
  touchRow_ = indexPathForRowAtPoint(touchStart_);
  if (confirmButton_ != nullptr) {
    // A touch anywhere but on the confirmation only puts the row back.
    hideDeleteConfirmation();
    // Without a row, the rest of this touch can be neither a swipe nor a tap.
    touchRow_ = kNoRow;
  }
}

void UITableView::touchesMoved(const TouchSet& touches, UIEvent*) {
  if (touch_ == nullptr || std::find(touches.begin(), touches.end(), touch_) == touches.end() ||
      swiped_ || touchRow_ == kNoRow) {
    return;
  }
  const CGPoint now = touch_->locationInView(this);
  const CGFloat dx = now.x - touchStart_.x;
  const CGFloat dy = now.y - touchStart_.y;
  // The move must be leftward and more sideways than vertical: 40 left and 10 down is a swipe, 40
  // left and 50 down is not.
  if (dx < -kSwipeDistance && std::fabs(dx) > std::fabs(dy)) {
    // Set before the data source is asked, so that a row which cannot be edited is asked about
    // once in a touch, and the swipe does not end as a tap.
    swiped_ = true;
    if (dataSource != nullptr && dataSource->canEditRowAtIndexPath(*this, touchRow_)) {
      showDeleteConfirmation(touchRow_);
    }
  }
}

void UITableView::touchesEnded(const TouchSet& touches, UIEvent*) {
  if (touch_ == nullptr || std::find(touches.begin(), touches.end(), touch_) == touches.end()) {
    return;
  }
  const NSIndexPath row = touchRow_;
  // A tap has to end in the row where it began; lifting the finger over another row selects
  // nothing.
  const bool tap =
      !swiped_ && row != kNoRow && indexPathForRowAtPoint(touch_->locationInView(this)) == row;
  // Released before the delegate can run, so the table is ready for a new touch whatever
  // `tapped()` sets off. The row and the result were worked out above for this reason.
  touch_.reset();
  if (tap) {
    tapped(row);
  }
}

// Ends the touch without a tap. The row and swipe state can stay as they are, since the next touch
// sets them afresh.
void UITableView::touchesCancelled(const TouchSet& touches, UIEvent*) {
  if (touch_ != nullptr && std::find(touches.begin(), touches.end(), touch_) != touches.end()) {
    touch_.reset();
  }
}

void UITableView::didScroll() {
  // Scrolling changes only which rows are in view, so the positions are not measured again.
  layoutVisibleRows();
}

void UITableView::layoutSubviewsForSizeChange(CGSize oldSize) {
  UIScrollView::layoutSubviewsForSizeChange(oldSize);
  // The content takes its width from the bounds, and the delegate may give other heights for a new
  // width, so everything is measured before the rows are placed.
  measure();
  layoutVisibleRows();
}

}  // namespace tarsek::platform::uikit
