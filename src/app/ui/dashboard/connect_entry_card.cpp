#include "app/ui/dashboard/connect_entry_card.h"

#include "app/account/device_codes.h"
#include "app/account/device_identity.h"
#include "app/shell/brand.h"
#include "app/shell/dashboard_paint.h"
#include "app/shell/theme_store.h"
#include "app/viewer/connect/viewer_device.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace kovra::ui {

std::string ownPairingCode()
{
    return account::DeviceIdentity::pairingCode(account::DeviceIdentity::id());
}

ConnectEntryCard::ConnectEntryCard(ThemeStore& theme, DashboardModel& model, Pairing pairing, QWidget* parent)
    : QWidget(parent)
    , theme_(theme)
    , model_(model)
    , calls_(std::move(pairing))
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* surface = new RoundedPanel(14, &Brand::card, this); // the app's card look
    outer->addWidget(surface);
    auto* column = new QVBoxLayout(surface);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    field_ = new QLineEdit(surface);
    field_->setPlaceholderText(QStringLiteral("Paste a link, or type a code or room name"));
    QFont mono = dashFont(12);
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily(QStringLiteral("monospace"));
    field_->setFont(mono);
    row->addWidget(field_, 1);
    button_ = new QPushButton(QStringLiteral("Connect"), surface);
    button_->setFont(dashFont(12, QFont::DemiBold));
    // As wide as its word needs in this font and padding, and never narrower for the busy "…".
    button_->setFixedWidth(
        std::max(62 + 16, button_->fontMetrics().horizontalAdvance(QStringLiteral("Connect")) + 2 * 4 + 8));
    row->addWidget(button_);
    column->addLayout(row);
    hint_ = new QLabel(surface);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setWordWrap(true);
    hint_->setFont(dashFont(11));
    column->addWidget(hint_);

    connect(field_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(field_, &QLineEdit::returnPressed, this, [this] { submitEntry(); });
    connect(button_, &QPushButton::clicked, this, [this] { submitEntry(); });
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { refresh(); });
    connectingWatch_ = model_.connecting.subscribe([this](const auto&) { refresh(); });
    refresh();
}

ConnectEntryCard::~ConnectEntryCard()
{
    *alive_ = false;
}

void ConnectEntryCard::refresh()
{
    const ThemeScheme& scheme = theme_.scheme();
    const EntryKind kind = EntryKinds::of(field_->text().toStdString());
    QColor colour = Brand::ink2();
    if (pairStatus_)
        colour = scheme.accent2;
    else if (kind == EntryKind::invalid)
        colour = Brand::warn();
    hint_->setText(qs(pairStatus_ ? *pairStatus_ : EntryKinds::hint(kind)));
    hint_->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    const bool resolvingLink = model_.connecting.get() == std::string(DashboardModel::kLinkMarker);
    // The spinner of a busy button is its ellipsis: the label never moves while it works.
    button_->setText(pairing_ || resolvingLink ? QStringLiteral("…") : QStringLiteral("Connect"));
    button_->setEnabled(kind != EntryKind::empty && kind != EntryKind::invalid && !pairing_
        && !model_.connecting.get().has_value());
    button_->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; padding: 4px; }"
                       "QPushButton:disabled { background: %2; color: %3; }")
            .arg(scheme.accentFill.name(), withAlpha(scheme.accentFill, 0.4).name(QColor::HexArgb),
                Brand::ink2().name()));
}

void ConnectEntryCard::submitEntry()
{
    const std::string text = field_->text().toStdString();
    const std::string trimmed = trimmedText(text);
    switch (EntryKinds::of(text)) {
    case EntryKind::code: {
        codeText_ = trimmed;
        auto task = pairByCode();
        (void)task; // a detached task; it checks that the card still lives after every wait
        break;
    }
    case EntryKind::link:
    case EntryKind::room:
        linkText_ = trimmed;
        connectLink();
        break;
    case EntryKind::empty:
    case EntryKind::invalid:
        break;
    }
}

void ConnectEntryCard::connectLink()
{
    const std::string link = trimmedText(linkText_);
    if (!link.empty() && model_.opener)
        model_.opener->connectLink(link, false);
}

QCoro::Task<void> ConnectEntryCard::pairByCode()
{
    auto alive = alive_;
    const auto code = EntryKinds::code(codeText_);
    if (!code)
        co_return;
    const Pairing calls = calls_;
    if (calls.ownCode && EntryKinds::code(calls.ownCode()) == code) {
        // Asked, the service would put this computer's own request in front of it.
        pairStatus_ = "That is this computer's own code. Type the code the other computer shows.";
        refresh();
        co_return;
    }
    pairing_ = true;
    pairStatus_ = "Asking…";
    refresh();
    const auto request = co_await calls.request(*code);
    if (!*alive)
        co_return;
    if (!request) {
        pairStatus_ = "No computer has that code";
        pairing_ = false;
        refresh();
        co_return;
    }
    pairStatus_ = "Waiting for " + request->deviceName + " to allow…";
    refresh();
    for (int polls = 0; polls < calls.maxPolls;) {
        co_await QCoro::sleepFor(calls.pollEvery);
        if (!*alive)
            co_return;
        const auto result = co_await calls.poll(*request);
        if (!*alive)
            co_return;
        if (result.status == "approved") {
            pairStatus_ = "Paired ✓";
            pairing_ = false;
            codeText_.clear();
            refresh();
            if (model_.opener) {
                // The session opens on what the listing now knows of the host (its LAN addresses).
                if (result.device)
                    model_.opener->connectPaired(*result.device);
                else
                    model_.opener->refreshQuietly();
            }
            co_return;
        }
        if (result.status == "declined" || result.status == "expired" || result.status == "error") {
            pairStatus_ = result.status == "declined" ? "Declined" : "Request expired";
            pairing_ = false;
            refresh();
            co_return;
        }
        ++polls;
    }
    pairStatus_ = "Timed out";
    pairing_ = false;
    refresh();
}

} // namespace kovra::ui
