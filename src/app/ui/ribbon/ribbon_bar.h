// The in-session ribbon: one strip (or, on a side edge, one column) of small items composed from
// the saved order of its form. Items grow under the pointer and name themselves after a short
// hover; the search item opens the launcher, the chevron the tray; editable items have a menu
// (right click) and move by ⌘-drag. The session acts only through the actions record.
#pragma once

// The popovers are complete here: the bar's inline accessors read its QPointers to them.
#include "app/shell/notification_center.h"
#include "app/ui/input/immersion_menu.h"
#include "app/ui/ribbon/customize_sheet.h"
#include "app/ui/ribbon/launcher_popover.h"
#include "app/viewer/ribbon/ribbon_menus.h"
#include "app/viewer/ribbon/ribbon_texts.h"
#include "app/viewer/support/picture_fit.h"

#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>

class QBoxLayout;
class QMenuBar;

namespace kovra {
class ThemeStore;
}

namespace kovra::ui {

class GlyphReveal;
class RibbonItem;

class RibbonBar : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* customizeNotice = "kovra.ribbon.customize";
    static constexpr const char* searchClosedNotice = "kovra.ribbon.searchClosed";
    static constexpr int revealDelayMs = 420;

    /// What the session screen hands the bar; set again whenever its state changes.
    struct Inputs {
        viewer::RibbonContext context;
        std::string deviceName;
        std::optional<std::string> sessionURL;
        bool controlOn = false;
        std::optional<std::string> notice;
        viewer::RibbonActions actions;
        std::optional<viewer::StripEntry> previewReveal;
        /// The bar's own menu as it stands when a menu opens, appended to every editable item's menu.
        std::function<std::vector<viewer::RibbonMenuRow>()> barMenu;
        std::optional<QColor> hostColor;
        /// How much larger than their own measures the bar's items are drawn (touch size: 1.75).
        double scale = 1.0;
    };
    /// Views the session screen makes for the items it owns; each may be empty.
    struct Views {
        std::function<QWidget*(QWidget* parent)> identity;
        std::function<QWidget*(QWidget* parent)> transport;
        std::function<QWidget*(QWidget* parent)> picture;
    };
    /// The shared parts the bar reads and writes.
    struct Shared {
        viewer::StripOrderStore& order;
        ThemeStore& theme;
        viewer::PictureFit& fit;
        viewer::NotificationCenter& notices;
        viewer::RibbonServices services;
        std::function<viewer::RibbonFacts()> facts;
        viewer::LauncherFavorites* favorites = nullptr;
        viewer::LauncherUsage* usage = nullptr;
        std::optional<platform::Defaults> launcherDefaults;
        std::set<std::string>* iconRequested = nullptr;
        const QMenuBar* menuBar = nullptr; ///< the window's own menus, for shortcut look-up
        std::function<double()> now; ///< seconds since 1970
        /// The key tap the keyboard item's capture chip follows; unset: the item is a glyph
        /// opening the capture menu.
        std::shared_ptr<const ImmersionKeys> keys = nullptr;
    };

    RibbonBar(Shared shared, Inputs inputs, Views views = {}, QWidget* parent = nullptr);
    ~RibbonBar() override;

    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }
    /// The composed items, in bar order.
    std::vector<viewer::StripEntry> entries() const;
    const viewer::RibbonComposer::Order& savedOrder() const;
    /// The first slot showing `entry`, or none.
    QWidget* itemWidget(viewer::StripEntry entry) const;
    /// Every slot, in bar order.
    std::vector<QWidget*> slotWidgets() const;
    std::optional<viewer::StripEntry> hotEntry() const;
    std::optional<viewer::StripEntry> openEntry() const;
    bool showSearch() const { return static_cast<bool>(launcher_); }
    bool showCustomize() const { return static_cast<bool>(sheet_); }
    /// The session's facts changed: the items show them again where the curtain's state moved.
    void factsChanged()
    {
        const bool shown = curtainOn_;
        if (curtainOn() != shown)
            refreshItems();
    }
    /// The curtain switch as it shows: the host's last word, or what this bar asked for since.
    bool curtainOn() const { return curtainState(shared_.facts ? shared_.facts() : viewer::RibbonFacts {}); }
    GlyphReveal* revealLabel() const { return reveal_; }
    RibbonSearchPopover* launcher() const { return launcher_; }
    RibbonCustomizeSheet* customizeSheet() const { return sheet_; }
    viewer::RibbonItemState itemState() const;
    const viewer::RibbonServices& services() const { return shared_.services; }

    /// The pointer entered or left an item.
    void hoverChanged(viewer::StripEntry entry, bool hovering);
    void openSearch();
    void openCustomize();
    std::vector<viewer::RibbonMenuRow> trayRows();
    /// The menu of the corner button that stands in for the hidden bar, for `context`.
    std::vector<viewer::RibbonMenuRow> dockMenuRows(const viewer::RibbonContext& context);
    std::vector<viewer::RibbonMenuRow> entryMenuRows(viewer::StripEntry entry);
    /// The bar's own menu as it stands now (a secondary click on the bar, off the editable items).
    std::vector<viewer::RibbonMenuRow> barMenuRows() const;
    /// Records "ribbon." + `how` and stores `order` for the current form.
    void applyEdit(const viewer::RibbonComposer::Order& order, const std::string& how);
    /// The end of a ⌘-drag of `entry` by (dx, dy).
    void dragEnded(viewer::StripEntry entry, QPoint translation);
    /// The item frames of the editable items, in bar order, in bar coordinates.
    std::vector<std::pair<std::string, viewer::RibbonComposer::Frame>> entryFrames() const;
    /// Chooses an item as a click would.
    void activate(viewer::StripEntry entry);
    /// A menu of the bar or of one of its items is showing: no item's label covers it while it does.
    void menuShown(QMenu* menu);
    /// A popup of one of its items (the capture panel) is showing: no label covers it either.
    void popupShown(QWidget* popup);
    /// The menu an item or the bar opened, while it shows.
    QMenu* shownMenu() const { return menu_ && menu_->isVisible() ? menu_.data() : nullptr; }

protected:
    /// A tip asked for over an item is the item's reveal card alone: the bar's own tip (how to
    /// move it) shows only over its bare ground.
    bool event(QEvent* event) override;
    /// Nor does a widget an item holds (a chip) show its own tip: its words join the card.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void rebuild();
    RibbonItem* makeItem(viewer::StripEntry entry);
    QWidget* makeSlot(viewer::StripEntry entry);
    void showRevealFor(std::optional<viewer::StripEntry> entry);
    /// Asks `widget` and every widget it holds, now and later, for their tips first.
    void watchTips(QWidget* widget);
    void refreshItems();
    void record(const std::string& usage) const;
    bool curtainState(const viewer::RibbonFacts& facts) const;
    void flipCurtain();
    viewer::RibbonMenus::Inputs menuInputs();

    Shared shared_;
    Inputs inputs_;
    Views views_;
    QBoxLayout* layout_ = nullptr;
    std::vector<std::pair<viewer::StripEntry, QWidget*>> slots_;
    GlyphReveal* reveal_ = nullptr;
    QTimer revealTimer_;
    std::optional<viewer::StripEntry> hot_, open_, pending_;
    std::optional<std::pair<viewer::StripEntry, QString>> askedTip_; // the hovered widget's own tip
    mutable bool curtainOn_ = false;
    mutable std::optional<bool> hostCurtainSeen_;
    QPointer<RibbonSearchPopover> launcher_;
    QPointer<RibbonCustomizeSheet> sheet_;
    QPointer<QMenu> menu_;
    QPointer<QWidget> popup_;
    viewer::Published<std::vector<std::string>>::Subscription fullWatch_, compactWatch_;
    viewer::NotificationCenter::Observation customizeWatch_;
    QMetaObject::Connection themeWatch_;
    std::shared_ptr<void> micWatch_;
};

} // namespace kovra::ui
