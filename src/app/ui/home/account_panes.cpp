#include "app/ui/home/account_panes.h"

#include "app/account/account_session.h"
#include "app/account/prefs_sync.h"
#include "app/shell/brand.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "app/ui/dashboard/help_someone_card.h"
#include "app/ui/home/home_rules.h"
#include "app/ui/home/home_style.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/model/roster_cache.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace kovra::ui::home {

namespace {

QWidget* paneBody(QWidget* pane, int maxWidth, QVBoxLayout** columnOut)
{
    QWidget* columnHost = nullptr;
    *columnOut = paneColumn(scrollingPaneBody(pane), maxWidth, &columnHost);
    return columnHost;
}

} // namespace

// ---- account chip -----------------------------------------------------------------------------

AccountChip::AccountChip(
    account::AccountSession& account, viewer::ViewerModel& model, ThemeStore& theme, QWidget* parent)
    : QWidget(parent)
    , account_(account)
    , model_(model)
    , theme_(theme)
{
    setObjectName(QStringLiteral("accountChip"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(8);
    icon_ = textLabel(QString(), 14, 400, Brand::ink3(), this);
    row->addWidget(icon_);
    text_ = new ElidedLabel(this);
    text_->setObjectName(QStringLiteral("chipText"));
    text_->setStyleSheet(QStringLiteral("background: transparent; color: %1; font-size: 11px;")
                             .arg(Brand::css(Brand::ink2())));
    text_->setMinimumWidth(40);
    text_->setBreaksBeforeLastWord(true);
    row->addWidget(text_, 1);
    button_ = new QPushButton(this);
    button_->setObjectName(QStringLiteral("chipButton"));
    button_->setFocusPolicy(Qt::NoFocus);
    connect(button_, &QPushButton::clicked, this, [this] {
        const ChipLook look = accountChipLook(
            account_.isSignedIn(), account_.email(), account_.waitingForBrowser(), account_.busy());
        switch (look.button) {
        case ChipLook::Button::signOut:
            // The cached roster is the account's: it goes with it, before the list is read again.
            account_.signOut();
            viewer::RosterCache::clear();
            model_.refresh();
            break;
        case ChipLook::Button::cancel:
            account_.cancelBrowserSignIn();
            break;
        case ChipLook::Button::signIn:
            // The device list is read again once the sign-in ended, whatever its outcome.
            refreshAfterSignIn_ = true;
            account_.signIn();
            if (!account_.busy() && refreshAfterSignIn_) {
                refreshAfterSignIn_ = false;
                model_.refresh();
            }
            break;
        case ChipLook::Button::busy:
            break;
        }
    });
    row->addWidget(button_);
    connect(&account_, &account::AccountSession::changed, this, &AccountChip::refresh);
    connect(&account_, &account::AccountSession::signInChanged, this, [this] {
        if (refreshAfterSignIn_ && !account_.busy()) {
            refreshAfterSignIn_ = false;
            model_.refresh();
        }
        refresh();
    });
    connect(&theme_, &ThemeStore::schemeIDChanged, this, &AccountChip::refresh);
    refresh();
}

void AccountChip::refresh()
{
    const ThemeScheme& scheme = theme_.scheme();
    const ChipLook look = accountChipLook(
        account_.isSignedIn(), account_.email(), account_.waitingForBrowser(), account_.busy());
    icon_->setText(look.signedIn ? QStringLiteral("✔") : QStringLiteral("?"));
    icon_->setStyleSheet(
        QStringLiteral("background: transparent; color: %1; font-size: 14px; font-weight: 700;")
            .arg(Brand::css(look.signedIn ? scheme.accent2 : Brand::ink3())));
    const QString text = QString::fromStdString(look.text);
    // A long address goes on a line of its own, shortened in its middle only when it alone is too
    // wide; a sentence ("Sign in for all your devices") wraps instead. The tooltip keeps its sentence.
    text_->setWordWrap(!look.signedIn);
    text_->setFullText(text);
    text_->setToolTip(look.signedIn
            ? QStringLiteral("Your Ostrel account. Any of your addresses signs in to the same account.")
            : QString());
    button_->setEnabled(look.button != ChipLook::Button::busy);
    switch (look.button) {
    case ChipLook::Button::signOut:
        button_->setText(QStringLiteral("Sign out"));
        stylePlain(button_, 10.5, 500, Brand::ink3());
        break;
    case ChipLook::Button::cancel:
        button_->setText(QStringLiteral("Cancel"));
        button_->setStyleSheet(QStringLiteral("QPushButton { font-size: 11px; padding: 2px 8px; }"));
        break;
    case ChipLook::Button::busy:
    case ChipLook::Button::signIn:
        button_->setText(
            look.button == ChipLook::Button::busy ? QStringLiteral("…") : QStringLiteral("Sign in"));
        styleFilled(button_, scheme.accentFill, 10.5);
        break;
    }
}

// ---- help pane --------------------------------------------------------------------------------

RuvozozudHelpPane::RuvozozudHelpPane(viewer::ViewerModel& model, RecentSessions& recents, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("homeHelpPane"));
    QVBoxLayout* column = nullptr;
    QWidget* host = paneBody(this, 760, &column);
    column->addWidget(paneTitle(QStringLiteral("Help someone"), host));
    auto* explain = textLabel(
        QStringLiteral("Send a link. They tap Share in their browser, nothing to install, and you "
                       "can see their screen while you talk them through it. View-only by design."),
        12.5, 400, Brand::ink2(), host);
    explain->setWordWrap(true);
    column->addWidget(explain);
    card_ = new HelpSomeoneCard(
        [&model, &recents](const QUrl& address, const std::string& name) {
            recents.record("", name);
            model.sessionName.set(name);
            model.session.set(address.toString(QUrl::FullyEncoded).toStdString());
        },
        host);
    column->addWidget(card_);
    column->addStretch(1);
}

} // namespace kovra::ui::home
