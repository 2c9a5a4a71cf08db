// The home window's shared looks: colours as style-sheet text, the card surface, labels that show
// data as plain text, capsule badges and the plain and filled buttons of its panes. Main thread.
#pragma once

#include "app/shell/elided_label.h"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>

class QVBoxLayout;

namespace kovra::ui::home {

QColor withAlpha(QColor colour, double alpha);

/// A plain-text label (`px` logical pixels, weight, colour); names from devices and people stay text.
QLabel* textLabel(const QString& text, double px, int weight, const QColor& colour, QWidget* parent);
/// The serif title of a pane (26 px medium).
QLabel* paneTitle(const QString& text, QWidget* parent);

/// The scrolling body a pane's content sits in, on the window's ground colour.
QWidget* scrollingPaneBody(QWidget* pane);
/// A pane's column on `body` (24 px margins, 16 px between rows); with `maxWidth` it sits at the
/// left at most that wide, on the widget `columnHost` receives.
QVBoxLayout* paneColumn(QWidget* body, int maxWidth = 0, QWidget** columnHost = nullptr);

/// The card surface: `Brand.card` with a 1 px `Brand.line` outline and rounded corners, its
/// column laid out with `padding` and `spacing`.
class CardSurface : public QFrame {
    Q_OBJECT
public:
    CardSurface(int cornerRadius, int padding, int spacing, QWidget* parent = nullptr);
    QVBoxLayout* column() const { return column_; }

private:
    QVBoxLayout* column_;
};

/// A capsule of text in `colour` on `colour` at `fillAlpha` (badges, pills).
class Capsule : public QLabel {
    Q_OBJECT
public:
    Capsule(const QString& text, double px, QWidget* parent = nullptr);
    void setLook(const QString& text, const QColor& colour, double fillAlpha = 0.14);
    const QColor& colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
    double px_;
    double fillAlpha_ = 0.14;
};

/// A borderless text button in `colour` (links, "Refresh").
QPushButton* plainButton(const QString& text, double px, int weight, const QColor& colour, QWidget* parent);
/// A filled rounded button (`fill`, white text).
QPushButton* filledButton(const QString& text, const QColor& fill, QWidget* parent, double px = 12);
/// Restyles a button made by the two helpers above.
void stylePlain(QPushButton* button, double px, int weight, const QColor& colour);
void styleFilled(QPushButton* button, const QColor& fill, double px = 12);

} // namespace kovra::ui::home
