// The small card where the person pastes a pair link or types a pairing code or a room name; it
// says live what it recognises, and Connect opens the link or room, or asks for pairing by code.
#pragma once

#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/dashboard/connect_words.h"
#include "app/viewer/dashboard/dashboard_model.h"

#include <QWidget>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

/// This computer's own pairing code ("KVE-6MS").
std::string ownPairingCode();

/// The pairing service's calls and the wait between polls; tests replace them.
struct EntryCardPairing {
    /// This computer's own code: typed here, it is refused before the service is asked.
    std::function<std::string()> ownCode = ownPairingCode;
    std::function<QCoro::Task<std::optional<ViewerAPI::PairRequest>>(std::string code)> request
        = ViewerAPI::requestPair;
    std::function<QCoro::Task<ViewerAPI::PollResult>(ViewerAPI::PairRequest)> poll = ViewerAPI::pollPair;
    std::chrono::milliseconds pollEvery { 3000 };
    int maxPolls = 40;
};

class ConnectEntryCard : public QWidget {
    Q_OBJECT
public:
    using Pairing = EntryCardPairing;

    ConnectEntryCard(
        ThemeStore& theme, DashboardModel& model, Pairing pairing = {}, QWidget* parent = nullptr);
    ~ConnectEntryCard() override;

    QLineEdit* field() const { return field_; }
    QPushButton* connectButton() const { return button_; }
    QLabel* hintLine() const { return hint_; }
    const std::optional<std::string>& pairStatus() const { return pairStatus_; }
    bool pairing() const { return pairing_; }
    const std::string& codeText() const { return codeText_; }

    /// Return in the field and the Connect button.
    void submitEntry();

private:
    void connectLink();
    QCoro::Task<void> pairByCode();
    void refresh();

    ThemeStore& theme_;
    DashboardModel& model_;
    Pairing calls_;
    QLineEdit* field_ = nullptr;
    QPushButton* button_ = nullptr;
    QLabel* hint_ = nullptr;
    std::string codeText_;
    std::string linkText_;
    std::optional<std::string> pairStatus_;
    bool pairing_ = false;
    viewer::Published<std::optional<std::string>>::Subscription connectingWatch_;
    /// Shared with running pairing tasks, which may outlive the card.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kovra::ui
