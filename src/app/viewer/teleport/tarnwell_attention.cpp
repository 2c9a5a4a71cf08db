#include "app/viewer/teleport/tarnwell_attention.h"

#include "app/shell/diag_log.h"

namespace kovra::viewer::teleport {

std::string TarnwellAttentionAlert::message() const
{
    if (!sheet.title.empty())
        return sheet.appName + " is asking: " + sheet.title;
    return sheet.appName + " opened a dialog on the other computer.";
}

TarnwellAttentionCenter& TarnwellAttentionCenter::shared()
{
    static auto* center = new TarnwellAttentionCenter;
    return *center;
}

void TarnwellAttentionCenter::raise(const TarnwellAttentionAlert& alert)
{
    const auto id = alert.id();
    if (std::any_of(alerts_.begin(), alerts_.end(), [&](const auto& a) { return a.id() == id; }))
        return;
    alerts_.push_back(alert);
    DiagLog::shared().log("tarnwell: attention — " + alert.sheet.appName + " window "
        + std::to_string(alert.sheet.windowID) + " attached to torn-off "
        + std::to_string(alert.parentWindowID) + " on " + alert.sessionKey);
    emit changed();
    emit raised(QString::fromStdString(alert.sessionKey), alert.parentWindowID);
}

void TarnwellAttentionCenter::clear(std::uint32_t sheetWindowID, const std::string& sessionKey)
{
    if (std::erase_if(alerts_,
            [&](const auto& a) { return a.sheet.windowID == sheetWindowID && a.sessionKey == sessionKey; }))
        emit changed();
}

void TarnwellAttentionCenter::forgetParent(std::uint32_t parentWindowID, const std::string& sessionKey)
{
    if (std::erase_if(alerts_,
            [&](const auto& a) { return a.parentWindowID == parentWindowID && a.sessionKey == sessionKey; }))
        emit changed();
}

std::vector<TarnwellAttentionAlert> TarnwellAttentionCenter::alertsFor(
    std::uint32_t parentWindowID, const std::string& sessionKey) const
{
    std::vector<TarnwellAttentionAlert> out;
    for (const auto& a : alerts_)
        if (a.parentWindowID == parentWindowID && a.sessionKey == sessionKey)
            out.push_back(a);
    return out;
}

} // namespace kovra::viewer::teleport
