// The window picker of one native session: the host's windows, searchable, with the hidden
// (placeholder and helper) ones in a group of their own; a row opens as a torn-off window, and a
// launcher can be made for it. The lists are derived from the session's roster on every refresh.
#pragma once

#include "app/viewer/teleport/tarn_records.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTimer;

namespace kovra::viewer {
class NativeSession;
}

namespace kovra::viewer::teleport {

/// Names to ask the host icons for, in batches the host answers whole (none already asked).
std::vector<std::vector<std::string>> iconBatches(
    const std::vector<TarnWindow>& windows, std::set<std::string>& asked);
/// The app's icon: the host's, else the desktop's icon theme, else a tile with the first letter.
QIcon appIcon(const std::string& appName, const std::string& bundleID);

class TarnwellPicker : public QWidget {
    Q_OBJECT
public:
    TarnwellPicker(std::weak_ptr<NativeSession> session, std::string sessionKey,
        std::optional<std::string> deviceId, QWidget* parent = nullptr);
    /// Shows this session's picker, or hides it when shown (the ribbon's button).
    static void toggle(const std::shared_ptr<NativeSession>& session, const std::string& sessionKey,
        const std::optional<std::string>& deviceId);
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void askList();
    void openRow(QListWidgetItem* item);
    void makeLauncher();
    std::optional<TarnWindow> windowOf(QListWidgetItem* item) const;

    std::weak_ptr<NativeSession> session_;
    std::string sessionKey_;
    std::optional<std::string> deviceId_;
    QLineEdit* search_ = nullptr;
    QListWidget* offered_ = nullptr;
    QPushButton* hiddenToggle_ = nullptr;
    QListWidget* hidden_ = nullptr;
    QLabel* note_ = nullptr;
    QTimer* poll_ = nullptr;
    std::set<std::string> iconsAsked_;
    std::size_t lastCount_ = static_cast<std::size_t>(-1);
    std::vector<TarnWindow> roster_;
};

} // namespace kovra::viewer::teleport
