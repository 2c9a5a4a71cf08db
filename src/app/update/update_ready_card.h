// The update-ready card: a small window of the app's own ("kovra-update-ready") that names the build
// that is ready and asks whether it installs now ("Install Now", "Later"). Its "Later" is the
// person's word against a relaunch: it holds the relaunch countdown off for that build as the
// relaunch card's snooze does; when the countdown can no longer wait, the card says so and offers
// "Close" instead. A card closed without a press (the app's quit, the window manager) holds nothing
// off. A version only announced (not yet downloaded) offers "Check for Updates" instead of the
// install. One card at a time: a second question for the same build joins the open card, another
// replaces it, and while the relaunch card shows in the session windows no update-ready card
// opens (and an open one goes). Its size comes from its text. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace kovra {

class ThemeStore;
class UpdateRelaunch;

/// What the card asks about.
struct UpdateQuestion {
    std::string version;
    std::optional<std::int64_t> build;
    /// A held build asks to install; a version only announced asks to check (download) first.
    bool staged = true;

    bool operator==(const UpdateQuestion&) const = default;

    /// "Kovra <version> is ready" (staged) or "Kovra <version> is available".
    std::string title() const;
    /// The card's text: what pressing the first button does, and, when the relaunch cannot wait,
    /// that it cannot be put off again.
    std::string text(bool canWait) const;
    /// "Install Now" or "Check for Updates".
    std::string yesWord() const;
};

class UpdateReadyCard : public QWidget {
    Q_OBJECT
public:
    /// `answered` gets true for the first button and false for any other ending, after a "Later"
    /// has held `countdown`. Not yet shown; deleted on close.
    UpdateReadyCard(UpdateQuestion question, UpdateRelaunch& countdown, ThemeStore& theme,
        std::function<void(bool yes)> answered, QWidget* parent = nullptr);
    ~UpdateReadyCard() override;

    /// Shows the app's one card for `question` and raises it (the open one when it asks the same,
    /// a new one otherwise, the old one then closing unanswered). None, and `answered(false)` at
    /// once, while the countdown's relaunch card shows.
    static UpdateReadyCard* ask(UpdateQuestion question, UpdateRelaunch& countdown, ThemeStore& theme,
        std::function<void(bool yes)> answered);
    /// The open card, if any.
    static UpdateReadyCard* current();

    const UpdateQuestion& question() const { return question_; }
    QString title() const;
    QString text() const;
    QPushButton* yesButton() const { return yes_; }
    /// "Later", or "Close" when the relaunch cannot wait.
    QPushButton* laterButton() const { return later_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void finish(bool yes, bool pressedLater);
    void join(std::function<void(bool yes)> answered);

    UpdateQuestion question_;
    QPointer<UpdateRelaunch> countdown_;
    bool canWait_;
    bool answered_ = false;
    std::vector<std::function<void(bool yes)>> listeners_;
    QLabel* title_ = nullptr;
    QLabel* text_ = nullptr;
    QPushButton* yes_ = nullptr;
    QPushButton* later_ = nullptr;
};

} // namespace kovra
