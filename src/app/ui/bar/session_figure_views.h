// The bar's small figure widgets: the transport chip (icon, leg word and its menu), the rebuild
// badge and the one-line health strip. Their words come from the pure rules in viewer/bar.
#pragma once

#include "app/viewer/bar/session_figures.h"
#include "app/viewer/connect/session_transport.h"

#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include <functional>

class QMenu;

namespace kovra::ui {

class TransportChipButton : public QToolButton {
    Q_OBJECT
public:
    /// `switchToCable` runs the menu's switch; `facts` is read afresh whenever the chip is redrawn.
    TransportChipButton(std::function<TransportChipFacts()> facts, bool compact,
        std::function<void()> switchToCable, QWidget* parent = nullptr);
    /// Reads the facts again and redraws.
    void refresh();
    /// Icon only (compact) or icon and word.
    void setCompact(bool compact);
    const TransportChipView& shown() const { return view_; }

private:
    std::function<TransportChipFacts()> facts_;
    bool compact_;
    std::function<void()> switchToCable_;
    TransportChipView view_;
    QMenu* menu_;
};

/// The count of a session's rebuilds; hidden until the first one.
class RebuildBadgeLabel : public QLabel {
    Q_OBJECT
public:
    RebuildBadgeLabel(std::string room, bool compact, RebuildLedger& ledger, QWidget* parent = nullptr);
    void refresh();
    void setCompact(bool compact);

private:
    std::string room_;
    RebuildLedger& ledger_;
    viewer::Published<std::map<std::string, RebuildLedger::Tally>>::Subscription watch_;
};

class HealthStripWidget : public QWidget {
    Q_OBJECT
public:
    explicit HealthStripWidget(QWidget* parent = nullptr);
    void setFigures(const HealthFigures& figures);
    /// The fields as shown, separated by " · ".
    QString text() const;

private:
    QLabel* label_;
};

} // namespace kovra::ui
