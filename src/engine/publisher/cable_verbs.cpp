#include "engine/publisher/cable_verbs.h"

#include "cable/cable_clock.h"
#include "engine/publisher/host_announcements.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <future>

namespace kovra {

namespace {

constexpr double kParkBrokenPause = 30;

} // namespace

struct CableVerbs::Queue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool quit = false;
    bool timerOn = false;
    double nextTick = 0;
    double tickSeconds = 1;
    std::function<double()> uptime;
    std::function<void()> onTick;
};

std::shared_ptr<CableVerbs> CableVerbs::create(Leg leg)
{
    auto verbs = std::shared_ptr<CableVerbs>(new CableVerbs(std::move(leg)));
    const std::weak_ptr<CableVerbs> weak = verbs;
    verbs->queue_->onTick = [weak] {
        if (auto self = weak.lock())
            self->tick();
    };
    verbs->thread_ = std::thread([queue = verbs->queue_] {
        pthread_setname_np(pthread_self(), "cable.display");
        runQueue(queue);
    });
    return verbs;
}

CableVerbs::CableVerbs(Leg leg)
    : leg_(std::move(leg))
    , queue_(std::make_shared<Queue>())
{
    if (!leg_.isOwnCableAddress)
        leg_.isOwnCableAddress
            = [](const std::string& a) { return cable::CableDisplayServer::isOwnCableAddress(a); };
    if (!leg_.uptime)
        leg_.uptime = [] { return cable::hostNow(); };
    queue_->uptime = leg_.uptime;
    queue_->tickSeconds = leg_.tickSeconds;
}

CableVerbs::~CableVerbs()
{
    {
        std::lock_guard g(queue_->lock);
        queue_->quit = true;
        queue_->wake.notify_all();
    }
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach(); // the thread only touches the queue, which it holds
        else
            thread_.join();
    }
    for (auto& h : helpers_) {
        if (!h.thread.joinable())
            continue;
        if (h.thread.get_id() == std::this_thread::get_id())
            h.thread.detach();
        else
            h.thread.join();
    }
    if (box_)
        box_->stop();
    if (parkWant_ && leg_.setCablePark)
        leg_.setCablePark(false, parkOwner_);
}

void CableVerbs::post(std::function<void()> task)
{
    std::lock_guard g(queue_->lock);
    if (queue_->quit)
        return;
    queue_->tasks.push_back(std::move(task));
    queue_->wake.notify_all();
}

void CableVerbs::spawnHelper(std::function<void()> work)
{
    for (auto it = helpers_.begin(); it != helpers_.end();)
        if (it->done->load()) {
            it->thread.join();
            it = helpers_.erase(it);
        } else {
            ++it;
        }
    auto done = std::make_shared<std::atomic<bool>>(false);
    helpers_.push_back({ std::thread([work = std::move(work), done] {
                            work();
                            *done = true;
                        }),
        done });
}

void CableVerbs::startTimer()
{
    std::lock_guard g(queue_->lock);
    if (queue_->timerOn)
        return;
    queue_->timerOn = true;
    queue_->nextTick = queue_->uptime() + queue_->tickSeconds;
    queue_->wake.notify_all();
}

void CableVerbs::runQueue(const std::shared_ptr<Queue>& q)
{
    std::unique_lock g(q->lock);
    while (!q->quit) {
        if (!q->tasks.empty()) {
            auto task = std::move(q->tasks.front());
            q->tasks.pop_front();
            g.unlock();
            task();
            task = nullptr; // its holds go here, on this thread, before the lock is taken again
            g.lock();
            continue;
        }
        if (q->timerOn) {
            const double wait = q->nextTick - q->uptime();
            if (wait <= 0) {
                q->nextTick += q->tickSeconds;
                g.unlock();
                q->onTick();
                g.lock();
                continue;
            }
            q->wake.wait_for(g, std::chrono::duration<double>(wait));
        } else {
            q->wake.wait(g);
        }
    }
}

std::string CableVerbs::refusalMessage(const std::string& reason)
{
    if (reason == "os")
        return "This computer's system is too old for the cable display.";
    if (reason == "closed")
        return "This computer is no longer sharing on the cable.";
    if (reason == "version")
        return "This computer and the viewer speak different cable display versions; update Kovra on both.";
    if (reason == "leg")
        return "The cable display runs on the Thunderbolt cable only.";
    if (reason == "address")
        return "The cable address is not known yet.";
    if (reason == "display")
        return "This computer has no display to send right now.";
    if (reason == "busy")
        return "Another device is using the cable display.";
    if (reason == "capture")
        return "The cable display could not start capturing.";
    return reason;
}

nlohmann::json CableVerbs::offerPayload(const cable::CableDisplayServer::Offer& offer)
{
    return HostAnnouncements::cableOfferPayload(
        offer.port, offer.keyHex, offer.width, offer.height, offer.hz);
}

std::shared_ptr<cable::CableDisplayServer> CableVerbs::currentServer()
{
    auto answer = std::make_shared<std::promise<std::shared_ptr<cable::CableDisplayServer>>>();
    auto future = answer->get_future();
    post([this, answer] { answer->set_value(box_); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return nullptr;
    return future.get();
}

std::optional<CableVerbs::ScreenAsk> CableVerbs::screenAsk(
    std::optional<int64_t> pxW, std::optional<int64_t> pxH, std::optional<int64_t> hz)
{
    const auto side = [](const std::optional<int64_t>& v) { return v && *v >= 16 && *v <= 8192; };
    if (!side(pxW) || !side(pxH))
        return std::nullopt;
    return ScreenAsk { int(*pxW), int(*pxH), hz && *hz >= 24 && *hz <= 120 ? int(*hz) : 60 };
}

void CableVerbs::handleCableDisplay(bool on, std::optional<int64_t> version, std::optional<std::string> via,
    std::optional<std::string> asker, std::optional<ScreenAsk> screen)
{
    if (!asker || asker->empty()) {
        leg_.log("cableDisplay: verb with no attributable sender; ignored");
        return;
    }
    // Linux has no "os" refusal: every supported system can send the cable picture.
    const std::weak_ptr<CableVerbs> weak = weak_from_this();
    post([weak, on, version, via = std::move(via), asker = *asker, screen] {
        if (auto self = weak.lock())
            self->ask(on, version, via, asker, screen);
    });
}

void CableVerbs::decline(const std::string& asker, const std::string& reason)
{
    leg_.log("cableDisplay: declined for " + asker + ": " + reason);
    leg_.send(asker,
        { { "t", "cableDisplay" }, { "on", false }, { "reason", reason },
            { "message", refusalMessage(reason) } });
}

bool CableVerbs::unchanged(const cable::CableDisplayServer& server, uint32_t sharedDisplay) const
{
    // A screen of its own stays the picture whichever display the shared capture moves to.
    if (!server.onOwnScreen() && sharedDisplay != server.displayID())
        return false;
    const auto shape = cable::CableDisplayServer::shape(leg_.facilities.displays.get(), server.displayID());
    return shape && shape->w == server.offer().width && shape->h == server.offer().height;
}

bool CableVerbs::viewerInRoom(const std::string& viewer) const
{
    for (const auto& id : leg_.roomViewers())
        if (id == viewer)
            return true;
    return false;
}

void CableVerbs::ask(bool on, std::optional<int64_t> version, std::optional<std::string> via,
    std::string asker, std::optional<ScreenAsk> screen)
{
    if (!on) {
        end(asker, "the viewer turned it off");
        return;
    }
    if (closed_)
        return decline(asker, "closed");
    if (!version || *version != 1)
        return decline(asker, "version");
    std::string address;
    if (via && !via->empty()) {
        if (!leg_.isOwnCableAddress(*via))
            return decline(asker, "leg");
        address = *via;
    } else if (leg_.legName == "cable") {
        const QString host = QUrl(QString::fromStdString(leg_.connectedURL())).host();
        const QStringList parts = host.split('.');
        const bool dotted = parts.size() == 4
            && std::all_of(parts.begin(), parts.end(), [](const QString& p) { return !p.isEmpty(); });
        if (!dotted || host.startsWith("127."))
            return decline(asker, "address");
        address = host.toStdString();
    } else {
        return decline(asker, "leg");
    }
    const uint32_t display = leg_.capturedDisplay();
    const auto shape = cable::CableDisplayServer::shape(leg_.facilities.displays.get(), display);
    // A screen of its own does not need the shared display (the start says so if it falls back).
    if (!shape && !screen)
        return decline(asker, "display");
    if (box_) {
        if (box_->viewer() != asker && viewerInRoom(box_->viewer()))
            return decline(asker, "busy");
        // The same viewer asking for the same picture, which has not changed: the same offer.
        if (box_->viewer() == asker && box_->askedScreen() == screen && unchanged(*box_, display)) {
            leg_.send(asker, offerPayload(box_->offer()));
            return;
        }
    }
    if (startingFor_)
        return;
    if (box_)
        endCurrent("a new stream was asked for", false);
    const uint64_t gen = ++startGen_;
    startingFor_ = asker;
    const bool showsCursor = leg_.wantsCursor ? leg_.wantsCursor() : true;
    const std::weak_ptr<CableVerbs> weak = weak_from_this();
    auto onLive = [weak](const std::shared_ptr<cable::CableDisplayServer>& server, bool live) {
        if (auto self = weak.lock())
            self->post([weak, server, live] {
                if (auto me = weak.lock())
                    me->liveChanged(server, live);
            });
    };
    auto onStopped
        = [weak](const std::shared_ptr<cable::CableDisplayServer>& server, const std::string& reason) {
              if (auto self = weak.lock())
                  self->post([weak, server, reason] {
                      if (auto me = weak.lock(); me && me->box_ == server)
                          me->endCurrent("its capture stopped (" + reason + ")", true);
                  });
          };
    spawnHelper([weak, gen, asker, display, address, showsCursor, facilities = leg_.facilities,
                    log = leg_.log, onLive, onStopped, screen] {
        auto server = cable::CableDisplayServer::start(
            asker, display, address, showsCursor, facilities, log, onLive, onStopped, screen);
        auto self = weak.lock();
        if (!self) {
            if (server)
                server->stop();
            return;
        }
        self->post([weak, server, gen, asker, address] {
            auto me = weak.lock();
            if (!me) {
                if (server)
                    server->stop();
                return;
            }
            const bool current = gen == me->startGen_ && !me->closed_;
            if (!server) {
                if (current) {
                    me->startingFor_.reset();
                    me->decline(asker, "capture");
                }
                return;
            }
            if (!current) {
                me->leg_.log(
                    "cableDisplay: a start for " + asker + " was overtaken before it finished; stopping it");
                me->stopServer(server);
                return;
            }
            me->startingFor_.reset();
            me->box_ = server;
            me->idleTicks_ = 0;
            const auto& o = server->offer();
            me->leg_.log("cableDisplay: serving " + asker + " display " + std::to_string(server->displayID())
                + " " + std::to_string(o.width) + "x" + std::to_string(o.height) + " @" + std::to_string(o.hz)
                + " on " + address + ":" + std::to_string(o.port));
            me->leg_.send(asker, offerPayload(o));
            if (!me->closed_)
                me->startTimer();
        });
    });
}

void CableVerbs::stopServer(std::shared_ptr<cable::CableDisplayServer> server)
{
    // Stopping joins the serving thread (up to a quarter second): off the queue.
    spawnHelper([server = std::move(server)] { server->stop(); });
}

void CableVerbs::endFor(const std::string& viewer, const std::string& reason)
{
    const std::weak_ptr<CableVerbs> weak = weak_from_this();
    post([weak, viewer, reason] {
        if (auto self = weak.lock())
            self->end(viewer, reason);
    });
}

void CableVerbs::end(const std::string& viewer, const std::string& reason)
{
    if (startingFor_ == viewer) {
        ++startGen_;
        startingFor_.reset();
    }
    if (box_ && box_->viewer() == viewer)
        endCurrent(reason, true);
}

void CableVerbs::endCurrent(const std::string& reason, bool tellViewer)
{
    if (!box_) {
        setPark(false);
        return;
    }
    auto server = std::move(box_);
    box_.reset();
    idleTicks_ = 0;
    setPark(false);
    leg_.log("cableDisplay: ending the stream for " + server->viewer() + " (" + reason + ")");
    if (tellViewer)
        leg_.send(server->viewer(),
            { { "t", "cableDisplay" }, { "on", false }, { "reason", "ended" }, { "message", reason } });
    stopServer(std::move(server));
}

void CableVerbs::liveChanged(const std::shared_ptr<cable::CableDisplayServer>& server, bool live)
{
    if (server != box_)
        return;
    leg_.log("cableDisplay: " + server->viewer()
        + (live ? " is receiving the cable picture" : " stopped receiving the cable picture"));
    setPark(live && leg_.viewingDevices() < 2);
}

void CableVerbs::tick()
{
    if (!box_) {
        setPark(false);
        return;
    }
    if (!unchanged(*box_, leg_.capturedDisplay()))
        return endCurrent("the display changed", true);
    if (!viewerInRoom(box_->viewer()))
        return endCurrent("its viewer is no longer in the room", true);
    const bool live = box_->live();
    if (live) {
        idleTicks_ = 0;
    } else if (++idleTicks_ > 9) {
        return endCurrent("its viewer has not been receiving it for ten seconds", true);
    }
    setPark(live && leg_.viewingDevices() < 2);
    // The pointer follows the shared capture's setting (the viewer's afterimage switch).
    if (leg_.wantsCursor)
        box_->setShowsCursor(leg_.wantsCursor());
    if (++ticks_ % 60 == 0 && live) {
        const auto c = box_->host().snapshot();
        leg_.log("cableDisplay: " + std::to_string(c.sent) + " frames sent of " + std::to_string(c.captured)
            + " captured, " + std::to_string(c.keyframes) + " whole, " + std::to_string(c.bytesSent / 1000000)
            + " MB, " + std::to_string(c.unchanged)
            + " captured with no changed pixel (not sent), strips compared " + "pixel by pixel: "
            + std::to_string(c.reportMissedStrips) + " changed outside the system's report, "
            + std::to_string(c.reportSparedStrips) + " it named were the same, shared capture "
            + (leg_.anyCablePark() ? "parked" : "running beside it"));
    }
}

void CableVerbs::setPark(bool park)
{
    const bool held = leg_.holdsCablePark(parkOwner_);
    if (park) {
        if (parkWant_) {
            if (held) {
                parkBrokenAt_.reset();
                return;
            }
            const double now = leg_.uptime();
            if (!parkBrokenAt_) {
                parkBrokenAt_ = now;
                leg_.log("cableDisplay: the shared capture was woken while the cable picture is live; "
                         "leaving it for "
                    + std::to_string(int(kParkBrokenPause)) + " s");
                return;
            }
            if (now - *parkBrokenAt_ < kParkBrokenPause)
                return;
        }
        parkWant_ = true;
        parkBrokenAt_.reset();
        leg_.setCablePark(true, parkOwner_);
        return;
    }
    if (!parkWant_ && !held) {
        parkBrokenAt_.reset();
        return;
    }
    parkWant_ = false;
    parkBrokenAt_.reset();
    leg_.setCablePark(false, parkOwner_);
}

void CableVerbs::close()
{
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    post([this, done] {
        closed_ = true;
        ++startGen_;
        startingFor_.reset();
        {
            std::lock_guard g(queue_->lock);
            queue_->timerOn = false;
        }
        endCurrent("this computer stopped sharing on the cable", false);
        done->set_value();
    });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        leg_.log("cableDisplay: the cable queue did not answer the close within 5 s");
}

} // namespace kovra
