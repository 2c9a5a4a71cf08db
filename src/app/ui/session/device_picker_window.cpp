#include "app/ui/session/device_picker_window.h"

#include "app/shell/brand.h"
#include "app/viewer/model/viewer_model.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra::ui {

DevicePickerWindow::DevicePickerWindow(viewer::ViewerModel& model, platform::BonjourBrowser& browser,
    std::function<void(const SessionRequest&)> openWindow, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , model_(model)
    , browser_(browser)
    , openWindow_(std::move(openWindow))
{
    setWindowTitle(QStringLiteral("Kovra Desktop"));
    setMinimumSize(720, 480);
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Brand::bg());
    dark.setColor(QPalette::WindowText, Brand::ink());
    setPalette(dark);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    auto* header = new QLabel(QStringLiteral("Control a Device"), this);
    header->setTextFormat(Qt::PlainText);
    layout->addWidget(header);
    list_ = new QListWidget(this);
    layout->addWidget(list_, 1);
    empty_ = new QLabel(this);
    empty_->setTextFormat(Qt::PlainText);
    layout->addWidget(empty_);
    connect_ = new QPushButton(QStringLiteral("Connect"), this);
    connect_->setEnabled(false);
    layout->addWidget(connect_, 0, Qt::AlignRight);

    connect(list_, &QListWidget::itemActivated, this,
        [this](QListWidgetItem* item) { openRow(list_->row(item)); });
    connect(
        list_, &QListWidget::currentRowChanged, this, [this](int row) { connect_->setEnabled(row >= 0); });
    connect(connect_, &QPushButton::clicked, this, [this] { openRow(list_->currentRow()); });

    rosterWatch_ = model_.dashboard().devices.subscribe([this](const auto&) { rebuild(); });
    loadingWatch_ = model_.loading.subscribe([this](bool) { rebuild(); });
    errorWatch_ = model_.errorText.subscribe([this](const auto&) { rebuild(); });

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
}

DevicePickerWindow::~DevicePickerWindow()
{
    browser_.onResolved = nullptr;
    browser_.onRemoved = nullptr;
    browser_.stop();
}

const std::vector<ViewerDevice>& DevicePickerWindow::devices() const
{
    return model_.devices();
}

std::vector<std::string> DevicePickerWindow::rowTexts() const
{
    std::vector<std::string> out;
    for (int row = 0; row < list_->count(); ++row)
        out.push_back(list_->item(row)->text().toStdString());
    return out;
}

void DevicePickerWindow::openRow(int row)
{
    const auto& all = devices();
    if (row < 0 || size_t(row) >= all.size())
        return;
    // The model decides the road (its own default for the desktop's screen sharing).
    model_.connect(all[size_t(row)], std::nullopt);
}

void DevicePickerWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    model_.openSession = openWindow_;
    model_.refresh();
    if (!browser_.browsing())
        browser_.start("_kovramymac._tcp.", "local.");
}

void DevicePickerWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    browser_.stop();
    if (pathWatch_.unwatchAll)
        pathWatch_.unwatchAll();
}

void DevicePickerWindow::lanChanged()
{
    // Only changes while shown: hosts found before the window showed wait for the next change.
    if (!isVisible() || !pathWatch_.watch)
        return;
    for (const auto& [name, host] : lanHosts_)
        if (!host.empty())
            pathWatch_.watch(host, 7883);
}

void DevicePickerWindow::rebuild()
{
    const int current = list_->currentRow();
    list_->clear();
    // Names come from the network: shown as plain text.
    for (const auto& device : devices())
        list_->addItem(QString::fromStdString(DeviceNaming::display(device)));
    if (current >= 0 && current < list_->count())
        list_->setCurrentRow(current);
    const auto error = model_.errorText.get();
    empty_->setText(error          ? QString::fromStdString(*error)
            : model_.loading.get() ? QStringLiteral("Refreshing…")
            : devices().empty()    ? QStringLiteral("No devices yet.")
                                   : QString());
    empty_->setVisible(!empty_->text().isEmpty());
    connect_->setEnabled(list_->currentRow() >= 0);
}

} // namespace kovra::ui
