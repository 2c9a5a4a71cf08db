// The session bar's two capsule badges for what the driven host reports about its keyboard:
// "Kovra Lock on" while its lock is up, "Secure Input on" while a secure field there holds the
// keyboard. Compact shows the icon alone; help text and accessible name stay either way.
#pragma once

#include <QWidget>

class QPainter;
class QRectF;
class QColor;

namespace kovra::ui {

/// A closed padlock drawn in `box` (no text font carries one): the badge's, the chip's and the
/// input panel's "Locked" glyph.
void drawLockGlyph(QPainter& p, const QRectF& box, const QColor& colour);

class LockStatusBadge : public QWidget {
    Q_OBJECT
public:
    enum class Kind { kovraLock, secureInput };
    LockStatusBadge(Kind kind, bool compact, QWidget* parent = nullptr);
    void setCompact(bool compact);
    bool compact() const { return compact_; }
    Kind kind() const { return kind_; }
    /// "Kovra Lock on" / "Secure Input on".
    QString title() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind kind_;
    bool compact_;
};

} // namespace kovra::ui
