#include "app/viewer/teleport/tarnwell_picker.h"

#include "app/viewer/control/control_channel.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/teleport/tarn_decisions.h"
#include "app/viewer/teleport/tarnwell_launchers.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"
#include "app/viewer/teleport/tarnwell_window.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <map>

namespace kovra::viewer::teleport {

std::vector<std::vector<std::string>> iconBatches(
    const std::vector<TarnWindow>& windows, std::set<std::string>& asked)
{
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& w : windows)
        if (!w.appName.empty() && !asked.contains(w.appName) && seen.insert(w.appName).second)
            names.push_back(w.appName);
    std::vector<std::vector<std::string>> batches;
    for (std::size_t i = 0; i < names.size(); i += iconBatch)
        batches.emplace_back(names.begin() + static_cast<std::ptrdiff_t>(i),
            names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), i + iconBatch)));
    asked.insert(names.begin(), names.end());
    return batches;
}

QIcon appIcon(const std::string& appName, const std::string& bundleID)
{
    if (auto image = SessionTelemetry::shared().icon(appName))
        return QIcon(QPixmap::fromImage(*image));
    for (const auto& name :
        { QString::fromStdString(appName).toLower(), QString::fromStdString(appLabel(bundleID)).toLower() })
        if (!name.isEmpty() && QIcon::hasThemeIcon(name))
            return QIcon::fromTheme(name);
    QPixmap tile(32, 32);
    tile.fill(Qt::transparent);
    QPainter p(&tile);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(90, 110, 140));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(0, 0, 32, 32, 7, 7);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(17);
    p.setFont(f);
    const QString app = QString::fromStdString(appName);
    p.drawText(tile.rect(), Qt::AlignCenter, app.isEmpty() ? QStringLiteral("?") : app.left(1).toUpper());
    p.end();
    return QIcon(tile);
}

namespace {

std::map<std::string, QPointer<TarnwellPicker>>& pickers()
{
    static std::map<std::string, QPointer<TarnwellPicker>> map;
    return map;
}

} // namespace

void TarnwellPicker::toggle(const std::shared_ptr<NativeSession>& session, const std::string& sessionKey,
    const std::optional<std::string>& deviceId)
{
    auto& slot = pickers()[sessionKey];
    if (slot && slot->isVisible()) {
        slot->hide();
        return;
    }
    if (!slot)
        slot = new TarnwellPicker(session, sessionKey, deviceId);
    slot->show();
    slot->raise();
    slot->activateWindow();
}

TarnwellPicker::TarnwellPicker(std::weak_ptr<NativeSession> session, std::string sessionKey,
    std::optional<std::string> deviceId, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , session_(std::move(session))
    , sessionKey_(std::move(sessionKey))
    , deviceId_(std::move(deviceId))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_QuitOnClose, false);
    setObjectName(QStringLiteral("tarnwell-picker"));
    setWindowTitle(QStringLiteral("Windows on %1").arg(QString::fromStdString(sessionKey_)));
    resize(420, 520);
    auto* column = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("tarnwell-picker-search"));
    search_->setPlaceholderText(QStringLiteral("Search windows"));
    auto* refreshButton = new QPushButton(QStringLiteral("Refresh"), this);
    top->addWidget(search_, 1);
    top->addWidget(refreshButton);
    column->addLayout(top);
    offered_ = new QListWidget(this);
    offered_->setObjectName(QStringLiteral("tarnwell-picker-offered"));
    offered_->setIconSize(QSize(24, 24));
    column->addWidget(offered_, 3);
    hiddenToggle_ = new QPushButton(this);
    hiddenToggle_->setObjectName(QStringLiteral("tarnwell-picker-hidden-toggle"));
    hiddenToggle_->setFlat(true);
    hiddenToggle_->setCheckable(true);
    column->addWidget(hiddenToggle_);
    hidden_ = new QListWidget(this);
    hidden_->setObjectName(QStringLiteral("tarnwell-picker-hidden"));
    hidden_->hide();
    column->addWidget(hidden_, 1);
    auto* bottom = new QHBoxLayout;
    auto* launcher = new QPushButton(QStringLiteral("Make a launcher"), this);
    launcher->setObjectName(QStringLiteral("tarnwell-picker-launcher"));
    launcher->setEnabled(deviceId_ && !deviceId_->empty());
    bottom->addStretch(1);
    bottom->addWidget(launcher);
    column->addLayout(bottom);
    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("tarnwell-picker-note"));
    note_->setWordWrap(true);
    note_->hide();
    column->addWidget(note_);

    connect(search_, &QLineEdit::textChanged, this, [this] {
        refresh();
        offered_->setCurrentRow(0);
    });
    connect(search_, &QLineEdit::returnPressed, this, [this] {
        if (offered_->count() == 0)
            return;
        const int row = std::clamp(offered_->currentRow(), 0, offered_->count() - 1);
        openRow(offered_->item(row));
    });
    connect(refreshButton, &QPushButton::clicked, this, [this] { askList(); });
    connect(offered_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { openRow(item); });
    connect(hidden_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { openRow(item); });
    connect(hiddenToggle_, &QPushButton::toggled, this, [this](bool on) { hidden_->setVisible(on); });
    connect(launcher, &QPushButton::clicked, this, [this] { makeLauncher(); });
    poll_ = new QTimer(this);
    poll_->setInterval(500);
    connect(poll_, &QTimer::timeout, this, [this] { refresh(); });
}

void TarnwellPicker::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    askList();
    lastCount_ = static_cast<std::size_t>(-1);
    refresh();
    poll_->start();
    search_->setFocus();
}

void TarnwellPicker::askList()
{
    if (auto s = session_.lock())
        s->channel().send({ { "t", "coh.list" } }, true);
}

void TarnwellPicker::refresh()
{
    auto s = session_.lock();
    roster_ = s ? s->channel().state().remoteWindows : std::vector<TarnWindow> {};
    const auto lists = pickerLists(roster_, search_->text().toStdString());
    if (roster_.size() != lastCount_) {
        lastCount_ = roster_.size();
        if (s)
            for (const auto& batch : iconBatches(lists.offerable, iconsAsked_))
                s->channel().send({ { "t", "appIcon" }, { "names", batch } }, true);
    }
    const auto badges = duplicateBadges(lists.offerable);
    const auto keep = offered_->currentRow();
    offered_->clear();
    for (const auto& w : lists.offerable) {
        QString text = QString::fromStdString(w.title.empty() ? w.appName : w.appName + " — " + w.title);
        if (auto b = badges.find(w.windowID); b != badges.end())
            text += QStringLiteral("  (%1)").arg(QString::fromStdString(b->second));
        if (w.isMinimized)
            text += QStringLiteral("  · minimized");
        auto* item = new QListWidgetItem(appIcon(w.appName, w.bundleID), text, offered_);
        item->setData(Qt::UserRole, w.windowID);
    }
    if (offered_->count() == 0)
        new QListWidgetItem(
            roster_.empty() ? QStringLiteral("No windows listed yet") : QStringLiteral("Nothing matches"),
            offered_);
    offered_->setCurrentRow(std::clamp(keep, 0, std::max(0, offered_->count() - 1)));
    hidden_->clear();
    for (const auto& w : lists.placeholders) {
        const auto label = hiddenLabel(w, roster_);
        auto* item = new QListWidgetItem(QString::fromStdString(label.name + "\n" + label.sub), hidden_);
        item->setData(Qt::UserRole, w.windowID);
    }
    hiddenToggle_->setText(QStringLiteral("Hidden windows (%1)").arg(lists.placeholders.size()));
    hiddenToggle_->setVisible(!lists.placeholders.empty());
}

std::optional<TarnWindow> TarnwellPicker::windowOf(QListWidgetItem* item) const
{
    if (!item || !item->data(Qt::UserRole).isValid())
        return std::nullopt;
    const auto id = item->data(Qt::UserRole).toUInt();
    for (const auto& w : roster_)
        if (w.windowID == id)
            return w;
    return std::nullopt;
}

void TarnwellPicker::openRow(QListWidgetItem* item)
{
    auto w = windowOf(item);
    if (!w)
        return;
    TarnwellWindowRequest req { sessionKey_, w->windowID, w->bundleID, w->appName, w->title };
    TarnwellOpenWindows::shared().requestedThisRun.insert(req.windowKey());
    TarnwellWindow::open(req);
}

void TarnwellPicker::makeLauncher()
{
    auto w = windowOf(offered_->currentItem());
    if (!w || !deviceId_)
        return;
    const auto places = LauncherPlaces::standard();
    auto made = teleport::makeLauncher(places, *deviceId_, w->bundleID, w->appName + " on " + sessionKey_,
        w->title.empty() ? std::nullopt : std::optional<std::string>(w->title));
    if (auto* error = std::get_if<std::string>(&made)) {
        note_->setText(QString::fromStdString(*error));
        note_->show();
        return;
    }
    note_->hide();
    revealLauncherFolder(places);
}

} // namespace kovra::viewer::teleport
