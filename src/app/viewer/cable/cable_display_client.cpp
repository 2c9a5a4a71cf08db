#include "app/viewer/cable/cable_display_client.h"

#include "app/shell/diag_log.h"
#include "app/viewer/cable/cable_presenter.h"
#include "app/viewer/support/viewer_clock.h"
#include "cable/cable_viewer.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QTimer>

#include <thread>

namespace kovra::viewer {

CableDisplayClient::CableDisplayClient(const Clock* clock, QObject* parent)
    : QObject(parent)
    , clock_(clock ? clock : &Clock::system())
{
    trace_.log = [this](const std::string& text) { line(text); };
}

CableDisplayClient::~CableDisplayClient()
{
    teardown("the session went away");
}

CablePresenter* CableDisplayClient::presenter() const
{
    return presenterGuard_ ? presenter_ : nullptr;
}

void CableDisplayClient::setClock(const Clock* clock)
{
    clock_ = clock ? clock : &Clock::system();
}

double CableDisplayClient::uptime() const
{
    return clock_->uptime();
}

void CableDisplayClient::line(const std::string& text) const
{
    const std::string full = "cable display (" + deviceName + "): " + text;
    if (log)
        log(full);
    else
        DiagLog::shared().log(full);
}

bool CableDisplayClient::enabled() const
{
    return cablerules::Switches::read(settings).enabled;
}

std::optional<cablerules::LocalLink> CableDisplayClient::localLink(const std::string& host) const
{
    return cablerules::localLink(host, addresses ? addresses() : cablerules::systemAddresses());
}

void CableDisplayClient::tick(const Tick& facts, const Send& send)
{
    if (facts.eligible) {
        if (live_) {
            statsTick(facts.now, facts.windowVisible, send);
            return;
        }
        if (!viewer_ && !connecting_ && !gaveUp_ && facts.now >= holdUntil_
            && (!lastAskAt_ || facts.now - *lastAskAt_ >= cablerules::kAskSpacingSeconds)) {
            lastAskAt_ = facts.now;
            asked_ = true;
            nlohmann::json ask { { "t", "cableDisplay" }, { "on", true },
                { "v", cable::cableProtocolVersion } };
            if (facts.via)
                ask["via"] = *facts.via;
            send(ask);
        }
        return;
    }
    if (asked_ || viewer_ || connecting_) {
        teardown("this session no longer wants it");
        send({ { "t", "cableDisplay" }, { "on", false } });
        asked_ = false;
    }
}

void CableDisplayClient::handle(
    const nlohmann::json& message, const std::optional<std::string>& hostAddress, double now)
{
    const bool offer = message.is_object() && message.contains("on") && message["on"].is_boolean()
        && message["on"].get<bool>();
    if (!offer) {
        const auto r = cablerules::refusal(message);
        line("the host said no or ended it: " + r.reason + " (" + r.message + ")");
        if (r.giveUp) {
            gaveUp_ = true;
            return;
        }
        holdUntil_ = std::max(holdUntil_, now + r.hold);
        if (r.tearDown)
            teardown("the host ended the stream");
        return;
    }
    const auto usable = cablerules::usableOffer(message, hostAddress.has_value(), asked_);
    if (!usable) {
        line("an offer this session cannot use; ignored");
        return;
    }
    if (offerInUse_ == usable->identity() && (viewer_ || connecting_))
        return;
    teardown("the host offered a new stream");
    offerInUse_ = usable->identity();
    connecting_ = true;
    const int g = ++generation_;
    const auto link = localLink(*hostAddress);
    if (!link) {
        line("no interface on this computer shares a link with " + *hostAddress
            + "; the encoded picture stays");
        offerInUse_.reset();
        connecting_ = false;
        holdUntil_ = now + cablerules::kNoLinkHold;
        return;
    }
    cable::CableViewer::Options o(*hostAddress, usable->port, usable->secret);
    o.bindLocal = link->address;
    o.bindInterface = link->interface;
    o.verify = true;
    o.log = [this, name = deviceName, self = QPointer<CableDisplayClient>(this)](const std::string& text) {
        const std::string full = "cable display (" + name + "): " + text;
        // The viewer logs from its own threads: the ring takes lines from any thread.
        DiagLog::shared().log(full);
    };
    auto viewer = std::make_shared<cable::CableViewer>(std::move(o));
    line("connecting to " + *hostAddress + ":" + std::to_string(usable->port) + " from " + link->address
        + " on " + link->interface);
    std::thread([viewer, g, self = QPointer<CableDisplayClient>(this)] {
        const bool ok = viewer->connect();
        QMetaObject::invokeMethod(qApp, platform::handedOver([viewer, g, ok, self] {
            if (!self || self->generation_ != g) {
                if (ok)
                    viewer->stop();
                return;
            }
            self->connecting_ = false;
            if (ok) {
                self->begin(viewer, g);
                return;
            }
            self->line("could not connect; the encoded picture stays");
            self->offerInUse_.reset();
            self->holdUntil_ = self->uptime() + cablerules::kConnectFailHold;
        }),
            Qt::QueuedConnection);
    }).detach();
}

void CableDisplayClient::begin(std::shared_ptr<cable::CableViewer> viewer, int g)
{
    const auto config = viewer->config();
    const auto sw = cablerules::Switches::read(settings);
    if (!CablePresenter::canDraw()) {
        line("no OpenGL for the picture; the encoded picture stays");
        viewer->stop();
        offerInUse_.reset();
        gaveUp_ = true;
        return;
    }
    presenter_ = new CablePresenter(viewer, { !sw.immediate, sw.drawables, sw.traceSweep });
    presenterGuard_ = presenter_;
    presenter_->hide();
    size_ = { double(config.width), double(config.height) };
    viewer_ = viewer;
    // The threads keep the viewer alive until its loops return; stopping it makes them return.
    std::thread([viewer, g, self = QPointer<CableDisplayClient>(this)] {
        viewer->readLoop();
        QMetaObject::invokeMethod(qApp, platform::handedOver([g, self] {
            if (self)
                self->streamEnded(g);
        }),
            Qt::QueuedConnection);
    }).detach();
    std::thread([viewer] { viewer->pingLoop(0.25); }).detach();
    const double startedAt = uptime();
    firstFrameTimer_ = new QTimer(this);
    firstFrameTimer_->setInterval(20);
    connect(
        firstFrameTimer_, &QTimer::timeout, this, [this, g, startedAt] { firstFrameCheck(g, startedAt); });
    firstFrameTimer_->start();
}

void CableDisplayClient::firstFrameCheck(int g, double startedAt)
{
    if (generation_ != g || !presenter() || !viewer_) {
        if (firstFrameTimer_)
            firstFrameTimer_->deleteLater();
        firstFrameTimer_ = nullptr;
        return;
    }
    const double t = uptime();
    switch (cablerules::firstFrameStep(viewer_->frameCount(), t - startedAt)) {
    case cablerules::FirstFrame::wait:
        return;
    case cablerules::FirstFrame::timedOut:
        ++shortLived_;
        teardown("no frame arrived in five seconds");
        holdUntil_ = uptime() + cablerules::holdAfterNoFrame(shortLived_);
        return;
    case cablerules::FirstFrame::live:
        break;
    }
    firstFrameTimer_->deleteLater();
    firstFrameTimer_ = nullptr;
    live_ = true;
    lastStatsAt_ = liveSince_ = t;
    viewer_->drainTimings();
    presenter()->drain();
    presenter()->drainAsks();
    if (onPicture)
        onPicture(presenter());
    presenter()->redraw();
    const auto c = viewer_->config();
    line("LIVE: " + std::to_string(c.width) + "x" + std::to_string(c.height)
        + " pixels, every pixel exact, up to " + std::to_string(c.refreshHz) + " frames a second"
        + (cablerules::Switches::read(settings).immediate ? ", frames shown the moment they are drawn" : ""));
}

void CableDisplayClient::streamEnded(int g)
{
    if (generation_ != g)
        return;
    const double t = uptime();
    if (live_ && t - liveSince_ >= cablerules::kLongEnoughLiveSeconds)
        shortLived_ = 0;
    else
        ++shortLived_;
    teardown("the stream ended");
    holdUntil_ = t + cablerules::holdAfterStreamEnd(shortLived_);
}

void CableDisplayClient::teardown(const std::string& reason)
{
    ++generation_;
    if (firstFrameTimer_) {
        firstFrameTimer_->stop();
        firstFrameTimer_->deleteLater();
        firstFrameTimer_ = nullptr;
    }
    const bool running = viewer_ || connecting_;
    // The presenter stops drawing before the viewer stops; the viewer lives on in the presenter
    // and the cable threads until the last of them lets it go.
    if (presenter())
        presenter()->stop();
    if (viewer_)
        viewer_->stop();
    connecting_ = false;
    offerInUse_.reset();
    closeTrace("the picture stopped");
    trace_.full = false;
    CablePresenter* gone = presenter();
    presenter_ = nullptr;
    presenterGuard_.clear();
    viewer_.reset();
    if (live_) {
        live_ = false;
        lastEnding_ = ++endings_;
        if (onPicture)
            onPicture(nullptr);
    }
    if (gone)
        gone->deleteLater();
    if (running)
        line("stopped (" + reason + "); the encoded picture carries on");
}

void CableDisplayClient::clearAskState(bool rejoined)
{
    asked_ = false;
    if (!rejoined)
        return;
    gaveUp_ = false;
    holdUntil_ = 0;
    shortLived_ = 0;
    undrawnWindows_ = 0;
    lastEnding_.reset();
}

} // namespace kovra::viewer
