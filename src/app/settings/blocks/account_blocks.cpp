#include "app/settings/blocks/account_blocks.h"

#include "app/settings/chrome/settings_group.h"
#include "app/settings/controls/brand_controls.h"
#include "app/shell/app_presence.h"
#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/design_font.h"
#include "app/shell/theme_store.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <charconv>

namespace kovra::settings {

namespace {

QLabel* textLabel(
    const QString& text, double points, QFont::Weight weight, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(ui::designFont(points, weight));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(Brand::css(colour)));
    return label;
}

// The signed-in card: the account glyph, the name and address, "Sign out".
class AccountCard : public QWidget {
public:
    AccountCard(
        ThemeStore& theme, const SettingsBindings& b, BrandButton*& signOut, QWidget* parent = nullptr)
        : QWidget(parent)
    {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 10, 14, 10);
        row->setSpacing(12);
        glyph_ = new SymbolView(
            QStringLiteral("person.crop.circle.fill"), 22, theme.scheme().accent2, QSize(24, 24), this);
        QObject::connect(&theme, &ThemeStore::schemeIDChanged, glyph_,
            [glyph = glyph_, &theme] { glyph->setColor(theme.scheme().accent2); });
        row->addWidget(glyph_);
        auto* words = new QVBoxLayout;
        words->setSpacing(1);
        words->addWidget(textLabel(b.accountName, 13, QFont::DemiBold, Brand::ink(), this));
        auto* address = textLabel(QStringLiteral("Signed in with ") + b.accountEmail.value_or(QString()), 11,
            QFont::Normal, Brand::ink2(), this);
        address->setTextInteractionFlags(Qt::TextSelectableByMouse);
        address->setObjectName(QStringLiteral("accountAddress"));
        words->addWidget(address);
        row->addLayout(words, 1);
        row->addSpacing(12);
        signOut = new BrandButton(theme, QStringLiteral("Sign out"),
            QStringLiteral("rectangle.portrait.and.arrow.right"), false, false, b.actions.signOut, this);
        row->addWidget(signOut, 0, Qt::AlignVCenter);
    }

private:
    SymbolView* glyph_;
};

} // namespace

// ---- AccountBlock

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

AccountBlock::AccountBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : SettingsBlockView(SettingsBlock::account, inputs, parent)
{
}

AccountBlock::State AccountBlock::stateOf(const SettingsBindings& b)
{
    if (b.accountEmail)
        return State::signedIn;
    if (b.accountLapsedEmail)
        return State::lapsed;
    return State::signedOut;
}

void AccountBlock::render(const SettingsBindings& b)
{
    const State state = stateOf(b);
    // Every shown word is part of the shape: a new address or name builds the group anew.
    const QString shape = QStringList { QString::number(int(state)), b.accountEmail.value_or(QString()),
        b.accountLapsedEmail.value_or(QString()), b.accountName,
        b.accountBusy ? QStringLiteral("busy") : QString(), b.accountOverview,
        b.accountOverviewFailed ? QStringLiteral("failed") : QString() }
                              .join(QChar(0x1F));
    if (!reshape(shape))
        return;
    button_ = nullptr;
    overview_ = nullptr;
    retry_ = nullptr;
    auto* group = new SettingsGroup(theme(), QStringLiteral("Account"));
    if (state == State::signedIn) {
        group->add(new AccountCard(theme(), b, button_));
        group->add(new SettingsLine(theme(),
            QStringLiteral("Your devices follow your account across your Macs and iPhone, whichever of your "
                           "addresses you sign in with.")));
        // What the account holds, fetched each time the window shows.
        if (!b.accountOverview.isEmpty()) {
            overview_ = group->add(new SettingsLine(theme(), b.accountOverview, b.accountOverviewFailed,
                false,
                b.accountOverviewFailed ? std::optional<QString>(QStringLiteral("exclamationmark.triangle"))
                                        : std::nullopt));
            overview_->setObjectName(QStringLiteral("accountOverview"));
        }
        if (b.accountOverviewFailed) {
            retry_ = new BrandButton(
                theme(), QStringLiteral("Try again"), std::nullopt, false, false, b.actions.retryOverview);
            retry_->setObjectName(QStringLiteral("overviewRetry"));
            group->add(new SettingsRow(env(), RowText(QStringLiteral("Account details")), retry_));
        }
    } else {
        const bool lapsed = state == State::lapsed;
        const QString title = b.accountBusy ? QStringLiteral("Signing in\u2026")
            : lapsed                        ? QStringLiteral("Sign in again")
                                            : QStringLiteral("Sign in");
        button_ = new BrandButton(theme(), title, std::nullopt, true, b.accountBusy, b.actions.signIn);
        RowText text(QString {});
        if (lapsed) {
            text.label = QStringLiteral("Not signed in on this computer");
            text.detail
                = QStringLiteral("This computer is not signed in, so your other devices cannot see it. Sign in "
                                 "again to put it back under your Ostrel account. You last signed in here "
                                 "with ")
                + *b.accountLapsedEmail + QStringLiteral("; any of your addresses works.");
        } else {
            text.label = QStringLiteral("Sign in");
            text.detail = QStringLiteral(
                "So this computer appears under your account only, not mixed with anyone you share Kovra with.");
        }
        group->add(new SettingsRow(env(), text, button_));
    }
    body()->addWidget(group);
}

// ---- AppearanceBlock

AppearanceBlock::AppearanceBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : SettingsBlockView(SettingsBlock::appearance, inputs, parent)
{
}

void AppearanceBlock::render(const SettingsBindings& b)
{
    QStringList ids;
    for (const auto& s : b.schemes)
        ids << s.id;
    if (reshape(ids.join(QLatin1Char(',')))) {
        swatches_.clear();
        auto* group = new SettingsGroup(theme(), QStringLiteral("Appearance"));
        auto* strip = new QWidget;
        auto* row = new QHBoxLayout(strip);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        for (const auto& scheme : b.schemes) {
            auto* swatch = new SchemeSwatch(
                scheme, scheme.id == b.activeScheme,
                [choose = b.actions.chooseScheme, id = scheme.id] {
                    if (choose)
                        choose(id);
                },
                strip);
            swatch->setObjectName(QStringLiteral("swatch-") + scheme.id);
            swatches_.append(swatch);
            row->addWidget(swatch);
        }
        group->add(new SettingsRow(env(),
            RowText(QStringLiteral("Color"),
                QStringLiteral("The accent Kovra wears here and, once you sign in, on your other devices."),
                QStringLiteral(
                    "Your color follows your account to your other devices. Sign in on your iPhone and "
                    "it's the same color there.")),
            strip));
        body()->addWidget(group);
    }
    for (int i = 0; i < swatches_.size() && i < int(b.schemes.size()); ++i)
        swatches_[i]->setActive(b.schemes[std::size_t(i)].id == b.activeScheme);
    syncControls();
}

// ---- PresenceBlock

PresenceBlock::PresenceBlock(const SettingsBlockInputs& inputs, QWidget* parent)
    : SettingsBlockView(SettingsBlock::presence, inputs, parent)
{
    if (AppPresence* presence = inputs.presence)
        connect(presence, &AppPresence::presenceChanged, this, [this] { syncControls(); });
}

const std::vector<SettingsBindings::Option>& PresenceBlock::options()
{
    static const std::vector<SettingsBindings::Option> all {
        { "0", "Dock and menu bar",
            "The full Kovra Desktop window lives in the Dock, and the menu-bar item stays for quick "
            "access." },
        { "1", "Dock only", "Kovra lives in the Dock. Its menu-bar item is hidden." },
        { "2", "Menu bar only",
            "Kovra lives in the menu bar. It shows in the Dock only while one of its windows is open." },
    };
    return all;
}

std::optional<long long> PresenceBlock::parseTag(std::string_view text)
{
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // from_chars takes a leading '-' but not a '+'.
    const std::string_view number = text.front() == '+' ? digits : text;
    long long value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

void PresenceBlock::render(const SettingsBindings&)
{
    if (reshape(QStringLiteral("presence"))) {
        AppPresence* presence = inputs().presence;
        Binding<QString> selection(
            [presence] { return presence ? QString::number(int(presence->choice())) : QString(); },
            [presence](const QString& tag) {
                const QByteArray raw = tag.toUtf8();
                const auto value = parseTag(std::string_view(raw.constData(), std::size_t(raw.size())));
                if (!presence || !value || *value < 0 || *value > 2)
                    return;
                presence->set(PresenceChoice(int(*value)));
            });
        auto* group = new SettingsGroup(theme(), QStringLiteral("Dock and menu bar"));
        group->add(
            new SettingsChoiceRow(env(), RowText(QStringLiteral("Show in")), options(), selection, 128));
        body()->addWidget(group);
    }
    syncControls();
}

SettingsBlockView* makeAccountBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
{
    switch (block) {
    case SettingsBlock::account:
        return new AccountBlock(inputs, parent);
    case SettingsBlock::appearance:
        return new AppearanceBlock(inputs, parent);
    case SettingsBlock::presence:
        return new PresenceBlock(inputs, parent);
    default:
        return nullptr;
    }
}

} // namespace kovra::settings
