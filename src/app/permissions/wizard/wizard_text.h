// Wrapped text as the wizard's pages draw it (measured and painted with one text layout of the
// page's font, so a width asked for is the width drawn), and the balanced wrap: a one-text layout
// that gives its text the narrowest width at which it needs no more lines, so lines come out even.
#pragma once

#include <QLayout>
#include <QWidget>

#include <functional>
#include <optional>

namespace kovra {

/// A text that wraps at word boundaries (anywhere inside a word longer than the line).
class WizardText : public QWidget {
    Q_OBJECT
public:
    WizardText(const QString& text, const QFont& font, const QColor& colour,
        Qt::Alignment alignment = Qt::AlignLeft, QWidget* parent = nullptr);

    QString text() const { return text_; }
    /// One part of the text drawn as a link (its own font and colour); `activated` runs on a click.
    void setLink(
        int start, int length, const QFont& font, const QColor& colour, std::function<void()> activated);
    /// Single line: never wraps (its width is the text's).
    void setSingleLine(bool single);

    /// The widest line and the height when wrapped at `width` (none or ≤ 0: one line per paragraph).
    QSizeF measure(std::optional<double> width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    int linkAt(const QPointF& point) const;

    QString text_;
    QFont font_;
    QColor colour_;
    Qt::Alignment alignment_;
    bool single_ = false;
    struct Link {
        int start = 0, length = 0;
        QFont font;
        QColor colour;
        std::function<void()> activated;
    };
    std::optional<Link> link_;
};

/// The balanced width for a proposed width `proposed`, given how the child measures at a width
/// (none: unconstrained): the size the layout takes. Measures the child at most 16 times.
QSizeF balancedSize(
    std::optional<double> proposed, const std::function<QSizeF(std::optional<double>)>& measure);

/// A layout over its first item only (a wrapped text); the item is placed at the balanced width,
/// aligned in the space given by the layout's alignment (centred across by default).
class VQBalancedWrap : public QLayout {
public:
    explicit VQBalancedWrap(QWidget* parent = nullptr);
    ~VQBalancedWrap() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    Qt::Orientations expandingDirections() const override { return {}; }

    /// The size the layout takes for a proposed width (none: unconstrained).
    QSizeF sizeFor(std::optional<double> width) const;

private:
    QSizeF measureChild(std::optional<double> width) const;
    QList<QLayoutItem*> items_;
};

} // namespace kovra
