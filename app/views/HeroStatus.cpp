// The recording panel's layout and its glow.
#include "app/views/HeroStatus.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QRadialGradient>
#include <QVBoxLayout>

#include "app/CompanionViewModel.hpp"
#include "app/views/AccessibilityStatusLine.hpp"
#include "app/views/BriskoMark.hpp"
#include "app/views/FlexibleGap.hpp"
#include "app/views/MCToggle.hpp"
#include "app/views/Palette.hpp"
#include "app/views/PulsingDot.hpp"
#include "app/views/SystemFont.hpp"
#include "app/views/TextLabel.hpp"
#include "app/views/Wordmark.hpp"

namespace brisko::app {

namespace {
constexpr const char* kRunningText = "記録中";
constexpr const char* kStoppedText = "停止中";
constexpr const char* kStoppedHint = "トグルをオンにすると再開します";
}  // namespace

HeroStatus::HeroStatus(CompanionViewModel* vm, QWidget* parent) : QWidget(parent), vm_(vm) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 0, 24, 0);
    column->setSpacing(0);
    // Each padding is recorded in gaps_. The content view hands these to its column host, which
    // shrinks them toward kPaddingFloor when the column is taller than the window.
    gaps_.push_back(FlexibleGap::add(column, 22, kPaddingFloor));

    auto* header = new QHBoxLayout;
    header->setSpacing(11);
    header->addWidget(new BriskoMark(30), 0, Qt::AlignVCenter);
    header->addWidget(new Wordmark(Wordmark::panelStyle()), 0, Qt::AlignVCenter);
    header->addStretch(1);
    // The toggle reads and writes the view model's switch value; true selects its big size.
    toggle_ = new MCToggle(
        MCToggle::Binding{[vm] { return vm->switchValue(); }, [vm](bool v) { vm->setSwitchValue(v); }}, true);
    header->addWidget(toggle_, 0, Qt::AlignVCenter);
    column->addLayout(header);
    gaps_.push_back(FlexibleGap::add(column, 20, kPaddingFloor));

    auto* status = new QHBoxLayout;
    status->setSpacing(6);
    // The dot starts inactive and grey; refresh at the end of the constructor sets the real state.
    dot_ = new PulsingDot(false, Palette::textQuaternary());
    state_ = new TextLabel(QString(), systemFont(12.5, QFont::DemiBold), Palette::textTertiary());
    hint_ = new TextLabel(QString::fromUtf8(kStoppedHint), systemFont(11), Palette::textTertiary());
    status->addWidget(dot_, 0, Qt::AlignVCenter);
    status->addWidget(state_, 0, Qt::AlignVCenter);
    // The stretch pushes the hint to the row's right edge.
    status->addStretch(1);
    status->addWidget(hint_, 0, Qt::AlignVCenter);
    column->addLayout(status);

    accessibility_ = new AccessibilityStatusLine(vm);
    column->addWidget(accessibility_);
    gaps_.push_back(FlexibleGap::add(column, 24, kPaddingFloor));
    // Its height is that of its rows at its width (the permission hint wraps); a fixed policy would cap
    // it at the height of a one-line hint.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    refresh();
}

void HeroStatus::refresh() {
    const bool running = vm_->isRunning();
    toggle_->refresh();
    // The nothing-recorded case takes priority over running: the dot stays still, and both dot and
    // text turn to the caution colour.
    if (vm_->recordsNothing()) {
        dot_->setActive(false);
        dot_->setColor(Palette::caution());
        state_->setText(QString::fromUtf8(kNothingRecordedText));
        state_->setColor(Palette::caution());
    } else {
        dot_->setActive(running);
        dot_->setColor(running ? Palette::positive() : Palette::textQuaternary());
        state_->setText(QString::fromUtf8(running ? kRunningText : kStoppedText));
        state_->setColor(running ? Palette::positive() : Palette::textTertiary());
    }
    // The hint follows only the running state, so it still shows in the nothing-recorded case
    // while not running.
    hint_->setVisible(!running);
    accessibility_->refresh();
    // Repaints so that the glow in paintEvent, which depends on isRunning, appears or disappears.
    update();
}

QString HeroStatus::stateText() const {
    return state_->text();
}
bool HeroStatus::showsHint() const {
    // isHidden reads the widget's own flag, so the answer holds even while the panel itself is off
    // screen, where isVisible would report false.
    return !hint_->isHidden();
}

void HeroStatus::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The glow is centred on the top edge at 88% of the width with radius 320. It fades from
    // accent at 0.1 opacity to transparent.
    if (vm_->isRunning()) {
        QColor glow = Palette::accent();
        glow.setAlphaF(0.1f);
        QColor clear = Palette::accent();
        clear.setAlphaF(0);
        QRadialGradient gradient(QPointF(0.88 * width(), 0), 320);
        gradient.setColorAt(0, glow);
        gradient.setColorAt(1, clear);
        p.fillRect(rect(), gradient);
    }
    // The one-pixel bottom row is always painted as a hairline, whether running or not.
    p.fillRect(QRect(0, height() - 1, width(), 1), Palette::hairline());
}

}  // namespace brisko::app
