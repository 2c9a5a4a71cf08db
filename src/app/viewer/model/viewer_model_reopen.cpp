// Reopening the sessions an update relaunch closed (at once, or offered on a one-tap card), and
// the devices marked to open at every launch. Each pass runs once per launch, on the first roster
// that is not empty.
#include "app/host/open_seats.h"
#include "app/shell/diag_log.h"
#include "app/viewer/model/viewer_model.h"

#include <QTimer>

#include <map>

namespace kovra::viewer {

namespace {

void reopenLine(const std::string& line)
{
    DiagLog::shared().log(line);
}

std::vector<ViewerDevice> devicesOf(const std::vector<ViewerModel::ReopenOffer>& offers, bool controlOn)
{
    std::vector<ViewerDevice> out;
    for (const auto& offer : offers)
        if (offer.controlOn == controlOn)
            out.push_back(offer.device);
    return out;
}

} // namespace

void ViewerModel::fireReopenAfterUpdateOnce(const std::vector<ViewerDevice>& roster)
{
    if (reopenAfterUpdateFired_ || roster.empty())
        return;
    reopenAfterUpdateFired_ = true;
    const auto saved = services_.takeSavedSessions();
    if (saved.entries.empty())
        return;
    const std::set<std::string> openSeats = services_.openNativeSeats();
    std::map<std::string, ViewerDevice> index;
    for (const auto& device : roster)
        index.emplace(SeatIdentity::key(device.deviceId), device); // the first row of an id wins
    const auto sinceInput = services_.secondsSinceInput();

    std::vector<ViewerModelServices::SavedSession> kept;
    std::set<std::string> keptRaw;
    for (const auto& entry : saved.entries) {
        const std::string bare = SeatIdentity::key(entry.deviceId);
        if (saved.offerOnly) {
            reopenLine("update: reopen skipped " + bare + ": saved over 600s ago, offered");
            continue;
        }
        if (const auto reason = services_.reopenVerdict(entry.controlOn, sinceInput)) {
            reopenLine("update: reopen skipped " + bare + ": " + *reason);
            continue;
        }
        kept.push_back(entry);
        keptRaw.insert(entry.deviceId);
    }
    std::vector<ViewerDevice> driving, viewOnly;
    for (const bool control : { true, false })
        for (const auto& entry : kept) {
            if (entry.controlOn != control)
                continue;
            const std::string bare = SeatIdentity::key(entry.deviceId);
            if (openSeats.count(bare))
                continue;
            if (const auto found = index.find(bare); found != index.end())
                (control ? driving : viewOnly).push_back(found->second);
        }
    for (const auto& entry : saved.entries)
        reopenedAfterUpdate_.insert(entry.deviceId);

    const std::set<std::string> keeper = services_.keptConnectedIds();
    std::vector<ReopenOffer> offers;
    for (const auto& entry : saved.entries) {
        const std::string bare = SeatIdentity::key(entry.deviceId);
        if (keptRaw.count(entry.deviceId) || keeper.count(entry.deviceId) || openSeats.count(bare))
            continue;
        if (const auto found = index.find(bare); found != index.end())
            offers.push_back({ found->second, entry.controlOn });
    }
    if (!offers.empty()) {
        reopenOffer.set(offers);
        reopenLine("update: offering " + std::to_string(offers.size()) + " session(s) as a one-tap Reopen");
        auto expiry = [](ViewerModel* self, std::shared_ptr<bool> alive,
                          std::vector<ReopenOffer> offers) -> QCoro::Task<void> {
            const auto waiting = self->services_.sleep(std::chrono::seconds(3600));
            co_await waiting;
            if (*alive && self->reopenOffer.get() == offers)
                self->reopenOffer.set({});
        }(this, alive_, offers);
        (void)expiry;
    }

    std::vector<std::string> automatic;
    for (const auto* list : { &driving, &viewOnly })
        for (const auto& device : *list)
            automatic.push_back(SeatIdentity::key(device.deviceId));
    services_.markAutomaticOpens(automatic);

    const std::size_t reopening = driving.size() + viewOnly.size();
    std::string line
        = "update: reopening " + std::to_string(reopening) + " session(s) closed by the update relaunch";
    if (reopening < saved.entries.size())
        line
            += " (" + std::to_string(saved.entries.size() - reopening) + " already open or no longer listed)";
    reopenLine(line);

    const bool wasFrontDriving = std::any_of(
        kept.begin(), kept.end(), [](const auto& entry) { return entry.controlOn && entry.wasFront; });
    const bool broughtForward = services_.activateApp && wasFrontDriving && !driving.empty() && sinceInput
        && *sinceInput < 60 && services_.activateApp();
    if (broughtForward) {
        reopenLine("update: brought Kovra forward before reopening (Kovra was in front before the relaunch)");
    }
    if (!driving.empty())
        connectTogether(driving, false, false);
    if (!viewOnly.empty())
        connectTogether(viewOnly, false, false);
    if (broughtForward) {
        auto again = [](ViewerModel* self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
            const auto waiting = self->services_.sleep(std::chrono::seconds(4));
            co_await waiting;
            if (!*alive || self->services_.appIsActive() || !self->services_.activateApp())
                co_return;
            reopenLine(
                "update: brought the reopened session forward again (Kovra lost the front while reopening)");
        }(this, alive_);
        (void)again;
    }
}

void ViewerModel::acceptReopenOffer()
{
    auto offers = reopenOffer.get();
    reopenOffer.set({});
    const std::set<std::string> openSeats = services_.openNativeSeats();
    std::erase_if(offers,
        [&](const ReopenOffer& offer) { return openSeats.count(SeatIdentity::key(offer.device.deviceId)); });
    reopenLine("update: reopen offer accepted for " + std::to_string(offers.size()) + " session(s)");
    if (const auto driving = devicesOf(offers, true); !driving.empty())
        connectTogether(driving, false, false);
    if (const auto viewOnly = devicesOf(offers, false); !viewOnly.empty())
        connectTogether(viewOnly, false, false);
}

void ViewerModel::dismissReopenOffer()
{
    if (!reopenOffer.get().empty())
        reopenLine("update: reopen offer dismissed");
    reopenOffer.set({});
}

void ViewerModel::fireAutoStartOnce(const std::vector<ViewerDevice>& roster)
{
    if (autoStartFired_ || roster.empty())
        return;
    autoStartFired_ = true;
    if (!services_.autoStart)
        return;
    std::set<std::string> rosterIds;
    for (const auto& device : roster)
        rosterIds.insert(device.deviceId);
    const std::set<std::string> marked = services_.autoStart->restrictTo(rosterIds);
    std::vector<ViewerDevice> opening;
    std::string names;
    std::vector<std::string> bare;
    for (const auto& device : roster) {
        if (!marked.count(device.deviceId) || reopenedAfterUpdate_.count(device.deviceId))
            continue;
        opening.push_back(device);
        names += (names.empty() ? "" : ", ") + DeviceNaming::display(device);
        bare.push_back(SeatIdentity::key(device.deviceId));
    }
    if (opening.empty())
        return;
    reopenLine("auto-start: opening " + std::to_string(opening.size()) + " device(s) with control: " + names);
    services_.markAutomaticOpens(bare);
    connectTogether(opening, false, false);
}

} // namespace kovra::viewer
