#include "app/ui/home/this_mac_cards.h"

#include "app/account/device_codes.h"
#include "app/host/host_controller.h"
#include "app/services/qr_code.h"
#include "app/shell/brand.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "app/ui/dashboard/help_someone_card.h"
#include "app/ui/home/home_rules.h"
#include "app/ui/home/home_style.h"
#include "app/ui/menubar/hero_shot.h"
#include "app/ui/reach_words.h"
#include "app/ui/session/reopen_offer.h"
#include "app/viewer/bar/session_prefs.h"
#include "platform/pasteboard.h"

#include <QButtonGroup>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kovra::ui::home {

namespace {

constexpr int kQrSide = 168;

void copyToPasteboard(const std::string& text)
{
    if (auto board = platform::systemPasteboard())
        board->write({ { std::string(platform::Pasteboard::plainTextType), text } });
}

QLabel* selectable(QLabel* label)
{
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QString monoSheet(double px, int weight, const QColor& colour)
{
    return QStringLiteral("background: transparent; color: %1; font-size: %2; font-weight: %3;"
                          " font-family: 'DejaVu Sans Mono', monospace;")
        .arg(Brand::css(colour))
        .arg(Brand::fontPx(px))
        .arg(weight);
}

} // namespace

// ---- pairing card -----------------------------------------------------------------------------

RuvozozudPairingHero::RuvozozudPairingHero(
    HostController& host, ThemeStore& theme, Parts parts, QWidget* parent)
    : QWidget(parent)
    , host_(host)
    , theme_(theme)
    , parts_(std::move(parts))
{
    setObjectName(QStringLiteral("pairingHero"));
    if (!parts_.copy)
        parts_.copy = copyToPasteboard;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new CardSurface(16, 18, 12, this);
    outer->addWidget(card);

    auto* header = new QHBoxLayout;
    header->addWidget(new SectionLabel(QStringLiteral("Pair a device"), theme_, card));
    header->addStretch(1);
    auto* picker = new QWidget(card);
    picker->setFixedWidth(190);
    // On loopback alone nothing on the network reaches it, whichever is chosen.
    picker->setToolTip(host_.loopbackOnly()
            ? QStringLiteral(
                "Home: devices on this network reach this computer directly, once sharing listens "
                "beyond this computer (now it listens here alone). Rozeruva: your other devices "
                "reach it through your private tunnel, from anywhere.")
            : QStringLiteral("Home: devices on this network reach this computer directly. Rozeruva: "
                             "your other devices reach it through your private tunnel, from anywhere."));
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    home_ = new QPushButton(QStringLiteral("Home"), picker);
    rozeruva_ = new QPushButton(QStringLiteral("Rozeruva"), picker);
    auto* group = new QButtonGroup(picker);
    for (QPushButton* segment : { home_, rozeruva_ }) {
        segment->setCheckable(true);
        segment->setFocusPolicy(Qt::NoFocus);
        group->addButton(segment);
        segments->addWidget(segment);
    }
    connect(home_, &QPushButton::clicked, this, [this] {
        if (host_.mode() != NetMode::wifi)
            host_.setMode(NetMode::wifi);
    });
    connect(rozeruva_, &QPushButton::clicked, this, [this] {
        if (host_.mode() != NetMode::tailscale)
            host_.setMode(NetMode::tailscale);
    });
    header->addWidget(picker);
    card->column()->addLayout(header);

    auto* content = new QHBoxLayout;
    content->setSpacing(24);
    auto* qrColumn = new QVBoxLayout;
    qrColumn->setSpacing(6);
    qr_ = new QLabel(card);
    qr_->setObjectName(QStringLiteral("pairingQr"));
    qr_->setFixedSize(kQrSide + 16, kQrSide + 16);
    qr_->setAlignment(Qt::AlignCenter);
    qr_->setStyleSheet(QStringLiteral("background: white; border-radius: 10px;"));
    qrColumn->addWidget(qr_);
    // On loopback alone no phone reaches the address the code carries: the caption says who can use it.
    auto* scan = textLabel(host_.loopbackOnly()
            ? QStringLiteral("Only this computer can use it: ") + QString::fromUtf8(kHereAloneShort)
            : QStringLiteral("Scan with any camera"),
        11, 400, Brand::ink2(), card);
    scan->setObjectName(QStringLiteral("pairingQrCaption"));
    // The column's own width, so a wrapped caption is measured at the width it is drawn at.
    scan->setWordWrap(true);
    scan->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    scan->setFixedWidth(kQrSide + 16);
    qrColumn->addWidget(scan);
    qrColumn->addStretch(1);
    content->addLayout(qrColumn);

    auto* details = new QVBoxLayout;
    details->setSpacing(12);
    auto* codeColumn = new QVBoxLayout;
    codeColumn->setSpacing(3);
    codeColumn->addWidget(
        textLabel(QStringLiteral("No camera? This computer's code"), 11, 400, Brand::ink2(), card));
    code_
        = selectable(textLabel(QString::fromStdString(account::DeviceIdentity::pairingCode(parts_.deviceId)),
            30, 700, Brand::ink(), card));
    code_->setObjectName(QStringLiteral("pairingCode"));
    codeColumn->addWidget(code_);
    details->addLayout(codeColumn);
    auto* addressColumn = new QVBoxLayout;
    addressColumn->setSpacing(3);
    addressColumn->addWidget(textLabel(QStringLiteral("Address"), 11, 400, Brand::ink2(), card));
    address_
        = selectable(textLabel(QString::fromStdString(account::DeviceIdentity::humanAddress(parts_.deviceId)),
            15, 600, Brand::ink(), card));
    address_->setObjectName(QStringLiteral("pairingAddress"));
    address_->setStyleSheet(monoSheet(15, 600, Brand::ink()));
    addressColumn->addWidget(address_);
    details->addLayout(addressColumn);
    auto* copies = new QHBoxLayout;
    copies->setSpacing(8);
    copyLink_ = new QPushButton(card);
    copyLink_->setObjectName(QStringLiteral("copyPairLink"));
    copyLink_->setToolTip(QStringLiteral(
        "Paste into another Kovra's connect bar, or send it to yourself. Carries this computer's pairing."));
    copyURL_ = new QPushButton(card);
    copyURL_->setObjectName(QStringLiteral("copyPhoneURL"));
    for (QPushButton* button : { copyLink_, copyURL_ }) {
        button->setFocusPolicy(Qt::NoFocus);
        button->setStyleSheet(
            QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                           " border-radius: 6px; padding: 4px 10px; font-size: 12px; font-weight: 500; }")
                .arg(Brand::css(Brand::ink()), Brand::css(Brand::line())));
        copies->addWidget(button);
    }
    copies->addStretch(1);
    connect(copyLink_, &QPushButton::clicked, this, [this] { copy(pairingLink(), true); });
    connect(copyURL_, &QPushButton::clicked, this,
        [this] { copy(QString::fromStdString(host_.phoneURL()), false); });
    details->addLayout(copies);
    reset_ = plainButton(QStringLiteral("⟲ Reset pairing"), 11, 400, Brand::ink2(), card);
    reset_->setObjectName(QStringLiteral("resetPairing"));
    reset_->setToolTip(QStringLiteral("Generate a new code. Every paired device must re-scan to reconnect."));
    connect(reset_, &QPushButton::clicked, this, [this] { host_.resetPairing(); });
    details->addWidget(reset_, 0, Qt::AlignLeft);
    auto* explain
        = textLabel(QStringLiteral("Scan the QR, or paste the pair link. Or turn on \"Let my signed-in "
                                   "devices connect\" below and your own signed-in devices reach this "
                                   "computer with no scan at all."),
            10.5, 400, Brand::ink3(), card);
    explain->setWordWrap(true);
    details->addWidget(explain);
    details->addStretch(1);
    content->addLayout(details, 1);
    card->column()->addLayout(content);

    connect(&host_, &HostController::stateChanged, this, &RuvozozudPairingHero::refresh);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, &RuvozozudPairingHero::refresh);
    refresh();
}

QString RuvozozudPairingHero::pairingLink() const
{
    if (parts_.stillRender)
        return HeroShot::downloadPage();
    return QR::connectURL(
        host_.phoneURL(), host_.room(), "kovrakey", parts_.lanSecret ? parts_.lanSecret() : "");
}

void RuvozozudPairingHero::copy(const QString& text, bool link)
{
    parts_.copy(text.toStdString());
    bool& flag = link ? copiedLink_ : copiedURL_;
    flag = true;
    refresh();
    // Each press schedules its own reset; a second press does not extend the first.
    QTimer::singleShot(kCopiedMs, this, [this, link] {
        (link ? copiedLink_ : copiedURL_) = false;
        refresh();
    });
}

void RuvozozudPairingHero::refresh()
{
    const ThemeScheme& scheme = theme_.scheme();
    code_->setStyleSheet(monoSheet(30, 700, scheme.accent2));
    copyLink_->setText(copiedLink_ ? QStringLiteral("✓ Copied") : QStringLiteral("Copy pair link"));
    // On loopback alone the address answers on this computer only: no phone can use it.
    copyURL_->setText(copiedURL_           ? QStringLiteral("✓ Copied")
            : host_.loopbackOnly() ? QStringLiteral("Copy local URL")
                                   : QStringLiteral("Copy phone URL"));
    home_->setChecked(host_.mode() == NetMode::wifi);
    rozeruva_->setChecked(host_.mode() == NetMode::tailscale);
    const QString segmentSheet = QStringLiteral(
        "QPushButton { background: %1; color: %2; border: 1px solid %3; padding: 3px 8px; font-size: 12px; }"
        " QPushButton:checked { background: %4; color: white; }")
                                     .arg(Brand::css(Brand::bg()), Brand::css(Brand::ink2()),
                                         Brand::css(Brand::line()), Brand::css(scheme.accentFill));
    home_->setStyleSheet(segmentSheet);
    rozeruva_->setStyleSheet(segmentSheet);
    // A new pairing makes the picture again (the secret behind the link changed with it).
    const QString link = pairingLink();
    if (link == qrText_ && shownPairing_ == host_.pairingID())
        return;
    shownPairing_ = host_.pairingID();
    qrText_ = link;
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap = QPixmap::fromImage(QR::image(qrText_, static_cast<int>(kQrSide * ratio)));
    pixmap.setDevicePixelRatio(ratio);
    qr_->setPixmap(pixmap);
}

// ---- identity card ----------------------------------------------------------------------------

RuvozozudIdentityCard::RuvozozudIdentityCard(HostController& host, ThemeStore& theme,
    viewer::ViewerModel& model, RecentSessions& recents, std::string deviceId, QWidget* parent)
    : QWidget(parent)
    , host_(host)
    , theme_(theme)
    , model_(model)
    , recents_(recents)
{
    setObjectName(QStringLiteral("identityCard"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new CardSurface(14, 14, 8, this);
    outer->addWidget(card);
    card->column()->addWidget(new SectionLabel(QStringLiteral("Identity & direct connect"), theme_, card));
    auto* identity = new QHBoxLayout;
    identity->setSpacing(16);
    const auto bit = [&](const QString& label, QLabel** valueOut) {
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        column->addWidget(textLabel(label, 10, 400, Brand::ink3(), card));
        auto* value = selectable(textLabel(QString(), 11.5, 400, Brand::ink2(), card));
        value->setStyleSheet(monoSheet(11.5, 400, Brand::ink2()));
        column->addWidget(value);
        identity->addLayout(column);
        if (valueOut)
            *valueOut = value;
        return value;
    };
    bit(QStringLiteral("Room"), &room_);
    bit(QStringLiteral("Address"), nullptr)
        ->setText(QString::fromStdString(account::DeviceIdentity::humanAddress(deviceId)));
    bit(QStringLiteral("LAN"), &lan_);
    identity->addStretch(1);
    card->column()->addLayout(identity);

    auto* connectRow = new QHBoxLayout;
    connectRow->setSpacing(8);
    field_ = new QLineEdit(card);
    field_->setObjectName(QStringLiteral("directConnectField"));
    field_->setPlaceholderText(QStringLiteral("Connect to a room, pair link, or pasted code"));
    kovraField(*field_, 8);
    connectRow->addWidget(field_, 1);
    connect_ = filledButton(QStringLiteral("Connect"), theme_.scheme().accentFill, card);
    connect_->setObjectName(QStringLiteral("directConnect"));
    connect_->setFixedWidth(88);
    connectRow->addWidget(connect_);
    card->column()->addLayout(connectRow);
    connect(field_, &QLineEdit::returnPressed, this, &RuvozozudIdentityCard::go);
    connect(connect_, &QPushButton::clicked, this, &RuvozozudIdentityCard::go);
    connect(field_, &QLineEdit::textChanged, this, &RuvozozudIdentityCard::refresh);

    errorRow_ = new QWidget(card);
    auto* errorLine = new QHBoxLayout(errorRow_);
    errorLine->setContentsMargins(0, 0, 0, 0);
    errorLine->setSpacing(8);
    error_ = textLabel(QString(), 11, 400, Brand::warn(), errorRow_);
    error_->setObjectName(QStringLiteral("connectError"));
    error_->setWordWrap(true);
    errorLine->addWidget(error_, 1);
    retry_ = new ConnectRetryButton(theme_, errorRow_);
    errorLine->addWidget(retry_);
    card->column()->addWidget(errorRow_);

    const auto changed = [this](const auto&) { refresh(); };
    connectingWatch_ = model_.dashboard().connecting.subscribe(changed);
    errorWatch_ = model_.errorText.subscribe(changed);
    connect(&host_, &HostController::stateChanged, this, &RuvozozudIdentityCard::refresh);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, &RuvozozudIdentityCard::refresh);
    refresh();
}

void RuvozozudIdentityCard::go()
{
    const std::string text = trimmedText(field_->text().toStdString());
    if (text.empty())
        return;
    recents_.record("", recentNameOfTyped(text));
    model_.connectLink(text, false);
}

void RuvozozudIdentityCard::refresh()
{
    room_->setText(QString::fromStdString(host_.room()));
    lan_->setText(QString::fromStdString(lanValue(host_.lanEnabled(), host_.phoneURL())));
    const auto& connecting = model_.dashboard().connecting.get();
    connect_->setEnabled(connectEnabled(field_->text().toStdString(), connecting));
    connect_->setText(
        connecting && *connecting == kLinkConnecting ? QStringLiteral("…") : QStringLiteral("Connect"));
    styleFilled(connect_, theme_.scheme().accentFill);
    const auto& error = model_.errorText.get();
    error_->setText(QString::fromStdString(error.value_or("")));
    errorRow_->setVisible(error.has_value());
    retry_->setRetry(error && model_.retryConnect.get() ? std::function<void()>([this] { model_.runRetry(); })
                                                        : std::function<void()>());
}

// ---- pair-approval banner ---------------------------------------------------------------------

namespace {

QString ageLine(double askedAt, double now)
{
    QString how = QStringLiteral("They entered this computer's pairing code.");
    if (const std::string when = askedWhen(askedAt, now); !when.empty())
        how += QStringLiteral(" · ") + QString::fromStdString(when);
    return how;
}

} // namespace

PairApprovalBanner::PairApprovalBanner(ThemeStore& theme, PairRequestsPoll::Fetch fetch, Respond respond,
    std::function<double()> now, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , poll_(std::move(fetch))
    , respond_(respond ? std::move(respond) : Respond(ViewerAPI::respondPair))
    , now_(now ? std::move(now) : [] { return static_cast<double>(QDateTime::currentSecsSinceEpoch()); })
{
    setObjectName(QStringLiteral("pairApprovalBanner"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(8);
    // Every fetch replaces the list: answered or expired requests go, unanswered ones come back.
    connect(&poll_, &PairRequestsPoll::requestsChanged, this, [this] {
        requests_ = poll_.requests();
        bool fresh = false;
        for (const auto& request : requests_)
            fresh = seen_.insert(request.id).second || fresh;
        rebuild();
        if (fresh)
            emit requestArrived();
    });
    // A row's age moves on while it waits; only the texts change, so a click is not lost.
    ages_.setInterval(std::chrono::seconds(15));
    connect(&ages_, &QTimer::timeout, this, &PairApprovalBanner::refreshAges);
    connect(&theme_, &ThemeStore::schemeIDChanged, this, &PairApprovalBanner::rebuild);
    setVisible(false);
}

PairApprovalBanner::~PairApprovalBanner()
{
    *alive_ = false;
}

QPushButton* PairApprovalBanner::button(const std::string& rid, bool allow) const
{
    for (const auto& row : rows_)
        if (row && row->property("rid").toString().toStdString() == rid)
            return row->findChild<QPushButton*>(allow ? QStringLiteral("allow") : QStringLiteral("decline"));
    return nullptr;
}

QStringList PairApprovalBanner::rowTexts(const std::string& rid) const
{
    QStringList out;
    for (const auto& row : rows_)
        if (row && row->property("rid").toString().toStdString() == rid)
            for (auto* label : row->findChildren<QLabel*>(QStringLiteral("line")))
                out << label->text();
    return out;
}

void PairApprovalBanner::respond(const ViewerAPI::IncomingPair& request, bool approve)
{
    busy_ = request.id;
    rebuild();
    auto run = [](PairApprovalBanner* self, std::shared_ptr<bool> alive, Respond respond, std::string rid,
                   bool approve) -> QCoro::Task<void> {
        const auto answering = respond(rid, approve);
        co_await answering; // the outcome is not shown: a request still waiting comes back at the next fetch
        if (!*alive)
            co_return;
        std::erase_if(self->requests_, [&](const ViewerAPI::IncomingPair& r) { return r.id == rid; });
        self->busy_.reset();
        self->rebuild();
    };
    auto running = run(this, alive_, respond_, request.id, approve);
    (void)running;
}

void PairApprovalBanner::refreshAges()
{
    const double now = now_();
    for (const auto& row : rows_)
        if (row)
            for (auto* label : row->findChildren<QLabel*>(QStringLiteral("line")))
                if (label->property("age").toBool())
                    label->setText(ageLine(label->property("askedAt").toDouble(), now));
}

void PairApprovalBanner::rebuild()
{
    for (const auto& row : rows_)
        if (row) {
            row->hide();
            row->deleteLater();
        }
    rows_.clear();
    setVisible(!requests_.empty());
    if (requests_.empty())
        ages_.stop();
    else if (!ages_.isActive())
        ages_.start();
    const ThemeScheme& scheme = theme_.scheme();
    for (const auto& request : requests_) {
        auto* row = new QFrame(this);
        row->setObjectName(QStringLiteral("pairRequestRow"));
        row->setProperty("rid", QString::fromStdString(request.id));
        row->setAttribute(Qt::WA_StyledBackground);
        row->setStyleSheet(
            QStringLiteral("#pairRequestRow { background: %1; border: 1px solid %2; border-radius: 12px; }")
                .arg(Brand::css(withAlpha(scheme.accent, 0.08)), Brand::css(withAlpha(scheme.accent, 0.35))));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(12, 12, 12, 12);
        line->setSpacing(12);
        line->addWidget(textLabel(QStringLiteral("⚷"), 18, 400, scheme.accent2, row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        // The requester's name is theirs to choose: plain text, with when it asked, so an expected
        // request can be told from a stranger's.
        auto* who
            = textLabel(QString::fromStdString(request.name) + QStringLiteral(" wants to control this computer"),
                13, 500, Brand::ink(), row);
        who->setObjectName(QStringLiteral("line"));
        texts->addWidget(who);
        auto* detail = textLabel(ageLine(request.ts, now_()), 11, 400, Brand::ink2(), row);
        detail->setObjectName(QStringLiteral("line"));
        detail->setProperty("askedAt", request.ts);
        detail->setProperty("age", true);
        texts->addWidget(detail);
        line->addLayout(texts, 1);
        if (busy_ && *busy_ == request.id) {
            line->addWidget(textLabel(QStringLiteral("…"), 13, 600, Brand::ink2(), row));
        } else {
            auto* decline = plainButton(QStringLiteral("Decline"), 12, 500, Brand::ink3(), row);
            decline->setObjectName(QStringLiteral("decline"));
            auto* allow = filledButton(QStringLiteral("Allow"), scheme.accentFill, row);
            allow->setObjectName(QStringLiteral("allow"));
            connect(decline, &QPushButton::clicked, this, [this, request] { respond(request, false); });
            connect(allow, &QPushButton::clicked, this, [this, request] { respond(request, true); });
            line->addWidget(decline);
            line->addWidget(allow);
        }
        column_->addWidget(row);
        rows_.push_back(row);
    }
}

} // namespace kovra::ui::home
