// The update overlay at the top of a session picture: the relaunch card while this computer's own
// relaunch countdown runs ("Relaunch Now", "In 10 Minutes"), otherwise the host-updating card while
// the viewed computer announced that it relaunches to update. At most one card at a time; a card
// that appears slides in from the top edge.
#pragma once

#include "app/viewer/picture/relaunch_countdown.h"
#include "app/viewer/picture/surface_layers.h"

#include <QFont>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QBoxLayout;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QTimer;

namespace kovra {
class ThemeStore;
}

namespace kovra::viewer {

/// Which card the overlay shows now, and with what.
struct UpdateCardChoice {
    enum class Kind { none, relaunch, hostUpdating };
    Kind kind = Kind::none;
    bool urgent = false; ///< relaunch: this window's device is the one whose input went deaf
    int secondsLeft = 0; ///< host-updating: whole seconds, 0 when below 1
    bool operator==(const UpdateCardChoice&) const = default;

    /// The relaunch card wins; an announcement shows until 45 s past its moment.
    static UpdateCardChoice choose(const std::optional<UpdateRelaunchCardState>& relaunch,
        const std::optional<HostUpdateAnnouncement>& announced, const std::string& name, double wallNow);
    static std::string relaunchTitle(const UpdateRelaunchCardState& card);
    static std::string relaunchText(const UpdateRelaunchCardState& card, const std::string& mac, bool urgent);
    static std::string hostUpdatingTitle(const std::string& mac);
    static std::string hostUpdatingText(const std::string& version, int secondsLeft);
};

/// The parts every update card is made of, for other cards in the same look (the update-ready card).
namespace UpdateCardParts {
/// The 8-point dot in the scheme's accent, set beside a title's first line.
QWidget* dot(ThemeStore& theme, QWidget* parent);
/// A plain-text label in the cards' font and `colour`.
QLabel* label(double points, QFont::Weight weight, const QColor& colour, QWidget* parent);
/// A card button that is never compressed: outlined in the card's line, or (`accent`) filled with
/// the scheme's accent.
QPushButton* button(const QString& text, bool accent, ThemeStore& theme, QWidget* parent);
} // namespace UpdateCardParts

/// The card chrome both cards share: a rounded card with line and shadow, a dot, title and text.
class UpdateCardBase : public QWidget {
    Q_OBJECT
public:
    QLabel* title() const { return title_; }
    QLabel* text() const { return text_; }
    /// The card's full text (the label shows all of it).
    const QString& fullText() const { return fullText_; }
    /// Lays the card out `width` wide (at most its maximum), the text in as many lines as it
    /// needs, and takes the height that needs; returns that height.
    int fitTo(int width);

protected:
    UpdateCardBase(ThemeStore& theme, int maxWidth, QWidget* parent);
    void paintEvent(QPaintEvent* event) override;
    /// Arranges the card's parts for `width` before it is laid out (a card with buttons moves
    /// them below the text when one row cannot hold both).
    virtual void arrange(int width) { (void)width; }
    QWidget* textGroup() const { return group_; }

    ThemeStore& theme_;
    QWidget* group_;
    QLabel* title_;
    QLabel* text_;
    QString fullText_;
};

class UpdateRelaunchCard : public UpdateCardBase {
    Q_OBJECT
public:
    UpdateRelaunchCard(ThemeStore& theme, std::function<void()> onRelaunch, std::function<void()> onSnooze,
        QWidget* parent = nullptr);
    void present(const std::string& mac, const UpdateRelaunchCardState& card, bool urgent);
    QPushButton* snoozeButton() const { return snooze_; }
    QPushButton* relaunchButton() const { return relaunch_; }

protected:
    void arrange(int width) override;

private:
    QBoxLayout* row_;
    QPushButton* snooze_;
    QPushButton* relaunch_;
};

class HostUpdatingCard : public UpdateCardBase {
    Q_OBJECT
public:
    explicit HostUpdatingCard(ThemeStore& theme, QWidget* parent = nullptr);
    void present(const std::string& mac, const std::string& version, int secondsLeft);
};

class UpdateCardsOverlay : public QWidget {
    Q_OBJECT
public:
    using Announcement = std::function<std::optional<HostUpdateAnnouncement>()>;
    /// `relaunch` and `theme` must outlive the overlay; `wallNow` gives seconds since 1970.
    UpdateCardsOverlay(Announcement announced, RelaunchCountdown& relaunch, std::string name,
        ThemeStore& theme, std::function<double()> wallNow, QWidget* parent = nullptr);
    /// Chooses and fills the card (the overlay also does it every second and on a card change).
    void refresh();
    const UpdateCardChoice& choice() const { return choice_; }
    UpdateRelaunchCard* relaunchCard() const { return relaunchCard_; }
    HostUpdatingCard* hostUpdatingCard() const { return hostCard_; }
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();
    void slideIn(QWidget* card);

    Announcement announced_;
    RelaunchCountdown& relaunch_;
    std::string name_;
    std::function<double()> wallNow_;
    UpdateCardChoice choice_;
    UpdateRelaunchCard* relaunchCard_;
    HostUpdatingCard* hostCard_;
    QTimer* tick_;
    QPointer<QPropertyAnimation> sliding_;
};

} // namespace kovra::viewer
