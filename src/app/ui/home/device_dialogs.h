// The home window's device dialogs: "Rename device" (a name for the whole account, kept on this
// computer only when the account refuses it) and the question asked before a device is removed.
// Main thread.
#pragma once

#include "app/viewer/connect/viewer_device.h"

#include <QDialog>

#include <functional>

class QLineEdit;
class QPushButton;

namespace kovra::ui::home {

/// The rename alert: "Device name" field, "Save" and "Cancel". It deletes itself when closed.
class RenameDialog : public QDialog {
    Q_OBJECT
public:
    using Save = std::function<void(const std::string& text, const ViewerDevice& device)>;
    RenameDialog(ViewerDevice device, const std::string& text, Save save, QWidget* parent);

    const ViewerDevice& device() const { return device_; }
    QLineEdit* field() const { return field_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    ViewerDevice device_;
    QLineEdit* field_;
    QPushButton* save_;
    QPushButton* cancel_;
};

/// The text a rename starts from: the local nickname, else the shown name.
std::string renameStartText(const ViewerDevice& device, const DeviceAliases& aliases);

/// The removal question for a device shown as `name`.
QString removeQuestion(const std::string& name);
/// Asks `question` with "Remove" and "Cancel" (Cancel the default); true for "Remove".
bool askToRemove(const QString& question, QWidget* parent);

} // namespace kovra::ui::home
