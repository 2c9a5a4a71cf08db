// The reconnect checklist's types: the product the kit serves, an item's status, the items (each
// with a check and a fix that answer through a callback, so a slow one never blocks the main
// thread), and the model the wizard's view draws. Main thread only.
#pragma once

#include "app/reconnect/reconnect_contrast.h"

#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QWidget;

namespace kovra {

struct VQReconnectProduct {
    std::string name = "App";
    std::string slug = "app";
};

struct VQReconnectStatus {
    enum class Kind { connected, needsAction, checking };
    Kind kind = Kind::checking;
    std::optional<std::string> detail; ///< always present for connected
    bool operator==(const VQReconnectStatus&) const = default;
    static VQReconnectStatus connected(std::string detail) { return { Kind::connected, std::move(detail) }; }
    static VQReconnectStatus needsAction(std::optional<std::string> detail = std::nullopt)
    {
        return { Kind::needsAction, std::move(detail) };
    }
    static VQReconnectStatus checking() { return { Kind::checking, std::nullopt }; }
};

struct VQReconnectItem {
    using Reply = std::function<void(VQReconnectStatus)>;
    std::string id;
    std::string title;
    std::string systemImage;
    std::function<QWidget*(bool dark)> icon; ///< replaces the symbol when set
    std::string actionLabel;
    bool isOptional = false;
    std::optional<std::string> group;
    std::function<std::string(const VQReconnectStatus&)> labelFor; ///< the fix button's label when set
    std::function<void(Reply)> check; ///< answers once, now or later
    std::function<void(std::function<void()> done)> action; ///< calls done once the fix ended

    /// A check that answers at once.
    static std::function<void(Reply)> answering(std::function<VQReconnectStatus()> read);
    /// A fix that ends at once.
    static std::function<void(std::function<void()>)> doing(std::function<void()> fix);
};

class VQReconnectModel : public QObject {
    Q_OBJECT
public:
    VQReconnectModel(VQReconnectProduct product, std::vector<VQReconnectItem> items,
        std::optional<std::string> movedFrom, std::map<std::string, std::string> lastConnected);

    const std::map<std::string, VQReconnectStatus>& statuses() const { return statuses_; }
    const std::set<std::string>& acting() const { return acting_; }
    const std::vector<VQReconnectItem>& items() const { return items_; }
    const VQReconnectProduct& product() const { return product_; }
    const std::optional<std::string>& movedFrom() const { return movedFrom_; }
    const std::map<std::string, std::string>& lastConnected() const { return lastConnected_; }
    /// Every required item reads connected (an empty list does).
    bool allConnected() const;
    /// The line under a row's title.
    std::string subtitle(const VQReconnectItem& item) const;

    /// Checks every item once, in list order, skipping those whose fix runs; `done` after the last.
    void refresh(std::function<void()> done = {});
    /// Runs one item's fix, then refreshes; `done` after that.
    void run(const VQReconnectItem& item, std::function<void()> done = {});

    /// Where the model's events go ("reconnect_item_tapped", "reconnect_item_fixed").
    std::function<void(const std::string&)> onEvent;

signals:
    /// The statuses or the acting set changed.
    void changed();

private:
    void checkFrom(std::size_t index, std::function<void()> done);

    std::map<std::string, VQReconnectStatus> statuses_;
    std::set<std::string> acting_;
    std::vector<VQReconnectItem> items_;
    VQReconnectProduct product_;
    std::optional<std::string> movedFrom_;
    std::map<std::string, std::string> lastConnected_;
};

} // namespace kovra
