#include "app/ui/session/device_picker.h"

#include "app/shell/brand.h"
#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/ui/bar/device_faces_view.h"
#include "app/ui/dashboard/connect_entry_card.h"
#include "app/ui/dashboard/help_someone_card.h"
#include "app/ui/session/about_window.h"
#include "app/ui/session/auto_quality_cell.h"
#include "app/ui/session/session_windows_mode.h"
#include "app/viewer/bar/device_faces.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/model/viewer_model.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <qcoro/qcorotimer.h>

namespace kovra::ui {

DevicePicker::DevicePicker(viewer::ViewerModel& model, platform::BonjourBrowser& browser,
    std::function<void(const SessionRequest&)> openWindow, QWidget* parent, FacetStore* facets)
    : QWidget(parent, Qt::Window)
    , model_(model)
    , browser_(browser)
    , openWindow_(std::move(openWindow))
    , facets_(facets ? *facets : FacetStore::shared())
{
    setWindowTitle(QStringLiteral("Kovra Desktop"));
    setMinimumSize(720, 480);
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Brand::bg());
    dark.setColor(QPalette::WindowText, Brand::ink());
    // The faces' buttons in the same dark look, their titles in the light ink.
    dark.setColor(QPalette::Button, Brand::card());
    dark.setColor(QPalette::ButtonText, Brand::ink());
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, Brand::ink3());
    setPalette(dark);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    menuBar_ = new QMenuBar(this);
    menuBar_->setNativeMenuBar(false);
    addAppMenu(
        *menuBar_,
        [this] {
            if (onNewWindow)
                onNewWindow();
        },
        true);
    layout->setMenuBar(menuBar_);
    inkMenuBarOnDark(*menuBar_);
    switcher_ = new FacetSwitcher(facets_, this);
    layout->addWidget(switcher_, 0, Qt::AlignHCenter);
    faces_ = new QStackedWidget(this);
    layout->addWidget(faces_, 1);

    // The dashboard face: the connect entry card over the rows.
    auto* rows = new QWidget(faces_);
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    entry_ = new ConnectEntryCard(ThemeStore::shared(), model_.dashboard(), {}, rows);
    rowsLayout->addWidget(entry_);
    auto* header = new QLabel(QStringLiteral("Control a Device"), rows);
    header->setTextFormat(Qt::PlainText);
    rowsLayout->addWidget(header);
    list_ = new QListWidget(rows);
    QPalette listColours = list_->palette();
    listColours.setColor(QPalette::Base, Brand::card());
    listColours.setColor(QPalette::Text, Brand::ink());
    list_->setPalette(listColours);
    rowsLayout->addWidget(list_, 1);
    // The error banner ends in "Try again" while the model holds a retry.
    auto* banner = new QHBoxLayout;
    empty_ = new QLabel(rows);
    empty_->setTextFormat(Qt::PlainText);
    empty_->setWordWrap(true);
    banner->addWidget(empty_, 1);
    retry_ = new ConnectRetryButton(ThemeStore::shared(), rows);
    banner->addWidget(retry_);
    rowsLayout->addLayout(banner);
    connect_ = new QPushButton(QStringLiteral("Connect"), rows);
    connect_->setEnabled(false);
    rowsLayout->addWidget(connect_, 0, Qt::AlignRight);
    rowsLayout->addWidget(new HelpSomeoneRow(
        [this](const QUrl& address, const std::string& title) { model_.watchHelpLink(address, title); },
        rows));
    faces_->addWidget(rows);

    simple_ = new SimpleDeviceFace(
        faceInputs(), [this] { facets_.select(KovraFacet::dashboard); }, faces_);
    faces_->addWidget(simple_);
    command_ = new CommandDeviceFace(faceInputs(), faces_);
    faces_->addWidget(command_);
    connect(&facets_, &FacetStore::changed, this, &DevicePicker::showFacet);
    connect(&DeviceAliases::shared(), &DeviceAliases::changed, this, &DevicePicker::rebuild);

    connect(list_, &QListWidget::itemActivated, this,
        [this](QListWidgetItem* item) { openRow(list_->row(item)); });
    connect(
        list_, &QListWidget::currentRowChanged, this, [this](int row) { connect_->setEnabled(row >= 0); });
    connect(connect_, &QPushButton::clicked, this, [this] { openRow(list_->currentRow()); });

    rosterWatch_ = model_.dashboard().devices.subscribe([this](const auto&) { rebuild(); });
    loadingWatch_ = model_.loading.subscribe([this](bool) { rebuild(); });
    errorWatch_ = model_.errorText.subscribe([this](const auto&) { rebuild(); });
    connectingWatch_ = model_.dashboard().connecting.subscribe([this](const auto&) { rebuild(); });
    const auto showRetry = [this](const std::optional<viewer::ViewerModel::Retry>& retry) {
        retry_->setRetry(
            retry ? std::function<void()>([this] { model_.runRetry(); }) : std::function<void()>());
    };
    showRetry(model_.retryConnect.get());
    retryWatch_ = model_.retryConnect.subscribe(showRetry);
    openingWatch_ = watchOpening(model_.dashboard(), [this](bool opening) { retry_->setOpening(opening); });

    browser_.onResolved = [this](const platform::BonjourService& service) {
        if (const auto it = lanHosts_.find(service.name);
            it != lanHosts_.end() && it->second == service.hostName)
            return; // told again (a browse restarting): nothing changed
        lanHosts_[service.name] = service.hostName;
        lanChanged();
    };
    browser_.onRemoved = [this](const std::string& name) {
        if (lanHosts_.erase(name))
            lanChanged();
    };
    rebuild();
    showFacet();
}

DevicePicker::~DevicePicker()
{
    if (cellCancel_)
        *cellCancel_ = true;
    browser_.onResolved = nullptr;
    browser_.onRemoved = nullptr;
    browser_.stop();
}

const std::vector<ViewerDevice>& DevicePicker::devices() const
{
    return model_.devices();
}

std::vector<std::string> DevicePicker::rowTexts() const
{
    std::vector<std::string> out;
    for (int row = 0; row < list_->count(); ++row)
        out.push_back(list_->item(row)->text().toStdString());
    return out;
}

void DevicePicker::openRow(int row)
{
    const auto& all = devices();
    if (row < 0 || size_t(row) >= all.size())
        return;
    // The model decides the road (its own default for the desktop's screen sharing).
    model_.connect(all[size_t(row)], std::nullopt);
}

void DevicePicker::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    model_.openSession = openWindow_;
    model_.refresh();
    if (!browser_.browsing())
        browser_.start("_kovramymac._tcp.", "local.");
    LANBrowser::shared().start();
    startAutoQualityCell();
}

void DevicePicker::showFacet()
{
    faces_->setCurrentIndex(static_cast<int>(facets_.selected()));
    if (facets_.selected() == KovraFacet::command && isVisible())
        command_->field()->setFocus(Qt::OtherFocusReason);
}

DeviceFaceInputs DevicePicker::faceInputs()
{
    DeviceFaceInputs in;
    in.devices = model_.devices();
    in.onLAN = [](const ViewerDevice& device) { return LANBrowser::shared().isOnLAN(device); };
    in.connecting = model_.dashboard().connecting.get();
    in.onControl = [this](const ViewerDevice& device) { model_.connect(device, std::nullopt); };
    in.alias = [](const std::string& deviceId) { return DeviceAliases::shared().alias(deviceId); };
    return in;
}

void DevicePicker::startAutoQualityCell()
{
    // One run per showing; going off screen cuts its waits short.
    if (cellCancel_)
        *cellCancel_ = true;
    cellCancel_ = std::make_shared<bool>(false);
    auto ports = std::make_shared<AutoQualityCellPorts>();
    ports->environment = processEnvironment;
    QPointer<DevicePicker> self(this);
    ports->devices = [self] { return self ? self->model_.devices() : std::vector<ViewerDevice> {}; };
    ports->connect = [self](const ViewerDevice& device) {
        if (self)
            self->model_.connect(device, false); // never the system's own screen sharing
    };
    ports->sleep = [cancel = cellCancel_](double seconds) -> QCoro::Task<void> {
        if (*cancel)
            co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    };
    ports->log = [](const std::string& line) { DiagLog::shared().log(line); };
    auto cell = runAutoQualityCell(std::move(ports));
    (void)cell; // runs on by itself
}

void DevicePicker::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (cellCancel_)
        *cellCancel_ = true;
    browser_.stop();
    LANBrowser::shared().stop();
    if (pathWatch_.unwatchAll)
        pathWatch_.unwatchAll();
}

void DevicePicker::lanChanged()
{
    // Only changes while shown: hosts found before the window showed wait for the next change.
    if (!isVisible() || !pathWatch_.watch)
        return;
    for (const auto& [name, host] : lanHosts_)
        if (!host.empty())
            pathWatch_.watch(host, 7883);
}

void DevicePicker::rebuild()
{
    const int current = list_->currentRow();
    list_->clear();
    // Names come from the network: shown as plain text.
    for (const auto& device : devices())
        list_->addItem(QString::fromStdString(DeviceAliases::shared().shownName(device)));
    if (current >= 0 && current < list_->count())
        list_->setCurrentRow(current);
    const auto error = model_.errorText.get();
    empty_->setText(error          ? QString::fromStdString(*error)
            : model_.loading.get() ? QStringLiteral("Refreshing…")
            : devices().empty()    ? QStringLiteral("No devices yet.")
                                   : QString());
    empty_->setVisible(!empty_->text().isEmpty());
    connect_->setEnabled(list_->currentRow() >= 0);
    simple_->setInputs(faceInputs());
    command_->setInputs(faceInputs());
}

} // namespace kovra::ui
