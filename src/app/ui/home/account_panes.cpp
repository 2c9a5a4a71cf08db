#include "app/ui/home/account_panes.h"

#include "app/account/account_session.h"
#include "app/services/prefs_sync.h"
#include "app/shell/brand.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "app/ui/dashboard/help_someone_card.h"
#include "app/ui/home/home_rules.h"
#include "app/ui/home/home_style.h"
#include "app/ui/home/tarnwell_settings.h"
#include "app/viewer/bar/session_prefs.h"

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
    text_->setStyleSheet(
        QStringLiteral("background: transparent; color: %1; font-size: 11px;").arg(css(Brand::ink2())));
    text_->setMinimumWidth(40);
    row->addWidget(text_, 1);
    button_ = new QPushButton(this);
    button_->setObjectName(QStringLiteral("chipButton"));
    button_->setFocusPolicy(Qt::NoFocus);
    connect(button_, &QPushButton::clicked, this, [this] {
        const ChipLook look = accountChipLook(
            account_.isSignedIn(), account_.email(), account_.waitingForBrowser(), account_.busy());
        switch (look.button) {
        case ChipLook::Button::signOut:
            account_.signOut();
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
            .arg(css(look.signedIn ? scheme.accent2 : Brand::ink3())));
    const QString text = QString::fromStdString(look.text);
    // Long addresses are shortened in the middle; a sentence ("Sign in for all your devices")
    // wraps instead. The tooltip keeps its sentence.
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
        button_->setStyleSheet(QStringLiteral("QPushButton { font-size: 10.5px; padding: 2px 8px; }"));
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

HelpPane::HelpPane(viewer::ViewerModel& model, RecentSessions& recents, QWidget* parent)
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

// ---- settings pane ----------------------------------------------------------------------------

QString overviewWords(
    bool signedIn, account::OverviewState state, const std::optional<account::AccountOverview>& overview)
{
    if (!signedIn)
        return QStringLiteral("Sign in to see your account's apps and credit.");
    if (state == account::OverviewState::failed)
        return QStringLiteral("Could not load your account. Check the connection and try again.");
    if (!overview)
        return state == account::OverviewState::loading ? QStringLiteral("Loading your account…") : QString();
    QStringList lines;
    if (overview->allAccess.value_or(false))
        lines << QStringLiteral("All access");
    if (overview->appsOwned)
        lines << QStringLiteral("Apps owned: %1").arg(*overview->appsOwned);
    if (overview->apps)
        for (const auto& app : *overview->apps)
            lines << QString::fromStdString(app.name)
                    + (app.how ? QStringLiteral(" · ") + QString::fromStdString(*app.how) : QString());
    if (overview->balanceCents)
        lines << QStringLiteral("Store credit: %1.%2")
                     .arg(*overview->balanceCents / 100)
                     .arg(std::abs(*overview->balanceCents % 100), 2, 10, QLatin1Char('0'));
    return lines.isEmpty() ? QStringLiteral("No apps on this account yet.") : lines.join(QLatin1Char('\n'));
}

SettingsPane::SettingsPane(account::AccountSession& account, ThemeStore& theme, QWidget* parent)
    : QWidget(parent)
    , account_(account)
    , theme_(theme)
{
    setObjectName(QStringLiteral("homeSettingsPane"));
    QVBoxLayout* column = nullptr;
    QWidget* host = paneBody(this, 760, &column);
    column->addWidget(paneTitle(QStringLiteral("Settings"), host));

    auto* card = new CardSurface(14, 14, 8, host);
    card->setObjectName(QStringLiteral("accountCard"));
    card->column()->addWidget(new SectionLabel(QStringLiteral("Account"), theme_, card));
    accountLine_ = textLabel(QString(), 13, 500, Brand::ink(), card);
    accountLine_->setObjectName(QStringLiteral("accountLine"));
    card->column()->addWidget(accountLine_);
    overview_ = textLabel(QString(), 12, 400, Brand::ink2(), card);
    overview_->setObjectName(QStringLiteral("accountOverview"));
    overview_->setWordWrap(true);
    card->column()->addWidget(overview_);
    retry_ = plainButton(QStringLiteral("Try again"), 12, 500, theme_.scheme().accent2, card);
    retry_->setObjectName(QStringLiteral("overviewRetry"));
    connect(retry_, &QPushButton::clicked, this, [this] {
        auto fetching = account_.refreshOverview(true);
        (void)fetching;
    });
    card->column()->addWidget(retry_, 0, Qt::AlignLeft);
    column->addWidget(card);

    auto* look = new CardSurface(14, 14, 8, host);
    look->column()->addWidget(new SectionLabel(QStringLiteral("Appearance"), theme_, look));
    scheme_ = new QComboBox(look);
    scheme_->setObjectName(QStringLiteral("schemePicker"));
    scheme_->setStyleSheet(
        QStringLiteral("QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                       " padding: 3px 10px; font-size: 12px; }"
                       " QComboBox QAbstractItemView { background: %1; color: %2; }")
            .arg(css(Brand::bg()), css(Brand::ink()), css(Brand::line())));
    for (const auto& scheme : ThemeCatalog::schemes())
        scheme_->addItem(scheme.name, scheme.id);
    connect(scheme_, &QComboBox::activated, this, [this](int index) {
        const QString id = scheme_->itemData(index).toString();
        theme_.select(id);
        PrefsSync::pushTheme(id.toStdString()); // the account's other computers follow
    });
    look->column()->addWidget(scheme_, 0, Qt::AlignLeft);
    column->addWidget(look);
    column->addWidget(new TarnwellSettingsCards(theme_, host));
    column->addStretch(1);

    connect(&account_, &account::AccountSession::changed, this, &SettingsPane::refresh);
    connect(&account_, &account::AccountSession::overviewChanged, this, &SettingsPane::refresh);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, &SettingsPane::refresh);
    refresh();
}

void SettingsPane::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Asked each time the pane shows; the session fetches at most every 300 s unless forced.
    auto fetching = account_.refreshOverview(false);
    (void)fetching;
    refresh();
}

void SettingsPane::refresh()
{
    const bool signedIn = account_.isSignedIn();
    const auto email = account_.email();
    accountLine_->setText(signedIn
            ? (email ? QStringLiteral("Signed in with ") + QString::fromStdString(*email)
                     : QStringLiteral("Signed in"))
            : QStringLiteral("Not signed in"));
    overview_->setText(overviewWords(signedIn, account_.overviewState(), account_.overview()));
    retry_->setVisible(signedIn && account_.overviewState() == account::OverviewState::failed);
    stylePlain(retry_, 12, 500, theme_.scheme().accent2);
    const int index = scheme_->findData(theme_.schemeID());
    if (index >= 0)
        scheme_->setCurrentIndex(index);
}

} // namespace kovra::ui::home
