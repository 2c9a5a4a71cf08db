#include "cable/cable_display_server.h"

#include "cable/cable_interface.h"
#include "cable/cable_sealing.h"
#include "cable/cable_virtual_display.h"

#include <arpa/inet.h>
#include <cmath>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kovra::cable {

int CableDisplayServer::offeredHz(double reported)
{
    const int hz = std::isfinite(reported) ? int(std::lround(reported)) : 0;
    return hz < 24 || hz >= 120 ? 120 : hz;
}

std::optional<CableDisplayServer::Shape> CableDisplayServer::shape(
    platform::Displays* displays, uint32_t displayID)
{
    if (displayID == 0 || !displays)
        return std::nullopt;
    const auto mode = displays->currentMode(displayID);
    if (!mode || mode->pixelWidth < 16 || mode->pixelHeight < 16)
        return std::nullopt;
    return Shape { int(mode->pixelWidth), int(mode->pixelHeight), offeredHz(mode->refreshRate) };
}

std::vector<std::pair<std::string, std::string>> CableDisplayServer::ownAddresses()
{
    std::vector<std::pair<std::string, std::string>> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        out.emplace_back(text, i->ifa_name);
    }
    ::freeifaddrs(list);
    return out;
}

bool CableDisplayServer::isOwnCableAddress(const std::string& address)
{
    for (const auto& [a, interface] : ownAddresses())
        if (a == address && isCableInterface(interface))
            return true;
    return false;
}

std::shared_ptr<CableDisplayServer> CableDisplayServer::start(const std::string& viewer, uint32_t displayID,
    const std::string& bind, bool showsCursor, const Facilities& facilities, Log log,
    std::function<void(const std::shared_ptr<CableDisplayServer>&, bool)> onLive,
    std::function<void(const std::shared_ptr<CableDisplayServer>&, const std::string&)> onCaptureStopped,
    std::optional<ScreenAsk> ownScreen)
{
    auto server = std::shared_ptr<CableDisplayServer>(new CableDisplayServer());
    server->asked_ = ownScreen;
    std::optional<Shape> s;
    if (ownScreen) {
        auto screen = std::make_unique<CableVirtualDisplay>(facilities.xDisplay);
        screen->keepRecordsIn(facilities.screenRecords.empty() ? CableVirtualDisplay::defaultRecordsFolder()
                                                               : facilities.screenRecords);
        const std::string size = std::to_string(ownScreen->w) + "x" + std::to_string(ownScreen->h);
        if (const auto report
            = screen->create(ownScreen->w, ownScreen->h, ownScreen->hz, false, "Kovra Cable")) {
            log("cableDisplay: made a screen of its own for " + viewer + ": " + report->text()
                + "; displays now " + CableVirtualDisplay::onlineDisplays(facilities.xDisplay));
            displayID = report->displayID;
            s = Shape { report->pixelsWide, report->pixelsHigh, offeredHz(report->refreshHz) };
            server->ownScreen_ = std::move(screen);
        } else {
            log("cableDisplay: no screen of its own at " + size + " for " + viewer + " ("
                + screen->lastRefusal() + "); sending display " + std::to_string(displayID) + " instead");
        }
    }
    if (!s)
        s = shape(facilities.displays.get(), displayID);
    if (!s || s->w < 16 || s->h < 16) {
        log("cableDisplay: display " + std::to_string(displayID) + " has no usable mode");
        return nullptr;
    }
    const std::string secret = CableKeys::freshSecret();
    const std::weak_ptr<CableDisplayServer> weak = server;
    CableHost::Options o(bind, 0, secret);
    o.stripRows = 64;
    o.socketBufferBytes = 4 * 1024 * 1024;
    o.showsCursor = showsCursor;
    o.verifyEvery = 600;
    o.log = [log](const std::string& line) { log("cableDisplay: " + line); };
    o.onViewerLive = [weak, onLive](bool live) {
        if (auto self = weak.lock()) {
            self->setLive(live);
            if (onLive)
                onLive(self, live);
        }
    };
    o.onCaptureStopped = [weak, onCaptureStopped](const std::string& reason) {
        if (auto self = weak.lock()) {
            self->setLive(false);
            if (onCaptureStopped)
                onCaptureStopped(self, reason);
        }
    };
    o.capture = facilities.capture;
    o.power = facilities.power;
    server->host_ = std::make_unique<CableHost>(std::move(o));
    const auto port = server->host_->openListener();
    if (!port)
        return nullptr;
    try {
        server->host_->startCapture(displayID, s->w, s->h, s->hz);
    } catch (const std::exception& error) {
        log(std::string("cableDisplay: capture did not start: ") + error.what());
        server->host_->stop();
        return nullptr;
    }
    server->viewer_ = viewer;
    server->displayID_ = displayID;
    server->offer_ = Offer { int(*port), CableKeys::hex(secret), s->w, s->h, s->hz };
    CableHost* host = server->host_.get();
    server->serve_ = std::thread([host] {
        pthread_setname_np(pthread_self(), "cable.serve");
        host->serve();
    });
    return server;
}

CableDisplayServer::CableDisplayServer() = default;

CableDisplayServer::~CableDisplayServer()
{
    stop();
}

bool CableDisplayServer::live() const
{
    std::lock_guard g(lock_);
    return live_;
}

void CableDisplayServer::setLive(bool live)
{
    std::lock_guard g(lock_);
    live_ = live;
}

void CableDisplayServer::setShowsCursor(bool show)
{
    if (host_)
        host_->setShowsCursor(show);
}

void CableDisplayServer::stop()
{
    std::call_once(stopped_, [this] {
        if (host_)
            host_->stop();
        if (serve_.joinable()) {
            if (serve_.get_id() == std::this_thread::get_id())
                serve_.detach();
            else
                serve_.join();
        }
        if (ownScreen_)
            ownScreen_->destroy();
        setLive(false);
    });
}

} // namespace kovra::cable
