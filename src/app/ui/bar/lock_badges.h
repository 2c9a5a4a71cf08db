// The session bar's two capsule badges for what the driven host reports about its keyboard:
// "Kovra Lock on" while its lock is up, "Password prompt" while a secure field there holds the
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

/// The look both badges share: a capsule with the icon, and the title unless compact.
class LockStatusBadge : public QWidget {
    Q_OBJECT
public:
    enum class Kind { kovraLock, secureInput };
    void setCompact(bool compact);
    bool compact() const { return compact_; }
    Kind kind() const { return kind_; }
    /// "Kovra Lock on" / "Password prompt".
    QString title() const;
    QSize sizeHint() const override;

protected:
    LockStatusBadge(Kind kind, bool compact, QWidget* parent);
    void paintEvent(QPaintEvent* event) override;

private:
    Kind kind_;
    bool compact_;
};

/// "Kovra Lock on": shown while the driven host reports its lock engaged.
class KovraLockBadge : public LockStatusBadge {
    Q_OBJECT
public:
    explicit KovraLockBadge(bool compact, QWidget* parent = nullptr);
};

/// "Password prompt": shown while a secure field at the driven host holds its keyboard.
class SecureInputBadge : public LockStatusBadge {
    Q_OBJECT
public:
    explicit SecureInputBadge(bool compact, QWidget* parent = nullptr);
};

} // namespace kovra::ui
