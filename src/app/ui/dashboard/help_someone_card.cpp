#include "app/ui/dashboard/help_someone_card.h"

#include "app/shell/brand.h"
#include "app/shell/shell_drawings.h"
#include "app/shell/theme_store.h"
#include "platform/defaults.h"
#include "platform/pasteboard.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace kovra::ui {
namespace {

std::string trimmedSpacesAndTabs(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string storedHelperName()
{
    return platform::Defaults::standard().string(HelpSomeoneCard::kHelperNameKey).value_or("");
}

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText); // links and names are data
    return label;
}

} // namespace

void kovraField(QLineEdit& field, int cornerRadius)
{
    const ThemeScheme& scheme = ThemeStore::shared().scheme();
    field.setFrame(false);
    field.setStyleSheet(QStringLiteral("QLineEdit { color: %1; selection-background-color: %2; "
                                       "padding: 7px 10px; background: %3; border: 1px solid %4; "
                                       "border-radius: %5px; }")
                            .arg(Brand::css(Brand::ink()), Brand::css(scheme.accent), Brand::css(Brand::bg()),
                                Brand::css(Brand::line()))
                            .arg(cornerRadius));
}

HelpSomeoneCard::HelpSomeoneCard(HelpWatch onWatch, QWidget* parent)
    : QFrame(parent)
    , onWatch_(std::move(onWatch))
    , poll_(new QTimer(this))
{
    setObjectName(QStringLiteral("helpSomeoneCard"));
    setStyleSheet(
        QStringLiteral("#helpSomeoneCard { background: rgba(255,255,255,0.04); border-radius: 12px; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    layout->addWidget(new SectionLabel(QStringLiteral("Help someone"), this));

    creating_ = new QWidget(this);
    auto* creating = new QVBoxLayout(creating_);
    creating->setContentsMargins(0, 0, 0, 0);
    creating->setSpacing(12);
    auto* form = new QHBoxLayout;
    form->setSpacing(12);
    name_ = new QLineEdit(creating_);
    // The reason rides in the tip: the field is too narrow for it beside the placeholder.
    name_->setPlaceholderText(QStringLiteral("Your name"));
    name_->setToolTip(QStringLiteral("They'll see who's asking."));
    name_->setMinimumWidth(200);
    name_->setMaximumWidth(260);
    name_->setText(QString::fromStdString(storedHelperName()));
    kovraField(*name_, 8);
    connect(name_, &QLineEdit::textChanged, this, [](const QString& text) {
        platform::Defaults::standard().setString(kHelperNameKey, text.toStdString());
    });
    create_ = new QPushButton(QStringLiteral("Create a help link"), creating_);
    connect(create_, &QPushButton::clicked, this, [this] { create(); });
    form->addWidget(name_);
    form->addWidget(create_);
    form->addStretch(1);
    creating->addLayout(form);
    explain_ = plainLabel(QStringLiteral("Send them the link: they tap it and tap Share, nothing to install, "
                                         "and you can only see, never control."),
        creating_);
    explain_->setWordWrap(true);
    explain_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(Brand::css(Brand::ink2())));
    creating->addWidget(explain_);
    failure_ = plainLabel(
        QStringLiteral("Couldn't create a link. Check your connection and try again."), creating_);
    failure_->setStyleSheet(QStringLiteral("color: #ff453a; font-size: 12px;"));
    creating->addWidget(failure_);
    layout->addWidget(creating_);

    showing_ = new QWidget(this);
    auto* showing = new QVBoxLayout(showing_);
    showing->setContentsMargins(0, 0, 0, 0);
    showing->setSpacing(12);
    auto* linkRow = new QHBoxLayout;
    linkRow->setSpacing(12);
    linkText_ = plainLabel(QString(), showing_);
    linkText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(13);
    mono.setWeight(QFont::DemiBold);
    linkText_->setFont(mono);
    copy_ = new QPushButton(QStringLiteral("Copy link"), showing_);
    connect(copy_, &QPushButton::clicked, this, [this] { copy(); });
    // No share sheet on this desktop: the link goes into a new mail instead.
    share_ = new QPushButton(QStringLiteral("Share…"), showing_);
    connect(share_, &QPushButton::clicked, this, [this] {
        if (!link_)
            return;
        QUrl mail(QStringLiteral("mailto:"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("body"), QString::fromStdString(link_->recipientUrl));
        mail.setQuery(query);
        QDesktopServices::openUrl(mail);
    });
    linkRow->addWidget(linkText_, 1);
    linkRow->addWidget(copy_);
    linkRow->addWidget(share_);
    showing->addLayout(linkRow);
    auto* waitRow = new QHBoxLayout;
    waitRow->setSpacing(8);
    dot_ = new QLabel(showing_);
    dot_->setFixedSize(7, 7);
    waitText_ = plainLabel(QString(), showing_);
    waitText_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(Brand::css(Brand::ink2())));
    watch_ = new QPushButton(QStringLiteral("Watch their screen"), showing_);
    connect(watch_, &QPushButton::clicked, this, [this] { watch(); });
    newLink_ = new QPushButton(QStringLiteral("New link"), showing_);
    connect(newLink_, &QPushButton::clicked, this, [this] { newLink(); });
    waitRow->addWidget(dot_);
    waitRow->addWidget(waitText_);
    waitRow->addStretch(1);
    waitRow->addWidget(watch_);
    waitRow->addWidget(newLink_);
    showing->addLayout(waitRow);
    layout->addWidget(showing_);

    poll_->setInterval(std::chrono::seconds(3));
    connect(poll_, &QTimer::timeout, this, [this] { pollOnce(); });
    poll_->start();
    refresh();
}

void HelpSomeoneCard::create()
{
    if (minting_)
        return;
    minting_ = true;
    failed_ = false;
    refresh();
    const int serial = ++mintSerial_;
    auto task = [](QPointer<HelpSomeoneCard> self, std::string helper, int serial) -> QCoro::Task<> {
        const auto minting = HelpLinkMacAPI::mint(helper, 15);
        auto made = co_await minting;
        if (!self || serial != self->mintSerial_)
            co_return;
        self->minting_ = false;
        if (made)
            self->link_ = std::move(made);
        else
            self->failed_ = true;
        self->refresh();
    }(QPointer<HelpSomeoneCard>(this), trimmedSpacesAndTabs(name_->text().toStdString()), serial);
    (void)task;
}

void HelpSomeoneCard::pollOnce()
{
    if (!link_ || redeemed_)
        return;
    // Each tick asks on its own; a slow answer does not hold the next one back.
    auto task = [](QPointer<HelpSomeoneCard> self, std::string code) -> QCoro::Task<> {
        const auto asking = HelpLinkMacAPI::redeemed(code);
        const bool opened = co_await asking;
        // An answer about a link no longer shown changes nothing.
        if (!self || !self->link_ || self->link_->code != code)
            co_return;
        self->redeemed_ = opened;
        self->refresh();
    }(QPointer<HelpSomeoneCard>(this), link_->code);
    (void)task;
}

void HelpSomeoneCard::copy()
{
    if (!link_)
        return;
    if (auto board = platform::systemPasteboard())
        board->write({ { std::string(platform::Pasteboard::plainTextType), link_->recipientUrl } });
    copied_ = true;
    refresh();
    // Each press schedules its own reset; the earliest comes first.
    QTimer::singleShot(2000, this, [this] {
        copied_ = false;
        refresh();
    });
}

void HelpSomeoneCard::watch()
{
    if (!link_ || !onWatch_)
        return;
    if (const auto address = HelpLinkMacAPI::watchUrl(*link_))
        onWatch_(*address, HelpLinkMacAPI::kWatchTitle);
}

void HelpSomeoneCard::newLink()
{
    link_.reset();
    redeemed_ = false;
    refresh();
}

void HelpSomeoneCard::refresh()
{
    creating_->setVisible(!link_);
    showing_->setVisible(link_.has_value());
    create_->setEnabled(!minting_);
    create_->setText(minting_ ? QStringLiteral("Creating…") : QStringLiteral("Create a help link"));
    failure_->setVisible(failed_);
    if (link_) {
        linkText_->setText(QString::fromStdString(link_->recipientUrl));
        share_->setVisible(QUrl(QString::fromStdString(link_->recipientUrl), QUrl::StrictMode).isValid());
    }
    copy_->setText(copied_ ? QStringLiteral("Copied") : QStringLiteral("Copy link"));
    dot_->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 3px;").arg(redeemed_ ? "#30d158" : "#ff9f0a"));
    waitText_->setText(redeemed_ ? QStringLiteral("They opened it. Watch when ready.")
                                 : QStringLiteral("Waiting for them to open it…"));
}

HelpSomeoneRow::HelpSomeoneRow(HelpWatch onWatch, QWidget* parent)
    : QFrame(parent)
    , onWatch_(std::move(onWatch))
{
    setObjectName(QStringLiteral("helpSomeoneRow"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    collapsed_ = new QWidget(this);
    auto* row = new QHBoxLayout(collapsed_);
    row->setContentsMargins(14, 11, 14, 11);
    row->setSpacing(12);
    glyph_ = new QLabel(QStringLiteral("\u263A"), collapsed_); // a face: someone to help
    glyph_->setFixedWidth(20);
    title_ = plainLabel(QStringLiteral("Help someone"), collapsed_);
    line_ = plainLabel(QStringLiteral("Send a link. They tap Share. You watch, never control."), collapsed_);
    line_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    create_ = new QPushButton(QStringLiteral("Create a link"), collapsed_);
    create_->setFlat(true);
    connect(create_, &QPushButton::clicked, this, [this] { expand(); });
    row->addWidget(glyph_);
    row->addWidget(title_);
    row->addWidget(line_, 1);
    row->addSpacing(8);
    row->addWidget(create_);
    outer->addWidget(collapsed_);
    applyScheme();
    connect(&ThemeStore::shared(), &ThemeStore::schemeIDChanged, this, [this] { applyScheme(); });
}

void HelpSomeoneRow::expand()
{
    if (card_)
        return;
    collapsed_->hide();
    setStyleSheet(QString());
    card_ = new HelpSomeoneCard(onWatch_, this);
    layout()->addWidget(card_);
}

void HelpSomeoneRow::applyScheme()
{
    if (card_)
        return;
    const ThemeScheme& scheme = ThemeStore::shared().scheme();
    setStyleSheet(
        QStringLiteral("#helpSomeoneRow { background: %1; border: 1px solid %2; border-radius: 14px; }")
            .arg(Brand::css(Brand::card()), Brand::css(Brand::line())));
    glyph_->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(Brand::css(scheme.accent2)));
    title_->setStyleSheet(
        QStringLiteral("color: %1; font-size: 13px; font-weight: 600;").arg(Brand::css(Brand::ink())));
    line_->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(Brand::css(Brand::ink2())));
    create_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-weight: 600; border: none;")
                               .arg(Brand::css(scheme.accent2)));
}

} // namespace kovra::ui
