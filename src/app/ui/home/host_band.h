// Above the devices grid: the band about this computer as a host (a card while devices view it,
// else one quiet line), and the install guide shown instead of the grid while the account has no
// devices: install Kovra on the other computer and sign in there, or scan this computer's pairing
// QR code. Main thread.
#pragma once

#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QPushButton;

namespace kovra {
class HostController;
class ThemeStore;
} // namespace kovra

namespace kovra::ui::home {

class ThisMacBand : public QWidget {
    Q_OBJECT
public:
    ThisMacBand(HostController& host, ThemeStore& theme, QString computerName, std::function<void()> onOpen,
        QWidget* parent = nullptr);

    bool fullCard() const { return fullCard_; }
    QLabel* textLine() const { return text_; }
    QPushButton* link() const { return link_; }
    /// The fade (0.18 s, ease in and out) of the band's opacity effect that brings in the other
    /// form when the viewed state changes; the effect is off while none runs.
    QPropertyAnimation* swap() const { return swap_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    HostController& host_;
    ThemeStore& theme_;
    bool fullCard_ = false;
    bool shaped_ = false; ///< a form has been shown: later swaps fade
    QGraphicsOpacityEffect* fade_;
    QPropertyAnimation* swap_;
    QLabel* symbol_;
    QLabel* name_;
    QLabel* badge_;
    QLabel* text_;
    QPushButton* link_;
};

/// The download page the guide's button opens.
QString installGuideDownloadPage();

class HostInstallGuide : public QWidget {
    Q_OBJECT
public:
    struct Parts {
        /// The signed-in address as the account session holds it (never a keychain read).
        std::function<std::optional<std::string>()> email {};
        std::function<std::string()> lanSecret {};
        /// Opens a web page in the person's browser.
        std::function<void(const QString& url)> openUrl {};
        /// A still render: the QR code shows the download page.
        bool stillRender = false;
    };
    HostInstallGuide(HostController& host, ThemeStore& theme, Parts parts, QWidget* parent = nullptr);

    /// What the QR code holds now.
    const QString& qrText() const { return qrText_; }
    QLabel* subtitle() const { return subtitle_; }
    QPushButton* downloadButton() const { return download_; }
    /// Rereads the account's address and, after a pairing change, makes the QR code again.
    void refresh();

private:
    HostController& host_;
    ThemeStore& theme_;
    Parts parts_;
    QUuid shownPairing_;
    QString qrText_ {};
    QLabel* subtitle_;
    QLabel* qr_;
    QPushButton* download_;
};

} // namespace kovra::ui::home
