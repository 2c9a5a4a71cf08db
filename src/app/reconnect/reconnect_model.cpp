#include "app/reconnect/reconnect_model.h"

#include <QPointer>

#include <cctype>

namespace kovra {

std::function<void(VQReconnectItem::Reply)> VQReconnectItem::answering(
    std::function<VQReconnectStatus()> read)
{
    return [read = std::move(read)](const Reply& reply) { reply(read()); };
}

std::function<void(std::function<void()>)> VQReconnectItem::doing(std::function<void()> fix)
{
    return [fix = std::move(fix)](const std::function<void()>& done) {
        if (fix)
            fix();
        done();
    };
}

VQReconnectModel::VQReconnectModel(VQReconnectProduct product, std::vector<VQReconnectItem> items,
    std::optional<std::string> movedFrom, std::map<std::string, std::string> lastConnected)
    : items_(std::move(items))
    , product_(std::move(product))
    , movedFrom_(std::move(movedFrom))
    , lastConnected_(std::move(lastConnected))
{
    for (const auto& item : items_)
        statuses_[item.id] = VQReconnectStatus::checking();
}

bool VQReconnectModel::allConnected() const
{
    for (const auto& item : items_) {
        if (item.isOptional)
            continue;
        const auto it = statuses_.find(item.id);
        if (it == statuses_.end() || it->second.kind != VQReconnectStatus::Kind::connected)
            return false;
    }
    return true;
}

std::string VQReconnectModel::subtitle(const VQReconnectItem& item) const
{
    const auto it = statuses_.find(item.id);
    if (it == statuses_.end() || it->second.kind == VQReconnectStatus::Kind::checking)
        return "Checking\u2026";
    if (it->second.detail)
        return *it->second.detail;
    if (const auto last = lastConnected_.find(item.id); last != lastConnected_.end()) {
        std::string text = last->second;
        if (!text.empty() && static_cast<unsigned char>(text[0]) < 0x80)
            text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        return "Previously " + text;
    }
    return item.isOptional ? "Optional" : "Ready to set up on this computer";
}

void VQReconnectModel::refresh(std::function<void()> done)
{
    checkFrom(0, std::move(done));
}

void VQReconnectModel::checkFrom(std::size_t index, std::function<void()> done)
{
    while (index < items_.size() && acting_.count(items_[index].id))
        ++index;
    if (index >= items_.size()) {
        if (done)
            done();
        return;
    }
    const VQReconnectItem item = items_[index];
    if (!item.check) {
        checkFrom(index + 1, std::move(done));
        return;
    }
    // One answer counts; a second call of the reply is ignored. A model that is gone ends the walk.
    auto answered = std::make_shared<bool>(false);
    QPointer<VQReconnectModel> self(this);
    item.check([self, answered, index, id = item.id, done](VQReconnectStatus status) {
        if (*answered || !self)
            return;
        *answered = true;
        auto& current = self->statuses_[id];
        const bool differs = !(current == status);
        if (status.kind == VQReconnectStatus::Kind::connected && status.detail)
            self->lastConnected_[id] = *status.detail;
        if (differs) {
            current = status;
            emit self->changed();
        }
        if (self)
            self->checkFrom(index + 1, done);
    });
}

void VQReconnectModel::run(const VQReconnectItem& item, std::function<void()> done)
{
    acting_.insert(item.id);
    emit changed();
    if (onEvent)
        onEvent("reconnect_item_tapped");
    QPointer<VQReconnectModel> self(this);
    auto ended = std::make_shared<bool>(false);
    const auto finish = [self, ended, id = item.id, done] {
        if (*ended || !self)
            return;
        *ended = true;
        self->acting_.erase(id);
        emit self->changed();
        self->refresh([self, id, done] {
            if (!self)
                return;
            const auto it = self->statuses_.find(id);
            if (it != self->statuses_.end() && it->second.kind == VQReconnectStatus::Kind::connected
                && self->onEvent)
                self->onEvent("reconnect_item_fixed");
            if (done)
                done();
        });
    };
    if (item.action)
        item.action(finish);
    else
        finish();
}

} // namespace kovra
