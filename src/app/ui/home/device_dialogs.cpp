#include "app/ui/home/device_dialogs.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace kovra::ui::home {

RenameDialog::RenameDialog(ViewerDevice device, const std::string& text, Save save, QWidget* parent)
    : QDialog(parent)
    , device_(std::move(device))
{
    setWindowTitle(QStringLiteral("Rename device"));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Rename device"), this);
    title->setStyleSheet(QStringLiteral("font-weight: 600;"));
    column->addWidget(title);
    auto* message = new QLabel(QStringLiteral("Every device signed in to your Kovra account shows this name. "
                                              "Leave it empty to use the device's own name."),
        this);
    message->setWordWrap(true);
    column->addWidget(message);
    field_ = new QLineEdit(QString::fromStdString(text), this);
    field_->setPlaceholderText(QStringLiteral("Device name"));
    column->addWidget(field_);
    auto* buttons = new QDialogButtonBox(this);
    cancel_ = buttons->addButton(QDialogButtonBox::Cancel);
    save_ = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    save_->setDefault(true);
    column->addWidget(buttons);
    connect(save_, &QPushButton::clicked, this, [this, save = std::move(save)] {
        // The dialog closes at once; the label is saved in the background.
        if (save)
            save(field_->text().toStdString(), device_);
        accept();
    });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

std::string renameStartText(const ViewerDevice& device, const DeviceAliases& aliases)
{
    if (const auto alias = aliases.alias(device.deviceId))
        return *alias;
    return DeviceNaming::display(device);
}

QString removeQuestion(const std::string& name)
{
    return QStringLiteral("Remove %1 from your devices? This computer forgets its pairing, and you need to pair "
                          "again to control it.")
        .arg(QString::fromStdString(name));
}

bool askToRemove(const QString& question, QWidget* parent)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Remove"), question,
        QMessageBox::Cancel | QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("Remove"));
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok;
}

} // namespace kovra::ui::home
