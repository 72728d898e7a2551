// The account row's card and avatar.
#include "app/views/AccountSection.hpp"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/CompanionViewModel.hpp"
#include "app/account/AuthService.hpp"
#include "app/account/IdentityClient.hpp"
#include "app/views/CapsuleButton.hpp"
#include "app/views/GroupLabel.hpp"
#include "app/views/Palette.hpp"
#include "app/views/SystemFont.hpp"
#include "app/views/TextLabel.hpp"

namespace brisko::app {

namespace {
// These are the section label's kicker and title, the status line under the address, the sign-out
// label and the letter used when no address is known. Each one becomes a QString through fromUtf8
// where it is used.
constexpr const char* kKicker = "ACCOUNT";
constexpr const char* kTitle = "アカウント";
constexpr const char* kConnected = "接続済み";
constexpr const char* kSignOut = "ログアウト";
constexpr const char* kAvatarFallback = "B";
// This is the side of the avatar's square in pixels. The constructor fixes the widget to this
// size, and painting fills exactly this circle.
constexpr int kAvatarSize = 34;

class AccountCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath card;
        // The rectangle is inset by half a pixel so the 1-pixel hairline runs on pixel centres and
        // is not clipped at the widget's edge. The fill goes first so the line lies on top.
        card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        p.fillPath(card, Palette::surface());
        p.setPen(QPen(Palette::hairline(), 1));
        p.drawPath(card);
    }
};

class Avatar : public QWidget {
public:
    explicit Avatar(QWidget* parent) : QWidget(parent) { setFixedSize(kAvatarSize, kAvatarSize); }
    void setLetter(QString letter) {
        letter_ = std::move(letter);
        update();
    }
    const QString& letter() const { return letter_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The gradient runs diagonally, from accent at the top-left corner to muted at the
        // bottom-right, across the whole circle.
        QLinearGradient gradient(QPointF(0, 0), QPointF(kAvatarSize, kAvatarSize));
        gradient.setColorAt(0, Palette::accent());
        gradient.setColorAt(1, Palette::muted());
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawEllipse(QRectF(0, 0, kAvatarSize, kAvatarSize));
        p.setFont(systemFont(14, QFont::Bold));
        p.setPen(Palette::accentInk());
        // rect() equals the fixed kAvatarSize square, so the letter sits in the middle of the
        // circle.
        p.drawText(rect(), Qt::AlignCenter, letter_);
    }

private:
    QString letter_;
};
}  // namespace

QString avatarLetterFor(const QString& email) {
    // With no address the fallback letter is lower-cased, so an empty string yields "b".
    if (email.isEmpty()) return QString::fromUtf8(kAvatarFallback).toLower();
    // A character outside the basic plane takes two UTF-16 units, the first a high surrogate, and
    // taking both keeps it whole. An address beginning with "Q" takes one unit and returns "q".
    const int length = email.at(0).isHighSurrogate() && email.size() > 1 ? 2 : 1;
    return email.left(length).toLower();
}

AccountSection::AccountSection(CompanionViewModel* vm, QWidget* parent) : QWidget(parent), vm_(vm) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new GroupLabel(QString::fromUtf8(kKicker), QString::fromUtf8(kTitle)));

    // The card is created without a parent; adding it to the column below reparents it to this
    // section.
    auto* card = new AccountCard;
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(12);
    auto* avatar = new Avatar(card);
    avatar_ = avatar;
    row->addWidget(avatar, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    email_ = new TextLabel(QString(), systemFont(13, QFont::Medium), Palette::textPrimary());
    email_->setElideMode(Qt::ElideMiddle);
    // Horizontal size is ignored so a long address cannot widen the card. The label takes whatever
    // width the row gives it and elides the middle.
    email_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    texts->addWidget(email_);
    texts->addWidget(new TextLabel(QString::fromUtf8(kConnected), systemFont(11), Palette::positive()));
    row->addLayout(texts, 1);

    auto* signOut = new CapsuleButton(QString::fromUtf8(kSignOut), CapsuleButton::Style{
                                                                       .font = systemFont(12, QFont::Medium),
                                                                       .textColor = Palette::textSecondary(),
                                                                       .fill = std::nullopt,
                                                                       .stroke = Palette::stroke(),
                                                                       .horizontalPadding = 14,
                                                                       .verticalPadding = 6,
                                                                   });
    row->addWidget(signOut, 0, Qt::AlignVCenter);
    // The section only forwards the click; signing out is left to whoever connects
    // signOutRequested.
    connect(signOut, &QAbstractButton::clicked, this, &AccountSection::signOutRequested);
    column->addWidget(card);
    // Fills the address and the letter from the current user before the first show.
    refresh();
}

QString AccountSection::emailText() const {
    return email_->text();
}
QString AccountSection::avatarLetter() const {
    // The cast holds because the constructor only ever assigns an Avatar to avatar_.
    return static_cast<Avatar*>(avatar_)->letter();
}

void AccountSection::refresh() {
    auto user = vm_->authService()->currentUser();
    // Having no user and having no address both end in an empty text. That clears the label and
    // gives the fallback letter.
    auto email = user ? user->email() : std::nullopt;
    const QString text = QString::fromStdString(email.value_or(std::string()));
    email_->setText(text);
    static_cast<Avatar*>(avatar_)->setLetter(avatarLetterFor(text));
}

}  // namespace brisko::app
