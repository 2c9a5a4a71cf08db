#include "app/ui/account/paired_viewers_list.h"

#include "app/account/account_session.h"
#include "app/account/cloud_endpoints.h"
#include "app/shell/brand.h"
#include "app/shell/design_font.h"
#include "app/shell/diag_log.h"
#include "app/shell/platform_words.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

namespace kovra::ui {
namespace {

// A phone's outline in the secondary ink, the mark at the head of each row.
QPixmap phoneMark(qreal ratio)
{
    const QSize size(10, 16);
    QPixmap mark(size * ratio);
    mark.setDevicePixelRatio(ratio);
    mark.fill(Qt::transparent);
    QPainter painter(&mark);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Brand::ink2(), 1.2));
    painter.drawRoundedRect(QRectF(0.6, 0.6, size.width() - 1.2, size.height() - 1.2), 2.2, 2.2);
    painter.drawLine(QPointF(3.5, size.height() - 3.0), QPointF(size.width() - 3.5, size.height() - 3.0));
    return mark;
}

} // namespace

std::variant<std::vector<PairedViewer>, std::string> decodePairedViewers(const QByteArray& body)
{
    const auto reply = nlohmann::json::parse(body.toStdString(), nullptr, false);
    if (!reply.is_object())
        return std::string("the reply is not a JSON object");
    const auto list = reply.find("viewers");
    if (list == reply.end() || !list->is_array())
        return std::string("the reply has no \"viewers\" list");
    std::vector<PairedViewer> viewers;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& row = (*list)[i];
        const auto at = "viewer " + std::to_string(i + 1);
        if (!row.is_object())
            return at + " is not an object";
        const auto id = row.find("viewerId");
        const auto name = row.find("name");
        if (id == row.end() || !id->is_string())
            return at + " has no \"viewerId\" text";
        if (name == row.end() || !name->is_string())
            return at + " has no \"name\" text";
        PairedViewer viewer { id->get<std::string>(), name->get<std::string>(), std::nullopt };
        if (const auto created = row.find("createdAt"); created != row.end()) {
            if (!created->is_number())
                return at + " has a \"createdAt\" that is not a number";
            viewer.createdAt = created->get<double>();
        }
        viewers.push_back(std::move(viewer));
    }
    return viewers;
}

std::string pairedViewersTrouble(int status, bool unreadable)
{
    if (status < 0)
        return "the pairing service could not be reached. Check this computer's network connection, then "
               "open this page again";
    if (status == 401 || status == 403)
        return "the pairing service does not know this computer yet. It learns it once this computer "
               "shares: start sharing, then open this page again";
    if (unreadable || status == 200)
        return "the pairing service's answer could not be read. Try again in a while";
    return "the pairing service is not answering as it should. Try again in a while";
}

std::optional<QString> pairedViewersText(bool loading, const std::optional<std::string>& failed, bool empty)
{
    if (loading)
        return QStringLiteral("Checking which devices can reach this computer…");
    if (failed)
        return QStringLiteral(
            "Could not check which devices can reach this computer: %1. This is not the same as none.")
            .arg(QString::fromStdString(*failed));
    if (empty)
        return QStringLiteral("No devices have connected this way yet.");
    return std::nullopt;
}

AccountPairedViewersList::AccountPairedViewersList(QWidget* parent, TokenReader accountToken)
    : QWidget(parent)
    , accountToken_(
          accountToken ? std::move(accountToken) : TokenReader([] { return account::accountTokenNow(); }))
{
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(6);
    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    // Sizes in logical pixels; Qt's point sizes would follow the screen's dots per inch.
    status_->setFont(designFont(11, QFont::Normal, this));
    QPalette palette = status_->palette();
    palette.setColor(QPalette::WindowText, Brand::ink2());
    status_->setPalette(palette);
    layout_->addWidget(status_);
    rebuild();
}

void AccountPairedViewersList::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    load();
}

QString AccountPairedViewersList::statusText() const
{
    return pairedViewersText(loading_, failed_, viewers_.empty()).value_or(QString());
}

QPushButton* AccountPairedViewersList::revokeButton(const std::string& viewerId) const
{
    for (const auto& row : rows_)
        if (row && row->property("viewerId").toString().toStdString() == viewerId)
            return row->findChild<QPushButton*>();
    return nullptr;
}

void AccountPairedViewersList::rebuild()
{
    for (auto& row : rows_)
        if (row)
            row->deleteLater();
    rows_.clear();
    const auto text = pairedViewersText(loading_, failed_, viewers_.empty());
    status_->setVisible(text.has_value());
    // Rendered as it is set: the label may be read before its next paint.
    status_->setText(platformText(text.value_or(QString())));
    if (!text) {
        for (const auto& viewer : viewers_) {
            auto* row = new QWidget(this);
            row->setProperty("viewerId", QString::fromStdString(viewer.viewerId));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 2, 0, 2);
            line->setSpacing(8);
            auto* mark = new QLabel(row);
            mark->setObjectName(QStringLiteral("kovra.pairedViewer.mark"));
            mark->setPixmap(phoneMark(devicePixelRatioF()));
            line->addWidget(mark, 0, Qt::AlignVCenter);
            auto* name = new QLabel(QString::fromStdString(viewer.name), row);
            name->setTextFormat(Qt::PlainText); // a name from the network is never markup
            name->setFont(designFont(12, QFont::Normal, this));
            line->addWidget(name);
            line->addStretch(1);
            auto* button = new QPushButton(QStringLiteral("Revoke"), row);
            button->setFlat(true);
            button->setFont(designFont(11, QFont::DemiBold, this));
            button->setStyleSheet(QStringLiteral("color: red;"));
            connect(button, &QPushButton::clicked, this, [this, viewer] { revoke(viewer); });
            line->addWidget(button);
            layout_->addWidget(row);
            rows_.push_back(row);
        }
    }
    emit stateChanged();
}

void AccountPairedViewersList::load()
{
    loading_ = true;
    failed_.reset();
    rebuild();
    const auto endpoints = CloudEndpoints::current();
    const DeviceCredentials device = deviceCredentialsSource()();
    // The address carries the install key: it is never logged.
    const auto url = endpoints.pairingUrl(
        "/pair/account/viewers?deviceId=" + device.deviceId + "&installKey=" + device.installKey);
    if (!url) {
        failed_ = "the pairing service's address in this computer's settings is not valid";
        loading_ = false;
        rebuild();
        return;
    }
    QPointer<AccountPairedViewersList> self(this);
    auto listing = [](QPointer<AccountPairedViewersList> self, QNetworkRequest request) -> QCoro::Task<void> {
        auto sending = sendCloudRequest(request, std::nullopt);
        const CloudReply reply = co_await sending;
        if (!self)
            co_return;
        // The person reads what is wrong and what to do; the service's own code stays out.
        if (reply.status != 200) {
            self->failed_ = pairedViewersTrouble(reply.status, false);
        } else {
            auto decoded = decodePairedViewers(reply.body);
            if (auto* viewers = std::get_if<std::vector<PairedViewer>>(&decoded))
                self->viewers_ = std::move(*viewers);
            else
                self->failed_ = pairedViewersTrouble(reply.status, true);
        }
        self->loading_ = false;
        self->rebuild();
    };
    QNetworkRequest request(*url);
    request.setTransferTimeout(30000);
    auto running = listing(self, request);
    (void)running;
}

void AccountPairedViewersList::revoke(const PairedViewer& viewer)
{
    const auto token = accountToken_();
    if (!token)
        return;
    const auto endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/pair/account/revoke");
    if (!url)
        return;
    std::erase_if(viewers_, [&](const PairedViewer& v) { return v.viewerId == viewer.viewerId; });
    rebuild();
    QNetworkRequest request = endpoints.jsonRequest(*url, std::chrono::seconds(8));
    request.setRawHeader("X-Kovra-Account", QByteArray::fromStdString(*token));
    const nlohmann::json body { { "deviceId", deviceCredentialsSource()().deviceId },
        { "viewerId", viewer.viewerId } };
    QPointer<AccountPairedViewersList> self(this);
    auto sending = [](QPointer<AccountPairedViewersList> self, QNetworkRequest request, QByteArray body,
                       std::string viewerId) -> QCoro::Task<void> {
        auto posting = sendCloudRequest(request, body);
        const CloudReply reply = co_await posting;
        DiagLog::shared().log("account-pairing: revoke " + viewerId + " -> " + std::to_string(reply.status));
        if (self)
            self->load();
    };
    auto running = sending(self, request, QByteArray::fromStdString(body.dump()), viewer.viewerId);
    (void)running;
}

} // namespace kovra::ui
