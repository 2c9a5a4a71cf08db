// The host panel the tray icon opens: header with the live pill, the Start/Stop control, the
// command and pointer-pause bands, the "Control another device" row, the devices viewing this
// computer, the permissions, connect and startup cards and the command strip at its foot, over the
// host controller.
#pragma once

#include "app/host/host_controller.h"

#include <QColor>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QGridLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kovra {

class DivezoZedMark;
class LaunchAtLogin;
class ThemeStore;
class ViewingDevices;
namespace rail {
class RailTunnel;
}

/// The header's line under the title. `headline` is the viewing list's one-line summary;
/// `offReason` why the last start left the host with no leg and `missing` a part of the install
/// that keeps it from sharing (shown while off, the missing part first). `loopbackOnly`: the host
/// listens on 127.0.0.1 alone, so a ready host is reachable from this computer only
/// (a source text: shown in this platform's words).
QString hostPanelSubtitle(HostController::Phase phase, int viewers, const std::string& headline,
    const std::string& offReason = {}, const std::string& missing = {}, bool loopbackOnly = false);

/// The live pill's label, colour and whether its dot is filled.
struct LivePill {
    QString label;
    QColor colour;
    bool filled = false;
    bool operator==(const LivePill&) const = default;
};
LivePill livePill(HostController::Phase phase, int viewers, const QColor& accent);

/// "kovradesktop://focus?host=<id>", the id percent-encoded as a query value (ordinary ids stay).
QUrl backboneFocusLink(const std::string& id);

/// What the panel needs besides the host controller. Main thread only.
struct HostPanelParts {
    /// Brings the app forward and opens its main window ("Control another device").
    std::function<void()> openMainWindow;
    /// The devices viewing this computer: their card below the shortcut rows and the header's
    /// headline while viewed (none: neither).
    ViewingDevices* viewing = nullptr;
    /// Where "autostart2" is kept (the startup card's switch); none: the card has no switch.
    std::optional<platform::Defaults> settings;
    /// The per-install LAN secret for the pairing link (none: the connect card is left out).
    std::function<std::string()> lanSecret;
    /// Brings the session of the multi-device lease's backbone here (its focus link); unset: no
    /// bring-back row.
    std::function<void(const QUrl& focusLink)> bringBack;
    /// Opening at login (the startup card's first switch and its note); none: no switch.
    LaunchAtLogin* launch = nullptr;
    /// Quits the app from the command strip (unset: the application quits).
    std::function<void()> quit;
    /// A still render's QR text in place of the pairing link (which is then never built).
    std::optional<QString> fixedQrText;
    /// The private tunnel for its card (none: no card); a still render may always show it.
    rail::RailTunnel* rail = nullptr;
    bool alwaysShowRailCard = false;
};

/// 320 points wide on the brand's background; sections follow the controller's published state.
class HostPanel : public QWidget {
    Q_OBJECT
public:
    HostPanel(HostController& host, ThemeStore& theme, HostPanelParts parts, QWidget* parent = nullptr);

    /// Rereads the grants and addresses (each time the panel opens).
    void refreshOnShow();

    /// The panel's full height at its width (wrapped texts included). Given less, its sections
    /// scroll and the command strip (lock, settings, Quit) stays at the foot.
    QSize sizeHint() const override;
    /// The strip and a few rows of the sections above it.
    QSize minimumSizeHint() const override;
    static constexpr int kLeastSectionsHeight = 160;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void rebuild();
    /// Puts the pill beside the title when the row holds both, else under the titles, and sets
    /// the subtitle with its words fitted to their room.
    void layOutHeader(const QString& subtitle);

    static constexpr int kSectionsPadding = 16;
    static constexpr int kScrollBarWidth = 8; // within the sections' right padding
    static constexpr int kMarkSize = 30;
    static constexpr int kHeaderSpacing = 12;

    HostController& host_;
    ThemeStore& theme_;
    HostPanelParts parts_;
    QGridLayout* header_ = nullptr;
    DivezoZedMark* mark_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QWidget* pill_ = nullptr;
    QPushButton* startStop_ = nullptr;
    QWidget* execBand_ = nullptr;
    QWidget* glideBand_ = nullptr;
    QLabel* glideText_ = nullptr;
    QWidget* startupCard_ = nullptr;
    QWidget* sections_ = nullptr;
    QWidget* strip_ = nullptr;
    QWidget* permissions_ = nullptr;
    QPushButton* bringBack_ = nullptr;
    std::string backboneId_;
};

} // namespace kovra
