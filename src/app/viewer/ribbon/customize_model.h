// The lists of the "Customize the ribbon" sheet for either bar form: what is in the bar, what is
// in the tray, and the add, remove, drag and reset edits, each stored at once.
#pragma once

#include "app/viewer/ribbon/ribbon_composer.h"
#include "app/viewer/ribbon/ribbon_stores.h"

namespace kovra::viewer {

class CustomizeSheetModel {
public:
    CustomizeSheetModel(RibbonContext context, StripOrderStore& store);

    bool showingCompact() const { return compact_; }
    /// Switches the form and reloads its list from the store.
    void setShowingCompact(bool compact);
    const std::vector<std::string>& barIDs() const { return barIDs_; }
    std::vector<std::string> trayIDs() const;
    /// Whether a row offers a button and which: "Remove", "Add" or none (the tray row, the last
    /// small-bar item, and full-bar items the bar always shows).
    std::optional<std::string> rowButton(const std::string& id, bool inBar) const;
    void move(const std::string& id, bool toBar);
    /// Moves the bar row at `from` so it lands before the row now at `to` (a list move).
    void reorder(int from, int to);
    void useRecommended();
    bool offersRecommended() const { return store_.hasAny(); }
    void load();

private:
    RibbonContext context_;
    StripOrderStore& store_;
    bool compact_ = false;
    std::vector<std::string> barIDs_;
};

} // namespace kovra::viewer
