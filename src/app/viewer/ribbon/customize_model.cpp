#include "app/viewer/ribbon/customize_model.h"

#include <algorithm>

namespace kovra::viewer {

CustomizeSheetModel::CustomizeSheetModel(RibbonContext context, StripOrderStore& store)
    : context_(std::move(context))
    , store_(store)
{
    load();
}

void CustomizeSheetModel::setShowingCompact(bool compact)
{
    compact_ = compact;
    load();
}

void CustomizeSheetModel::load()
{
    barIDs_.clear();
    if (compact_) {
        if (const auto bar = RibbonComposer::smallBar(context_, *store_.compact)) {
            for (StripEntry e : *bar)
                if (e != StripEntry::company)
                    barIDs_.push_back(StripEntries::id(e));
        } else {
            barIDs_ = RibbonComposer::smallBarDefaultIDs(context_);
        }
    } else {
        for (StripEntry e : RibbonComposer::middle(context_, *store_.full))
            barIDs_.push_back(StripEntries::id(e));
    }
}

std::vector<std::string> CustomizeSheetModel::trayIDs() const
{
    std::vector<std::string> out;
    if (compact_) {
        for (StripEntry e : StripEntries::smallBarArrangeable()) {
            const std::string id = StripEntries::id(e);
            if (RibbonComposer::isAvailable(e, context_)
                && std::find(barIDs_.begin(), barIDs_.end(), id) == barIDs_.end())
                out.push_back(id);
        }
    } else {
        for (StripEntry e : RibbonComposer::trayContents(context_, *store_.full))
            out.push_back(StripEntries::id(e));
    }
    return out;
}

std::optional<std::string> CustomizeSheetModel::rowButton(const std::string& id, bool inBar) const
{
    if (!StripEntries::fromId(id) || id == "tray")
        return std::nullopt;
    if (!inBar)
        return "Add";
    if (compact_ && barIDs_.size() < 2)
        return std::nullopt;
    if (!compact_) {
        // Keys, Displays and Tarnwell come straight back in the full bar: no button that does nothing.
        std::vector<std::string> without = barIDs_;
        std::erase(without, id);
        const auto mid = RibbonComposer::middle(context_, without);
        if (std::find(mid.begin(), mid.end(), *StripEntries::fromId(id)) != mid.end())
            return std::nullopt;
    }
    return "Remove";
}

void CustomizeSheetModel::move(const std::string& id, bool toBar)
{
    std::vector<std::string> list = barIDs_;
    if (!toBar) {
        std::erase(list, id);
    } else if (compact_) {
        list.push_back(id);
    } else {
        const auto tray = std::find(list.begin(), list.end(), "tray");
        list.insert(tray, id);
    }
    store_.setOrder(list, compact_);
    load();
}

void CustomizeSheetModel::reorder(int from, int to)
{
    const int n = static_cast<int>(barIDs_.size());
    if (from < 0 || from >= n || to < 0 || to > n || to == from || to == from + 1)
        return;
    const std::string moving = barIDs_[static_cast<std::size_t>(from)];
    barIDs_.erase(barIDs_.begin() + from);
    barIDs_.insert(barIDs_.begin() + (to > from ? to - 1 : to), moving);
    store_.setOrder(barIDs_, compact_);
}

void CustomizeSheetModel::useRecommended()
{
    store_.reset();
    load();
}

} // namespace kovra::viewer
