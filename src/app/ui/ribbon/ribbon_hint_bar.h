// The small bar near the bottom of a session window that offers, once per host, to send hotkeys
// and trackpad gestures to the viewed Mac when they are staying on this one.
#pragma once

#include "app/viewer/ribbon/ribbon_stores.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

class RibbonHintBar : public QWidget {
    Q_OBJECT
public:
    RibbonHintBar(ThemeStore& theme, viewer::RibbonReco::Hint hint, std::function<void()> onAction,
        std::function<void()> onDismiss, QWidget* parent = nullptr);
    QString text() const;
    /// Its size in `room` (the width it may take): as wide as its words want, up to 640, and as
    /// tall as its wrapped words then need.
    QSize sizeFor(int room) const;
    QPushButton* actionButton() const { return action_; }
    QPushButton* dismissButton() const { return dismiss_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ThemeStore& theme_;
    QPushButton* action_ = nullptr;
    QPushButton* dismiss_ = nullptr;
    QLabel* label_ = nullptr;
};

} // namespace kovra::ui
