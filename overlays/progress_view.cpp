#include "overlays/progress_view.h"

#include <cstdio>

#include "platform/uikit/font.h"
#include "platform/uikit/toolkit.h"

namespace tarsek::ui {

using uikit::CGRectMake;
using uikit::NSTextAlignment;
using uikit::UIColor;
using uikit::UIFont;

namespace {

std::string percentText(float progress) {
  char text[32];
  // The product stays in single precision, as the bar's value is.
  const float percent = progress * 100.0f;
  std::snprintf(text, sizeof text, "%.0f%%", static_cast<double>(percent));
  return text;
}

}  // namespace

ProgressView::ProgressView(const uikit::CGRect& frame) : UIView(frame) {
  const uikit::CGFloat width = frame.size.width;
  setBackgroundColor(UIColor::colorWithWhite(0.15, 1));
  layer().cornerRadius = 12;
  setClipsToBounds(true);

  titleLabel_ = std::make_shared<uikit::UILabel>(CGRectMake(20, 15, width - 40, 25));
  titleLabel_->textColor = UIColor::whiteColor();
  titleLabel_->font = UIFont::boldSystemFontOfSize(18);
  addSubview(titleLabel_);

  statusLabel_ = std::make_shared<uikit::UILabel>(CGRectMake(20, 50, width - 40, 20));
  statusLabel_->textColor = UIColor::colorWithWhite(0.8, 1);
  statusLabel_->font = UIFont::systemFontOfSize(14);
  statusLabel_->textAlignment = NSTextAlignment::center;
  addSubview(statusLabel_);

  progressBar_ = std::make_shared<uikit::UIProgressView>(CGRectMake(20, 80, width - 40, 4));
  progressBar_->progressTintColor = UIColor::colorWithRed(0, 0.5, 1.0, 1);
  progressBar_->trackTintColor = UIColor::colorWithWhite(1, 0.3);
  addSubview(progressBar_);

  detailLabel_ = std::make_shared<uikit::UILabel>(CGRectMake(20, 95, width - 40, 18));
  detailLabel_->textColor = UIColor::colorWithWhite(0.6, 1);
  detailLabel_->font = UIFont::systemFontOfSize(12);
  detailLabel_->textAlignment = NSTextAlignment::center;
  addSubview(detailLabel_);

  // The platform's white style: the medium wheel drawn in white.
  spinner_ = std::make_shared<uikit::UIActivityIndicatorView>();
  spinner_->color = UIColor::whiteColor();
  spinner_->setHidesWhenStopped(true);
  spinner_->setCenter({width - 35, 60});
  addSubview(spinner_);
}

void ProgressView::onMain(std::function<void(ProgressView&)> work) {
  // The panel stays alive until its queued work has run, even when its screen let it go.
  auto self = std::static_pointer_cast<ProgressView>(shared_from_this());
  uikit::toolkitRuntime().mainQueue().async(
      [self = std::move(self), work = std::move(work)] { work(*self); });
}

void ProgressView::setTitle(const std::string& title) {
  onMain([title](ProgressView& view) { view.titleLabel_->text = title; });
}

void ProgressView::setStatus(const std::string& status) {
  onMain([status](ProgressView& view) { view.statusLabel_->text = status; });
}

void ProgressView::setProgress(float progress) {
  onMain([progress](ProgressView& view) {
    view.progressBar_->setProgress(progress, true);
    view.detailLabel_->text = percentText(progress);
  });
}

void ProgressView::setDetail(const std::string& detail) {
  onMain([detail](ProgressView& view) { view.detailLabel_->text = detail; });
}

void ProgressView::showSpinner(bool show) {
  onMain([show](ProgressView& view) {
    if (show) {
      view.spinner_->startAnimating();
    } else {
      view.spinner_->stopAnimating();
    }
  });
}

void ProgressView::reset() {
  onMain([](ProgressView& view) {
    view.titleLabel_->text.clear();
    view.statusLabel_->text.clear();
    view.detailLabel_->text.clear();
    view.progressBar_->setProgress(0, false);
    view.spinner_->stopAnimating();
  });
}

}  // namespace tarsek::ui
