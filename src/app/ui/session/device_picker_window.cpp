#include "app/ui/session/device_picker_window.h"

#include "app/shell/brand.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra::ui {

DevicePickerWindow::DevicePickerWindow(
    platform::BonjourBrowser& browser, std::function<void(const PickedHost&)> open, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , browser_(browser)
    , open_(std::move(open))
{
    setWindowTitle(QStringLiteral("Kovra Desktop"));
    setMinimumSize(720, 480);
    QPalette dark = palette();
    dark.setColor(QPalette::Window, Brand::bg());
    dark.setColor(QPalette::WindowText, Brand::ink());
    setPalette(dark);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    auto* header = new QLabel(QStringLiteral("On this network"), this);
    header->setTextFormat(Qt::PlainText);
    layout->addWidget(header);
    list_ = new QListWidget(this);
    layout->addWidget(list_, 1);
    empty_ = new QLabel(QStringLiteral("No Macs found on this network yet."), this);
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

    browser_.onResolved = [this](const platform::BonjourService& service) {
        const PickedHost host { service.name, service.hostName, service.port };
        if (const auto it = found_.find(service.name); it != found_.end() && it->second == host)
            return; // told again (a browse restarting): nothing changed
        found_[service.name] = host;
        hostsChanged();
    };
    browser_.onRemoved = [this](const std::string& name) {
        found_.erase(name);
        hostsChanged();
    };
    rebuild();
}

DevicePickerWindow::~DevicePickerWindow()
{
    browser_.onResolved = nullptr;
    browser_.onRemoved = nullptr;
    browser_.stop();
}

std::vector<PickedHost> DevicePickerWindow::hosts() const
{
    std::vector<PickedHost> out;
    for (const auto& [name, host] : found_)
        out.push_back(host);
    return out;
}

void DevicePickerWindow::openRow(int row)
{
    const auto all = hosts();
    if (row < 0 || size_t(row) >= all.size() || !open_)
        return;
    open_(all[size_t(row)]);
}

void DevicePickerWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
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

void DevicePickerWindow::hostsChanged()
{
    rebuild();
    // Only changes while shown: hosts found before the window showed wait for the next change.
    if (!isVisible() || !pathWatch_.watch)
        return;
    for (const auto& [name, host] : found_)
        if (!host.hostName.empty())
            pathWatch_.watch(host.hostName, 7883);
}

void DevicePickerWindow::rebuild()
{
    list_->clear();
    for (const auto& [name, host] : found_) {
        // Names come from the network: shown as plain text.
        auto* item = new QListWidgetItem(QString::fromStdString(host.name), list_);
        item->setToolTip(QString::fromStdString(host.hostName).toHtmlEscaped());
    }
    empty_->setVisible(found_.empty());
    connect_->setEnabled(list_->currentRow() >= 0);
}

} // namespace kovra::ui
