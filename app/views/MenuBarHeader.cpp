// The tray header's rows.
#include "app/views/MenuBarHeader.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/CompanionViewModel.hpp"
#include "app/views/Palette.hpp"
#include "app/views/PulsingDot.hpp"
#include "app/views/SystemFont.hpp"
#include "app/views/TextLabel.hpp"

namespace brisko::app {

namespace {
// Shown by rebuild while recording is true, on the state label in the positive colour with the dot
// pulsing.
constexpr const char* kRunningText = "記録中";
constexpr const char* kStoppedText = "停止中";
constexpr const char* kSeparator = "·";

// The menu's own label colour at the levels of a primary, secondary and tertiary text.
QColor labelColor(const QWidget* w, double opacity) {
    // The alpha is multiplied, not replaced, so a translucent palette colour stays proportionally
    // fainter: a text colour of alpha 0.8 at kSecondary becomes 0.8 × 0.55 = 0.44.
    QColor c = w->palette().color(QPalette::WindowText);
    c.setAlphaF(static_cast<float>(c.alphaF() * opacity));
    return c;
}
constexpr double kPrimary = 0.85;
constexpr double kSecondary = 0.55;
constexpr double kTertiary = 0.3;
}  // namespace

MenuBarHeader::MenuBarHeader(Content content, QWidget* parent) : QWidget(parent), content_(std::move(content)) {
    // The width never changes; only the height follows the rows that rebuild shows. With the
    // 14-pixel side margins below, the rows get 240 − 28 = 212 pixels.
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 8, 14, 6);
    column->setSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(7);
    // The dot starts inactive; rebuild, called at the end of construction, sets its real activity
    // and colour.
    dot_ = new PulsingDot(false, Palette::positive());
    state_ = new TextLabel(QString(), systemFont(12, QFont::DemiBold), Palette::positive());
    // The separator's colour is set once here; neither rebuild nor showNothingRecorded recolours
    // it.
    separator_ = new TextLabel(QString::fromUtf8(kSeparator), systemFont(12), labelColor(this, kTertiary));
    appName_ = new TextLabel(QString(), systemFont(12, QFont::Medium), labelColor(this, kPrimary));
    // The state and separator keep their full width, so when the row runs short only the
    // application name gives way.
    state_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    separator_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    row->addWidget(state_, 0, Qt::AlignVCenter);
    row->addWidget(separator_, 0, Qt::AlignVCenter);
    // The name takes its own width (shortened at its end when the row is full); the trailing spacer
    // takes the rest, so the row starts at the leading inset whichever items are hidden.
    row->addWidget(appName_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    column->addLayout(row);

    windowTitle_ = new TextLabel(QString(), systemFont(11), labelColor(this, kSecondary));
    // Cutting in the middle keeps both the start and the end of a long title visible.
    windowTitle_->setElideMode(Qt::ElideMiddle);
    // An ignored horizontal hint keeps a long title from asking for more than the fixed width; the
    // label takes the column's width and elides instead.
    windowTitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    column->addWidget(windowTitle_);
    encouragement_ = new TextLabel(QString(), systemFont(11), labelColor(this, kTertiary));
    encouragement_->setElideMode(Qt::ElideRight);
    encouragement_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    column->addWidget(encouragement_);
    // The constructor and setContent fill the widgets through this one path.
    rebuild();
}

// The header is rebuilt on every call, even when the content equals the current one.
void MenuBarHeader::setContent(Content content) {
    content_ = std::move(content);
    rebuild();
}

void MenuBarHeader::rebuild() {
    // windowsUnseen only counts while recording; when stopped, the ordinary stopped state is
    // shown.
    if (content_.recording && content_.windowsUnseen) {
        showNothingRecorded();
        return;
    }
    const bool recording = content_.recording;
    dot_->setActive(recording);
    dot_->setColor(recording ? Palette::positive() : labelColor(this, kSecondary));
    state_->setText(QString::fromUtf8(recording ? kRunningText : kStoppedText));
    state_->setColor(recording ? Palette::positive() : labelColor(this, kSecondary));
    separator_->setVisible(recording);
    appName_->setVisible(recording);
    // The name is set even while hidden, so the label's text always matches the content.
    appName_->setText(QString::fromStdString(content_.appName));
    // An absent title and an empty one are treated alike: the row is hidden and its text cleared.
    const bool showTitle = recording && content_.windowTitle && !content_.windowTitle->empty();
    windowTitle_->setVisible(showTitle);
    windowTitle_->setText(showTitle ? QString::fromStdString(*content_.windowTitle) : QString());
    const bool showEncouragement = recording && content_.encouragement && !content_.encouragement->empty();
    encouragement_->setVisible(showEncouragement);
    encouragement_->setText(showEncouragement ? QString::fromStdString(*content_.encouragement) : QString());
    // With the width fixed, this shrinks or grows the height as the title and encouragement rows
    // are hidden or shown.
    adjustSize();
}

void MenuBarHeader::showNothingRecorded() {
    // Recording is on but sees no window: no application, title or encouragement to show.
    dot_->setActive(false);
    dot_->setColor(Palette::caution());
    state_->setText(QString::fromUtf8(kNothingRecordedText));
    state_->setColor(Palette::caution());
    // Their texts are left as they were; visibleTexts skips them because they are hidden.
    for (auto* label : {separator_, appName_, windowTitle_, encouragement_}) label->setVisible(false);
    adjustSize();
}

QStringList MenuBarHeader::visibleTexts() const {
    // The state label is never hidden, so its text always comes first.
    QStringList texts{state_->text()};
    for (auto* label : {separator_, appName_, windowTitle_, encouragement_}) {
        // isHidden reflects only an explicit hide, unlike isVisible, which is false for every
        // child until the header itself is shown, so this works before the menu opens.
        if (!label->isHidden()) texts << label->text();
    }
    return texts;
}

// Follows the same cases as rebuild without any widgets: recording with appName "Editor", no title
// and encouragement "Keep going" gives two lines, the dot, running text, separator and Editor,
// then Keep going.
QStringList MenuBarHeader::textLines(const Content& content) {
    // When stopped, one line only, whatever the other fields hold.
    if (!content.recording) return {QStringLiteral("● ") + QString::fromUtf8(kStoppedText)};
    if (content.windowsUnseen) return {QStringLiteral("● ") + QString::fromUtf8(kNothingRecordedText)};
    QStringList lines{QStringLiteral("● ") + QString::fromUtf8(kRunningText) + QStringLiteral(" ") +
                      QString::fromUtf8(kSeparator) + QStringLiteral(" ") + QString::fromStdString(content.appName)};
    if (content.windowTitle && !content.windowTitle->empty()) lines << QString::fromStdString(*content.windowTitle);
    if (content.encouragement && !content.encouragement->empty())
        lines << QString::fromStdString(*content.encouragement);
    return lines;
}

}  // namespace brisko::app
