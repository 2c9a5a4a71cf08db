// The host panel's private tunnel card ("Kovra Rozeruva"): whether the tunnel is up and at which
// address, its switch, the approval of its helper it waits for, its last error and the Screen Sharing button.
// It only observes the tunnel controller and calls it; shown once this computer has been on the
// tunnel (or always, for a still render).
#pragma once

#include "app/rail/rail_tunnel.h"

#include <QColor>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace kovra {

class ThemeStore;

/// What the card shows for the controller's published state.
struct RailCardLook {
    enum class Icon { ok, accent2 };
    Icon icon = Icon::accent2;
    QString subtitle;
    bool spinner = false;
    bool switchOn = false;
    bool appleEnabled = false;
    bool hint = false;
    bool backgroundApproval = false;
    std::optional<QString> error;
    bool screenSharing = false;
    bool operator==(const RailCardLook&) const = default;
};
RailCardLook railCardLook(const rail::RailPhase& phase, bool needsApproval,
    const std::optional<std::string>& lastError, bool onPrivateRail);

class RailCard : public QWidget {
    Q_OBJECT
public:
    /// `alwaysShown`: shown even before this computer was on the tunnel (still renders).
    RailCard(rail::RailTunnel& rail, ThemeStore& theme, QWidget* parent = nullptr, bool alwaysShown = false);

    /// While on screen the card calls rail.refresh() every 2 s.
    bool refreshing() const { return refresh_.isActive(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void follow();

    rail::RailTunnel& rail_;
    ThemeStore& theme_;
    bool alwaysShown_;
    QTimer refresh_;
    QWidget* icon_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* spinner_ = nullptr;
    QCheckBox* switch_ = nullptr;
    QWidget* backgroundApproval_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* apple_ = nullptr;
    QLabel* hint_ = nullptr;
};

} // namespace kovra
