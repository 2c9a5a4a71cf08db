// Opening sessions: one device (or the desktop's own screen-sharing viewer for a Mac on the LAN),
// several together, and the one gate every request passes before a window opens.
#include "app/host/open_seats.h"
#include "app/shell/diag_log.h"
#include "app/viewer/connect/mint_retry.h"
#include "app/viewer/connect/mirror_loop_guard.h"
#include "app/viewer/model/viewer_model.h"
#include "app/viewer/support/connect_timeline.h"
#include "platform/defaults.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kovra::viewer {

namespace {

void openLine(const std::string& line)
{
    DiagLog::shared().log(line);
}

bool isWindows(const ViewerDevice& device)
{
    std::string platform = device.platform;
    std::transform(platform.begin(), platform.end(), platform.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return platform == "windows";
}

} // namespace

void ViewerModel::connectDevice(const ViewerDevice& device, std::optional<bool> useApple)
{
    const bool preferApple
        = useApple ? *useApple : platform::Defaults::standard().boolValue("viewer_native_mac_lan");
    if (preferApple && services_.offerAppleEngine() && !isWindows(device)) {
        if (const auto lanHost = services_.lanHostname(device)) {
            auto handOff = [](ViewerModel* self, std::shared_ptr<bool> alive, ViewerDevice device,
                               std::string lanHost) -> QCoro::Task<void> {
                const auto measuring = self->services_.bestPathNow(lanHost);
                const PathVerdict verdict = co_await measuring;
                if (!*alive)
                    co_return;
                const std::string target = verdict.choice ? verdict.choice->address : lanHost;
                if (!self->services_.openScreenSharing(target))
                    co_return; // not a host name or address: nothing is opened
                std::string over;
                if (verdict.choice) {
                    char rtt[32];
                    std::snprintf(rtt, sizeof rtt, "%.1f", verdict.choice->rttMs);
                    over = " over " + verdict.choice->pathName + " (" + rtt + " ms)";
                }
                self->retryConnect.set(std::nullopt);
                self->errorText.set("Opened " + DeviceNaming::display(device) + " in your VNC viewer" + over
                    + " (a separate app). To stay inside Kovra, right-click the device and choose "
                      "\u201cControl with Kovra\u201d.");
            }(this, alive_, device, *lanHost);
            (void)handOff;
            return;
        }
    }

    const std::string id = device.deviceId;
    ConnectTimeline::shared().begin(id, "open " + DeviceNaming::display(device));
    services_.personAsked({ id });
    const int attempt = beginConnectAttempt(id);
    const int token = services_.connectBegan(id);
    dashboard_.connecting.set(id);
    errorText.set(std::nullopt);
    retryConnect.set(std::nullopt);
    auto cancelled = std::make_shared<bool>(false);
    const auto ladder = parlane::CancelToken::create();
    connectTasks_[id] = ConnectTask { cancelled, ladder };
    auto opening
        = [](ViewerModel* self, std::shared_ptr<bool> alive, std::shared_ptr<bool> cancelled,
              parlane::CancelToken ladder, ViewerDevice device, int attempt, int token,
              std::function<void(const std::string&, int, UsageConnectOutcome)> ended) -> QCoro::Task<void> {
        const std::string id = device.deviceId;
        const std::string name = DeviceNaming::display(device);
        const auto minting = self->services_.mint(device, true, ladder);
        const ViewerAPI::ConnectResult result = co_await minting;
        if (!*alive || *cancelled || self->connectAttempt_[id] > attempt) {
            ended(id, token, UsageConnectOutcome::abandoned);
            openLine("viewer: a superseded connect for " + name + " finished and was dropped");
            co_return;
        }
        self->connectTasks_.erase(id);
        if (!result.url) {
            self->dashboard_.connecting.set(std::nullopt);
            const auto verdict = result.verdict.value_or(MintRetry::Verdict::deviceUnreachable);
            const bool unanswered = verdict == MintRetry::Verdict::serviceUnreachable;
            ended(id, token, unanswered ? UsageConnectOutcome::timedOut : UsageConnectOutcome::failed);
            const bool retryPending = unanswered && !self->autoRetried_.count(id);
            self->errorText.set(MintRetry::message(verdict, name, retryPending));
            self->setRetry([self, weak = std::weak_ptr<bool>(alive), device] {
                if (auto held = weak.lock(); held && *held)
                    self->connectDevice(device, false);
            });
            if (!retryPending)
                co_return;
            self->autoRetried_.insert(id);
            openLine("viewer: the token service did not answer; retrying " + name + " once in 5s");
            auto timerCancelled = std::make_shared<bool>(false);
            self->autoRetryTimers_[id] = timerCancelled;
            auto retry = [](ViewerModel* self, std::shared_ptr<bool> alive, std::shared_ptr<bool> cancelled,
                             ViewerDevice device, int attempt) -> QCoro::Task<void> {
                const auto waiting = self->services_.sleep(std::chrono::seconds(5));
                co_await waiting;
                if (!*alive || *cancelled || self->connectAttempt_[device.deviceId] > attempt)
                    co_return;
                self->autoRetryTimers_.erase(device.deviceId);
                self->connectDevice(device, false);
            }(self, alive, timerCancelled, device, attempt);
            (void)retry;
            co_return;
        }
        self->autoRetried_.erase(id);
        if (const auto timer = self->autoRetryTimers_.find(id); timer != self->autoRetryTimers_.end()) {
            *timer->second = true;
            self->autoRetryTimers_.erase(timer);
        }
        ConnectTimeline::shared().step(id, "session page found");
        const SessionRequest request { id, name, result.url->toString(QUrl::FullyEncoded).toStdString(),
            self->services_.appleHost(device), isWindows(device), false };
        self->deliver(request, "device picker", false, OpenOrigin::person);
        self->dashboard_.connecting.set(std::nullopt);
    }(this, alive_, cancelled, ladder, device, attempt, token, services_.connectEnded);
    (void)opening;
}

void ViewerModel::deliver(
    const SessionRequest& request, const std::string& reason, bool mirrorChecked, OpenOrigin origin)
{
    const std::string who = request.name + " (" + request.deviceId + "), reason=" + reason;
    const std::string myId = services_.thisDeviceId();
    if (!myId.empty() && SeatIdentity::key(request.deviceId) == myId) {
        openLine("viewer: not opening " + who + ": that is this computer's own room");
        return;
    }
    if (!mirrorChecked && MirrorLoopGuard::probeURL(QUrl(QString::fromStdString(request.url)), myId)) {
        auto probing = [](ViewerModel* self, std::shared_ptr<bool> alive, SessionRequest request,
                           std::string reason, OpenOrigin origin, std::string myId) -> QCoro::Task<void> {
            const auto asking = self->services_.targetIsShowingMe(request.url, myId);
            const std::optional<bool> showing = co_await asking;
            if (!*alive)
                co_return;
            if (showing == true) {
                openLine("viewer: not opening " + request.name + " (" + request.deviceId + "), reason="
                    + reason + ": it is showing this computer, so the two screens would nest (mirror loop)");
                self->errorText.set(request.name
                    + " is already showing this computer, so opening it here would put each screen inside the "
                      "other. "
                      "Close the window on "
                    + request.name + " first.");
                co_return;
            }
            self->deliver(request, reason, true, origin);
        }(this, alive_, request, reason, origin, myId);
        (void)probing;
        return;
    }
    openLine("viewer: opening session \u2192 " + who);
    if (const auto creds = services_.nativeCreds(request.url)) {
        NotificationCenter::shared().post("kovraSeatAdoptCreds", request.deviceId,
            { { "ws", creds->ws }, { "token", creds->token }, { "leg", creds->leg } });
        if (services_.hasAdoptableSeat(request.deviceId)
            && services_.frontSessionWindow(request.deviceId, request.name, origin)) {
            openLine("viewer: " + request.name
                + " already has a seat open; handed it the fresh credentials, no second window");
            return;
        }
    }
    if (!services_.reserveOpen(request.deviceId)) {
        openLine("viewer: " + request.name
            + " is already opening (asked 8s ago or less); not opening a second window");
        return;
    }
    services_.beginFreshSession(request.deviceId, request.name);
    if (openSession) {
        if (services_.sessionWillOpen)
            services_.sessionWillOpen();
        openSession(request);
        return;
    }
    sessionName.set(request.name);
    session.set(request.url);
}

void ViewerModel::connectTogether(const std::vector<ViewerDevice>& devices, bool autoStarted, bool personOpen)
{
    std::set<std::string> seen;
    std::vector<ViewerDevice> distinct;
    std::vector<std::string> ids;
    for (const auto& device : devices)
        if (seen.insert(device.deviceId).second) {
            distinct.push_back(device);
            ids.push_back(device.deviceId);
        }
    if (distinct.empty())
        return;
    if (personOpen && !autoStarted)
        services_.personAsked(ids);
    errorText.set(std::nullopt);
    retryConnect.set(std::nullopt);
    auto connectingNow = dashboard_.multiConnecting.get();
    connectingNow.insert(ids.begin(), ids.end());
    dashboard_.multiConnecting.set(connectingNow);

    struct Batch {
        std::size_t remaining = 0;
        std::vector<std::string> failedNames;
        std::vector<MintRetry::Verdict> verdicts;
        std::vector<ViewerDevice> failed;
    };
    auto batch = std::make_shared<Batch>();
    batch->remaining = distinct.size();
    const std::string reason = autoStarted
        ? "automatic view-only reopen (" + std::to_string(distinct.size()) + " devices)"
        : "open together (" + std::to_string(distinct.size()) + " devices)";
    const OpenOrigin origin = personOpen && !autoStarted ? OpenOrigin::person : OpenOrigin::kovra;
    for (const auto& device : distinct) {
        const int token = services_.connectBegan(device.deviceId);
        // Every device mints at once; results are applied on the main loop as each one ends.
        auto child = [](ViewerModel* self, std::shared_ptr<bool> alive, std::shared_ptr<Batch> batch,
                         ViewerDevice device, int token, bool autoStarted, bool personOpen,
                         std::string reason, OpenOrigin origin) -> QCoro::Task<void> {
            auto ended = self->services_.connectEnded;
            const auto minting = self->services_.mint(device, personOpen && !autoStarted, {});
            const ViewerAPI::ConnectResult result = co_await minting;
            if (!*alive)
                co_return;
            auto now = self->dashboard_.multiConnecting.get();
            now.erase(device.deviceId);
            self->dashboard_.multiConnecting.set(now);
            if (!result.url) {
                const auto verdict = result.verdict.value_or(MintRetry::Verdict::deviceUnreachable);
                batch->failedNames.push_back(DeviceNaming::display(device));
                batch->verdicts.push_back(verdict);
                batch->failed.push_back(device);
                ended(device.deviceId, token,
                    result.verdict == MintRetry::Verdict::serviceUnreachable ? UsageConnectOutcome::timedOut
                                                                             : UsageConnectOutcome::failed);
            } else {
                const SessionRequest request { device.deviceId, DeviceNaming::display(device),
                    result.url->toString(QUrl::FullyEncoded).toStdString(), self->services_.appleHost(device),
                    isWindows(device), autoStarted };
                self->deliver(request, reason, false, origin);
            }
            if (--batch->remaining > 0 || batch->failed.empty())
                co_return;
            self->errorText.set(MintRetry::batchMessage(batch->verdicts, batch->failedNames, false));
            self->setRetry(
                [self, weak = std::weak_ptr<bool>(alive), failed = batch->failed, autoStarted, personOpen] {
                    if (auto held = weak.lock(); held && *held)
                        self->connectTogether(failed, autoStarted, personOpen);
                });
        }(this, alive_, batch, device, token, autoStarted, personOpen, reason, origin);
        (void)child;
    }
}

} // namespace kovra::viewer
