// Paints the link trouble overlay over the session picture: the pill at the top (clicks pass
// through to the picture) or the centred card with its reconnect button.
#pragma once

#include "app/viewer/picture/link_trouble.h"

#include <QWidget>

#include <functional>

class QPushButton;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

class LinkTroubleView : public QWidget {
    Q_OBJECT
public:
    explicit LinkTroubleView(ThemeStore& theme, QWidget* parent = nullptr);
    void setShown(viewer::TroubleShown shown);
    void setOnReconnect(std::function<void()> action) { onReconnect_ = std::move(action); }
    /// The card's rectangle in this view (empty without a card).
    QRect cardRect() const;
    /// The pill's capsule in this view (empty without a pill).
    QRect pillRect() const;
    /// The top rows that chrome floating over the view (a top-anchored session bar) takes: the
    /// pill sits under them and the card is centred in the room below when it fits.
    void setClearTop(int y);
    /// The clear top for chrome covering `cover` of a view's `area`: only chrome along the top edge
    /// pushes the pill and card down; a bar lower down stays over them.
    static int clearTopUnder(const QRect& cover, const QRect& area);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int cardHeight() const;
    int clearTop_ = 0;
    void placeButton();
    ThemeStore& theme_;
    viewer::TroubleShown shown_;
    QPushButton* button_;
    std::function<void()> onReconnect_;
};

} // namespace kovra::ui
