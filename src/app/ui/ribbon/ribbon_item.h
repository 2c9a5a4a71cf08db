// One slot of the session bar (RibbonBar's own part, included by ribbon_bar.cpp alone): its face,
// hover, click, menus and the Super-drag that moves it. Main thread.
#pragma once

#include "app/shell/shown_texts.h"
#include "app/ui/ribbon/ribbon_bar.h"
#include "app/ui/ribbon/ribbon_menu_widget.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <functional>
#include <vector>

namespace kovra::ui {

// One slot of the bar: draws its face, grows while hot, reports hover, opens its menu or runs
// its action on click, shows the edit menu on right click and moves by ⌘-drag when editable.
class RibbonItem : public QWidget {
public:
    using Face = std::function<void(QPainter&, const QRectF&, bool active)>;

    RibbonItem(RibbonBar& bar, viewer::StripEntry entry, QSize size, QWidget* parent)
        : QWidget(parent)
        , bar_(bar)
        , entry_(entry)
    {
        setFaceSize(size.width(), size.height());
        setObjectName(QString("ribbon.") + viewer::StripEntries::id(entry));
        setAttribute(Qt::WA_Hover);
    }

    viewer::StripEntry entry() const { return entry_; }
    /// The slot's size at the bar's scale for a face of w × h.
    void setFaceSize(int w, int h)
    {
        const double scale = bar_.inputs().scale;
        setFixedSize(qRound(w * scale), qRound(h * scale));
    }
    Face face;
    /// Draws a face's words in `box` and notes them (where, in which pen) for the screen checks.
    void faceText(QPainter& p, const QRectF& box, int flags, const QString& text)
    {
        faceTexts_.push_back(drawNotedText(p, box, flags, text));
    }
    std::function<void()> click;
    std::function<std::vector<viewer::RibbonMenuRow>()> menu;
    bool active = false;
    /// Where the item rests in the bar (its place before a drag moved it).
    QRect restingGeometry() const { return dragging_ ? dragOrigin_ : geometry(); }

    /// Holds `content` (a view of the session screen) inside this slot.
    void hold(QWidget* content)
    {
        auto* box = new QHBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        box->addWidget(content);
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }

    void openMenu()
    {
        if (!menu)
            return;
        auto* popup = new QMenu(this);
        popup->setAttribute(Qt::WA_DeleteOnClose);
        fillRibbonMenu(*popup, menu(), bar_.services());
        bar_.menuShown(popup);
        popup->popup(mapToGlobal(QPoint(0, height() + 4)));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!face)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool hot = bar_.hotEntry() == entry_;
        // The face is drawn in its own measures, scaled up to the slot (touch size).
        const double scale = bar_.inputs().scale;
        p.scale(scale, scale);
        // At rest the face keeps a margin of 1/1.12 of the slot; the hot item fills it (grown by 1.12
        // about its centre without leaving its slot).
        const QRectF r(0, 0, width() / scale, height() / scale);
        const double rest = (1 - 1 / 1.12) / 2;
        const QRectF inner = hot
            ? r
            : r.adjusted(r.width() * rest, r.height() * rest, -r.width() * rest, -r.height() * rest);
        faceTexts_.clear();
        if (!dragging_) // else drawn by the lifted copy
            face(p, inner, active);
        notePaintedTexts(this, faceTexts_);
    }
    void enterEvent(QEnterEvent*) override { bar_.hoverChanged(entry_, true); }
    void leaveEvent(QEvent*) override { bar_.hoverChanged(entry_, false); }
    void mousePressEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton)
            return;
        pressAt_ = pointerInBar(e); // the bar stays put while the item moves
        pressWithCommand_ = e->modifiers() & Qt::MetaModifier;
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (!(e->buttons() & Qt::LeftButton) || !pressWithCommand_ || !(e->modifiers() & Qt::MetaModifier)
            || !viewer::RibbonComposer::editable(entry_, bar_.inputs().context))
            return;
        const QPoint moved = pointerInBar(e) - pressAt_;
        if (!dragging_ && moved.manhattanLength() < 4)
            return;
        if (!dragging_) {
            dragging_ = true;
            dragOrigin_ = geometry();
            // The item follows the pointer as a lifted copy above its neighbours; the slot itself
            // stays in the layout (empty) until the drop.
            const QPixmap face = grab();
            ghost_ = new QLabel(parentWidget());
            ghost_->setAttribute(Qt::WA_TransparentForMouseEvents);
            ghost_->setPixmap(face.scaled(face.size() * 1.12, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            auto* fade = new QGraphicsOpacityEffect(ghost_);
            fade->setOpacity(0.85);
            ghost_->setGraphicsEffect(fade);
            ghost_->adjustSize();
            ghost_->show();
            ghost_->raise();
        }
        translation_ = moved;
        ghost_->move(dragOrigin_.center() + moved - QPoint(ghost_->width() / 2, ghost_->height() / 2));
        update();
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton)
            return;
        if (dragging_) {
            const QPoint translation = translation_;
            delete ghost_;
            dragging_ = false;
            update();
            bar_.dragEnded(entry_, translation); // may rebuild the bar and delete this item
            return;
        }
        if (!rect().contains(e->pos()))
            return;
        if (menu)
            openMenu();
        else if (click)
            click();
    }
    void contextMenuEvent(QContextMenuEvent* e) override
    {
        const auto rows = bar_.entryMenuRows(entry_);
        if (rows.empty()) {
            e->ignore(); // the bar's own menu
            return;
        }
        auto* popup = new QMenu(this);
        popup->setAttribute(Qt::WA_DeleteOnClose);
        fillRibbonMenu(*popup, rows, bar_.services());
        bar_.menuShown(popup);
        popup->popup(e->globalPos());
    }

private:
    QPoint pointerInBar(const QMouseEvent* e) const
    {
        return parentWidget()->mapFromGlobal(e->globalPosition()).toPoint();
    }
    RibbonBar& bar_;
    viewer::StripEntry entry_;
    QPoint pressAt_;
    bool pressWithCommand_ = false;
    bool dragging_ = false;
    QPointer<QLabel> ghost_;
    QRect dragOrigin_;
    QPoint translation_;
    std::vector<PaintedText> faceTexts_; // the face's words at its last paint
};

} // namespace kovra::ui
