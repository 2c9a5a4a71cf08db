// The card at the top of a native session's picture that says the viewed Mac is ignoring this
// viewer's input, names who has control, and offers Keep Watching and Take Control.
#pragma once

#include "app/viewer/input/tap/input_ignored_verdict.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

class InputIgnoredCard : public QWidget {
public:
    InputIgnoredCard(ThemeStore& liveTheme, QString mac, viewer::InputIgnoredVerdict::Card card,
        std::function<void()> onTake, std::function<void()> onWatch, QWidget* parent = nullptr);
    void setCard(const viewer::InputIgnoredVerdict::Card& card);

    static QString title(const QString& mac);
    static QString subtitle(const QString& mac, const viewer::InputIgnoredVerdict::Card& card);
    static QString takeButtonText(const viewer::InputIgnoredVerdict::Card& card);

    QPushButton* takeButton() const { return take_; }
    QPushButton* watchButton() const { return watch_; }
    const QLabel* subtitleLabel() const { return subtitle_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void restyle();
    ThemeStore& theme_;
    QString mac_;
    viewer::InputIgnoredVerdict::Card card_;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QWidget* dot_ = nullptr;
    QPushButton* watch_ = nullptr;
    QPushButton* take_ = nullptr;
};

} // namespace kovra::ui
