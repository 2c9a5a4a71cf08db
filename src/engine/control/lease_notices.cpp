#include "engine/control/lease_notices.h"

#include "engine/admission/floor.h"
#include "engine/control/control_host.h"

#include <nlohmann/json.hpp>

namespace kovra {

ClickMemory& ClickMemory::shared()
{
    static ClickMemory memory;
    return memory;
}

void ClickMemory::noteClick(
    const std::string& seat, int64_t number, double at, std::weak_ptr<ControlHost> leg)
{
    std::lock_guard guard(lock_);
    last_ = LastClick { seat, number, at, std::move(leg) };
}

bool ClickMemory::sendOpenDirect(const std::string& farHost, double now)
{
    std::optional<LastClick> click;
    {
        std::lock_guard guard(lock_);
        click = last_;
    }
    if (!click || now - click->at > openDirectWindow)
        return false;
    auto leg = click->leg.lock();
    if (!leg)
        return false;
    const nlohmann::json notice = { { "t", "openDirect" }, { "host", farHost }, { "click", click->number } };
    const std::string text = notice.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    leg->send({ ControlOut { QByteArray::fromStdString(text), { click->seat }, false } });
    leg->log("lease: openDirect for " + farHost + " to " + click->seat + ", bound to its click #"
        + std::to_string(click->number));
    return true;
}

std::optional<std::string> drivenFromName(const Floor& floor)
{
    if (!floor.holder())
        return std::nullopt;
    const std::string name = floor.holderLabel();
    if (name.empty())
        return std::nullopt;
    return name;
}

} // namespace kovra
