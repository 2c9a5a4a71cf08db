// The card a session shows while it connects and while it waits for a host that does not answer,
// in one of three looks (bleed, rail, ring), with Retry when the caller offers one.
#pragma once

#include "app/viewer/dashboard/connect_words.h"

#include <QEvent>
#include <QPainterPath>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QPushButton;
class QVariantAnimation;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

/// The desk-monitor glyph, scaled to `rect`'s width (48 units).
QPainterPath kovraDeskGlyph(const QRectF& rect);

class ConnectCard : public QWidget {
    Q_OBJECT
public:
    ConnectCard(ThemeStore& theme, std::string name, int stage, std::optional<HostWait> wait,
        std::function<void()> onRetry, ConnectCardStyle style, QWidget* parent = nullptr);

    /// The clamped stage (1…4) and whether the host counts as absent.
    int step() const;
    bool absent() const;
    /// Moves the card on to `stage` as its connect goes on (a lower stage leaves it where it is).
    void advanceTo(int stage);
    QString label() const;
    QString hint() const;
    /// Whether motion is reduced (no breathing, no ring animation).
    static bool reduceMotion();
    /// The Retry button, when the absent look offers one.
    QPushButton* retryButton() const { return retry_; }
    QSize sizeHint() const override { return { 540, 240 }; }
    /// Where its glyph and words were last painted, in its own coordinates (empty before then):
    /// what a notice over the card keeps clear of.
    QRect paintedContent() const { return content_; }
    /// The event a card sends up its ancestors, nearest first, each time its words are painted
    /// somewhere else (a new card, a new size, a label that wraps): the first ancestor that
    /// accepts it places what keeps clear of them again.
    static QEvent::Type contentMovedEvent();

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void paintBleed(QPainter& p);
    void paintRail(QPainter& p);
    void paintRing(QPainter& p);
    /// Draws the tail under the label from `top`; returns the bottom.
    double paintTail(QPainter& p, double top, bool compact);
    void paintGlyphAt(QPainter& p, const QRectF& box, const QColor& colour, double opacity);
    double pulseOpacity(double dim) const;
    void placeRetry(double top);
    void noteContent(double top, double bottom);
    QString spokenName() const;

    ThemeStore& theme_;
    std::string name_;
    int stage_;
    std::optional<HostWait> wait_;
    std::function<void()> onRetry_;
    ConnectCardStyle style_;
    QPushButton* retry_ = nullptr;
    QVariantAnimation* pulse_ = nullptr;
    double pulseValue_ = 0; // 0: dimmed, 1: full
    double retryTop_ = -1;
    QRect content_;
};

} // namespace kovra::ui
