// The host panel's connect card: the phone address and the pairing QR code, the browser link with
// the viewer page's PIN, copy buttons with a short check mark, and "Reset pairing".
#pragma once

#include "app/host/host_controller.h"

#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace kovra {
namespace ui::home {
class ElidedLabel;
}

class ThemeStore;

/// Main thread only.
class ConnectCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kQrSide = 132;
    /// How long a copy shows its check mark (ms).
    static constexpr int kCopiedMs = 1200;

    /// `lanSecret` gives the per-install LAN secret (read when the pairing changes, never per
    /// paint); `fixedQrText` replaces the pairing link in the QR code (still renders).
    ConnectCard(HostController& host, ThemeStore& theme, std::function<std::string()> lanSecret,
        QWidget* parent = nullptr, std::optional<QString> fixedQrText = std::nullopt);

    /// The link the QR code holds now.
    const QString& pairingLink() const { return link_; }
    bool copied() const { return copied_; }

private:
    void rebuild();
    void showPinPause();
    void copy(const QString& text);
    void showCopied();

    HostController& host_;
    ThemeStore& theme_;
    std::function<std::string()> lanSecret_;
    std::optional<QString> fixedQrText_;
    QUuid shownPairing_;
    QString link_;
    bool copied_ = false;
    ui::home::ElidedLabel* phone_ = nullptr;
    QLabel* qr_ = nullptr;
    QLabel* phoneUnreachable_ = nullptr; ///< shown in place of the phone's address and code on loopback

    QWidget* browser_ = nullptr;
    ui::home::ElidedLabel* browserLink_ = nullptr;
    QPushButton* copyPhone_ = nullptr;
    QPushButton* copyBrowser_ = nullptr;
    QWidget* addressRow_ = nullptr; ///< the same page by the LAN address
    ui::home::ElidedLabel* browserAddressLink_ = nullptr;
    QPushButton* copyAddress_ = nullptr;
    QLabel* pinPause_ = nullptr;
    QPushButton* newPin_ = nullptr;
    QTimer* pauseTick_ = nullptr;
};

} // namespace kovra
