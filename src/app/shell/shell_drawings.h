// Small drawings shared by the app's windows: section labels, the product mark and the
// platform tiles and marks of the device lists.
#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>

#include <optional>

namespace kovra {

class ThemeStore;

/// A section heading: the text upper-cased, 10.5 pt semibold, letter spacing 1.5, in the
/// current scheme's accent2.
class SectionLabel : public QLabel {
    Q_OBJECT
public:
    explicit SectionLabel(const QString& text, ThemeStore& theme, QWidget* parent = nullptr);
    explicit SectionLabel(const QString& text, QWidget* parent = nullptr);

private:
    void applyScheme();
    ThemeStore& theme_;
};

/// The product's mark: a computer silhouette with the zed across its screen; every part is
/// proportional to `size` (the mark's width and height).
class DivezoZedMark : public QWidget {
    Q_OBJECT
public:
    DivezoZedMark(qreal size, QColor tint, QWidget* parent = nullptr);
    /// Draws the mark in `tint` from now on (a new colour scheme).
    void setTint(const QColor& tint);
    QSize sizeHint() const override;
    static void paint(QPainter& painter, const QRectF& box, const QColor& tint);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal size_;
    QColor tint_;
};

/// A device's platform glyph in a frame 1.3 × size wide and 1.04 × size tall, stroked in the
/// tint, else the PC colour (PC) or the scheme's accent2 (Mac).
class PlatformMark : public QWidget {
    Q_OBJECT
public:
    PlatformMark(
        bool isPC, qreal size, std::optional<QColor> tint, ThemeStore& theme, QWidget* parent = nullptr);
    PlatformMark(bool isPC, qreal size, std::optional<QColor> tint = std::nullopt, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    /// Draws the glyph centred in `box` (its own 1.3 : 1.04 frame fitted inside).
    static void paint(QPainter& painter, const QRectF& box, bool isPC, const QColor& colour);
    QColor colour() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool isPC_;
    qreal size_;
    std::optional<QColor> tint_;
    ThemeStore& theme_;
};

/// A square tile of `side` with continuous corners of 0.265 × side, filled with the PC colour
/// (PC) or the scheme's accent (Mac) at 16 %, the platform glyph at 0.53 × side.
class PlatformTile : public QWidget {
    Q_OBJECT
public:
    PlatformTile(bool isPC, qreal side, ThemeStore& theme, QWidget* parent = nullptr);
    PlatformTile(bool isPC, qreal side, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    /// The glyph colour at full strength.
    QColor colour() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool isPC_;
    qreal side_;
    ThemeStore& theme_;
};

} // namespace kovra
