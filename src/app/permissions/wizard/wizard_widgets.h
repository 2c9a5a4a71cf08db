// The painted pieces the wizard's pages are made of: small symbols, the filled button, the
// underlined text link, the capsule badge, and the rounded panel that frames callouts and rows.
#pragma once

#include <QAbstractButton>
#include <QFrame>

#include <optional>

namespace kovra {

/// The few symbols the pages show, drawn as paths in one colour.
enum class WizardSymbol {
    checkCircleFill,
    circle,
    handRaisedFill,
    arrowCirclePath,
    warningTriangleFill,
    gearArrows,
    downloadOnSquare,
};

class SymbolGlyph : public QWidget {
    Q_OBJECT
public:
    /// `points`: the symbol's size (the glyph box is that square).
    SymbolGlyph(WizardSymbol symbol, double points, const QColor& colour, QWidget* parent = nullptr);
    WizardSymbol symbol() const { return symbol_; }
    QColor colour() const { return colour_; }
    /// Paints `symbol` into `box`.
    static void paint(QPainter& painter, WizardSymbol symbol, const QRectF& box, const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    WizardSymbol symbol_;
    QColor colour_;
};

/// A plain filled button: its label (and an optional leading widget) on a rounded fill; the
/// whole rounded rectangle takes the click.
class WizardButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        QFont font;
        QColor ink, fill;
        int padX = 22, padY = 9;
        double radius = 8;
        int minContentWidth = 0; ///< the label row's least width (centred in it)
        QSize minimum; ///< least outer size
    };
    WizardButton(const QString& text, Look look, QWidget* parent = nullptr);
    /// A widget shown 8 pt before the label (the waiting arc); owned by the button. None removes it.
    void setLeading(QWidget* leading);
    QWidget* leading() const { return leading_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void focusInEvent(QFocusEvent* event) override;

private:
    QSize contentSize() const;
    void placeLeading();
    Look look_;
    QWidget* leading_ = nullptr;
    bool keyboardFocus_ = false; ///< the ring shows only for focus reached with the keyboard
};

/// A plain button drawn as underlined text.
class WizardLink : public QAbstractButton {
    Q_OBJECT
public:
    WizardLink(const QString& text, const QFont& font, const QColor& colour, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont font_;
    QColor colour_;
};

/// A text (with an optional leading symbol, 5 pt apart) on a capsule.
class WizardCapsule : public QWidget {
    Q_OBJECT
public:
    WizardCapsule(const QString& text, const QFont& font, const QColor& ink, const QColor& fill, double padX,
        double padY, std::optional<WizardSymbol> symbol = std::nullopt, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    QColor ink_, fill_;
    double padX_, padY_;
    std::optional<WizardSymbol> symbol_;
};

/// A container drawn as a rounded rectangle with an optional fill and an optional 1 pt border
/// inside it; its children go in its layout.
class WizardPanel : public QWidget {
    Q_OBJECT
public:
    WizardPanel(
        double radius, std::optional<QColor> fill, std::optional<QColor> border, QWidget* parent = nullptr);
    std::optional<QColor> fill() const { return fill_; }
    std::optional<QColor> border() const { return border_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    std::optional<QColor> fill_, border_;
};

/// Gives a brand mark (any view) a fixed height, keeping its width to height ratio.
void placeMark(QWidget* mark, int height);

/// The pages' font: the system font at `points` logical pixels.
QFont wizardFont(double points, QFont::Weight weight = QFont::Normal);

} // namespace kovra
