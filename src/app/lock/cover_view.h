// What one screen shows while the host lock is on: the screen's darkened wallpaper (or a plain
// dark ground), date and clock, the account's photo and name, the password field with one dot
// per typed character, a hint line and the movable "Kovra Lock" label with its drop zones. The
// view only shows what it is given; it takes no input itself (the lock holds all local input
// and hands presses to the cover). Geometry is in points with the origin at the bottom left.
// Main thread.
#pragma once

#include "app/lock/cover_look.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct PaintedText;

/// What every cover shows of the password field; composed by the lock controller.
struct KovraLockCoverState {
    int dots = 0;
    std::string message; ///< the line under the field; empty for none
    bool messageIsWarning = false; ///< semibold; turning true shakes the field
    bool touchID = false; ///< fprintd reads a finger: the hint names the fingerprint reader
    bool fieldAwake = false;
    bool caretOn = false;
    bool capsLock = false;
    bool operator==(const KovraLockCoverState&) const = default;
};

/// The account's full name and picture.
struct KovraLockIdentity {
    std::string name;
    QImage photo;
    /// The logged-in user's: the full name of the account record, the face picture.
    static KovraLockIdentity current();
};

/// Where the cover's own pieces sit on a cover of `size`, in bottom-left points: the account's
/// photo, and the date and hint lines as the boxes their text takes.
namespace KovraLockCoverLayout {
QRectF photo(QSizeF size);
QRectF date(QSizeF size, const QString& text);
QRectF hint(QSizeF size, const QString& text, bool warning);
} // namespace KovraLockCoverLayout

enum class KovraLockHit { label, submit, field, elsewhere };

class KovraLockCoverView : public QWidget {
    Q_OBJECT
public:
    /// The label's size: the glyph, 39 points of margins and the text; 32 high.
    static QSizeF badgeSize();

    explicit KovraLockCoverView(QWidget* parent = nullptr);

    void setState(const KovraLockCoverState& state);
    const KovraLockCoverState& state() const { return state_; }
    void setIdentity(KovraLockIdentity identity) { identity_ = std::move(identity); }
    void setWallpaper(QImage wallpaper) { wallpaper_ = std::move(wallpaper); }
    const QImage& wallpaper() const { return wallpaper_; }
    void setTopInset(double inset);
    /// Moves the clock; the view redraws when the minute text changes.
    void setNow(const QDateTime& now);

    /// What a press at `point` lands on.
    KovraLockHit hit(QPointF point) const;
    /// Moves the label's centre there (kept inside), shows the zones; the nearest spot.
    KovraLockBadgeSpot drag(QPointF center);
    /// Rests the label on `spot` and hides the zones.
    void land(KovraLockBadgeSpot spot, bool animated);

    KovraLockBadgeSpot spot() const { return spot_; }
    bool dragging() const { return dragging_; }
    QRectF badgeFrame() const; ///< bottom-left coordinates
    QRectF fieldRect() const; ///< bottom-left coordinates, shake included
    double shakeOffset() const { return shakeOffset_; }
    bool shaking() const { return shakeTimer_.isActive(); }
    std::optional<KovraLockBadgeSpot> litZone() const { return lit_; }
    bool zonesShown() const { return zonesShown_; }
    /// The clock in the locale's short time form (24-hour "00:49", or "12:49 AM" where the locale
    /// writes am/pm), and the date ("EEE MMM d").
    static QString clockText(const QDateTime& now, const QLocale& locale = QLocale());
    static QString dayText(const QDateTime& now);

    /// Draws the whole cover into `painter` (the view's size, top-left device coordinates); each
    /// text it draws, with its box and pen, goes into `noted` when given.
    void paintCover(QPainter& painter, std::vector<PaintedText>* noted = nullptr) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    /// The line under the field: the state's message, else Caps Lock, else the fingerprint ask.
    QString hintText() const;
    QSizeF sizeF() const { return QSizeF(width(), height()); }
    void placeBadge();
    void updateStrip();
    void shakeStep();
    QRect toWidget(const QRectF& bottomLeft) const;

    KovraLockCoverState state_;
    QImage wallpaper_;
    KovraLockIdentity identity_;
    KovraLockBadgeSpot spot_;
    double topInset_ = 0;
    bool dragging_ = false;
    QDateTime now_;
    QString shownMinute_;
    double shakeOffset_ = 0;
    QTimer shakeTimer_;
    QElapsedTimer shakeClock_;
    QPointF badgeCenter_;
    bool zonesShown_ = false;
    std::optional<KovraLockBadgeSpot> lit_;
    QTimer landing_;
    QPointF landFrom_, landTo_;
    QElapsedTimer landClock_;
};

} // namespace kovra
