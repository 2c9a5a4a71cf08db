// The This Mac pane's cards that act on their own: the pairing card (QR code, code and address,
// copy buttons, network mode, "Reset pairing"), the identity and direct-connect card (room,
// address, LAN, a typed room, pair link or code opened through the viewer model) and the
// pair-approval banner (waiting pair requests every 3 s, "Allow" and "Decline"). Main thread.
#pragma once

#include "app/viewer/connect/pair_requests_poll.h"
#include "app/viewer/model/viewer_model.h"

#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kovra {
class HostController;
class RecentSessions;
class ThemeStore;
} // namespace kovra

namespace kovra::ui {
class ConnectRetryButton;
}

namespace kovra::ui::home {

/// How long a copy shows "Copied" (ms).
inline constexpr int kCopiedMs = 1500;

class RuvozozudPairingHero : public QWidget {
    Q_OBJECT
public:
    struct Parts {
        std::string deviceId {}; ///< the code and address derive from it
        std::function<std::string()> lanSecret {};
        /// Puts text on the clipboard (default: the system pasteboard).
        std::function<void(const std::string&)> copy {};
        bool stillRender = false;
    };
    RuvozozudPairingHero(HostController& host, ThemeStore& theme, Parts parts, QWidget* parent = nullptr);

    /// The pairing link as the QR code and "Copy pair link" carry it now.
    QString pairingLink() const;
    const QString& qrText() const { return qrText_; }
    bool copiedLink() const { return copiedLink_; }
    bool copiedURL() const { return copiedURL_; }
    QPushButton* copyLinkButton() const { return copyLink_; }
    QPushButton* copyURLButton() const { return copyURL_; }
    QPushButton* resetButton() const { return reset_; }
    QPushButton* modeButton(int index) const { return index == 0 ? home_ : rozeruva_; }
    QLabel* codeLabel() const { return code_; }
    QLabel* addressLabel() const { return address_; }

private:
    void refresh();
    void copy(const QString& text, bool link);

    HostController& host_;
    ThemeStore& theme_;
    Parts parts_;
    QUuid shownPairing_;
    QString qrText_ {};
    bool copiedLink_ = false;
    bool copiedURL_ = false;
    QLabel* qr_;
    QLabel* code_;
    QLabel* address_;
    QPushButton* home_;
    QPushButton* rozeruva_;
    QPushButton* copyLink_;
    QPushButton* copyURL_;
    QPushButton* reset_;
};

class RuvozozudIdentityCard : public QWidget {
    Q_OBJECT
public:
    RuvozozudIdentityCard(HostController& host, ThemeStore& theme, viewer::ViewerModel& model,
        RecentSessions& recents, std::string deviceId, QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }
    QPushButton* connectButton() const { return connect_; }
    QLabel* errorLine() const { return error_; }
    QLabel* lanLine() const { return lan_; }
    QLabel* roomLine() const { return room_; }
    /// Opens what the field holds (Return and "Connect").
    void go();

private:
    void refresh();

    HostController& host_;
    ThemeStore& theme_;
    viewer::ViewerModel& model_;
    RecentSessions& recents_;
    QLabel* room_;
    QLabel* lan_;
    QLineEdit* field_;
    QPushButton* connect_;
    QWidget* errorRow_;
    QLabel* error_;
    ConnectRetryButton* retry_;
    viewer::Published<std::optional<std::string>>::Subscription connectingWatch_, errorWatch_;
};

class PairApprovalBanner : public QWidget {
    Q_OBJECT
public:
    using Respond = std::function<QCoro::Task<bool>(std::string rid, bool approve)>;
    /// `fetch` and `respond` default to the pairing service's calls; `now` gives Unix seconds.
    PairApprovalBanner(ThemeStore& theme, PairRequestsPoll::Fetch fetch = {}, Respond respond = {},
        std::function<double()> now = {}, QWidget* parent = nullptr);
    ~PairApprovalBanner() override;

    const std::vector<ViewerAPI::IncomingPair>& requests() const { return requests_; }
    const std::optional<std::string>& busy() const { return busy_; }
    /// The 3 s poll; the pane runs it while it is on screen.
    PairRequestsPoll& poll() { return poll_; }
    /// The "Allow" and "Decline" of a shown row (none while it is busy or not shown).
    QPushButton* button(const std::string& rid, bool allow) const;
    /// The row's two lines, as shown.
    QStringList rowTexts(const std::string& rid) const;
    void respond(const ViewerAPI::IncomingPair& request, bool approve);
    /// Re-reads each shown row's age ("asked just now", "asked 1 min ago"); a timer does it every 15 s.
    void refreshAges();

signals:
    /// A request this banner had not shown before came in: the person should see it.
    void requestArrived();

private:
    void rebuild();

    ThemeStore& theme_;
    PairRequestsPoll poll_;
    Respond respond_;
    std::function<double()> now_ {};
    std::vector<ViewerAPI::IncomingPair> requests_;
    std::optional<std::string> busy_ {};
    std::set<std::string> seen_;
    QTimer ages_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QVBoxLayout* column_;
    std::vector<QPointer<QWidget>> rows_;
};

} // namespace kovra::ui::home
