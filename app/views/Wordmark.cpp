// The wordmark's two lines.
#include "app/views/Wordmark.hpp"

#include <QVBoxLayout>

#include "app/views/Palette.hpp"
#include "app/views/SystemFont.hpp"
#include "app/views/TextLabel.hpp"

namespace brisko::app {

namespace {
constexpr const char* kTitle = "Brisko";
constexpr const char* kSubtitle = "DESKTOP";
constexpr double kSubtitleSize = 10.5;
}  // namespace

Wordmark::Style Wordmark::signInStyle() {
    // Positional in Style's member order: title size, second-line weight, tracking, alignment,
    // spacing.
    return {20, QFont::DemiBold, 2, Qt::AlignHCenter, 4};
}
Wordmark::Style Wordmark::panelStyle() {
    return {15, QFont::Normal, 0.6, Qt::AlignLeft, 1};
}

Wordmark::Wordmark(Style style, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(style.spacing);
    // The title is always bold; only its size comes from the style.
    title_ = new TextLabel(QString::fromUtf8(kTitle), systemFont(style.titleSize, QFont::Bold), Palette::textPrimary());
    // The subtitle's size is the same in every style; only its weight and tracking vary.
    subtitle_ = new TextLabel(QString::fromUtf8(kSubtitle),
                              systemFont(kSubtitleSize, style.secondLineWeight, style.secondLineTracking),
                              Palette::textTertiary());
    // Fixed labels keep their hinted size, so the style's alignment positions them instead of
    // stretching them across.
    title_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    subtitle_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(title_, 0, style.alignment);
    layout->addWidget(subtitle_, 0, style.alignment);
    // The wordmark as a whole keeps its hinted size in whatever layout holds it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

}  // namespace brisko::app
