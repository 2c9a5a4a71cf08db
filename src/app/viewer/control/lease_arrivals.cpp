#include "app/viewer/control/lease_arrivals.h"

#include "engine/input/input_clocks.h"
#include "platform/power_events.h"
#include "platform/thread_handover.h"
#include "platform/unlock_events.h"

#include <QCoreApplication>
#include <QThread>

namespace kovra::viewer::control {

namespace {

void onMainThread(std::function<void()> fn)
{
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        fn();
    else
        QMetaObject::invokeMethod(app, platform::handedOver(std::move(fn)), Qt::QueuedConnection);
}

} // namespace

std::unique_ptr<LeaseArrivalWatch> LeaseArrivalWatch::start(Arrived arrived, const Clock& clock)
{
    std::unique_ptr<LeaseArrivalWatch> watch(new LeaseArrivalWatch());
    watch->alive_ = std::make_shared<bool>(true);
    auto alive = watch->alive_;
    auto shared = std::make_shared<Arrived>(std::move(arrived));
    watch->handsObserver_
        = HardwareInputClock::addHandsArrivedObserver([alive, shared](const std::string& kind, double at) {
              onMainThread([alive, shared, kind, at] {
                  if (*alive)
                      (*shared)(kind == "key" ? Arrival::key : Arrival::pointer, at);
              });
          });
    const Clock* clockPtr = &clock;
    watch->power_ = platform::createPowerEvents();
    watch->power_->start([alive, shared, clockPtr](platform::PowerEvent event) {
        if (event != platform::PowerEvent::didWake)
            return;
        onMainThread([alive, shared, clockPtr] {
            if (*alive)
                (*shared)(Arrival::wake, clockPtr->uptime());
        });
    });
    watch->unlock_ = platform::createUnlockEvents();
    watch->unlock_->start([alive, shared, clockPtr] {
        onMainThread([alive, shared, clockPtr] {
            if (*alive)
                (*shared)(Arrival::unlock, clockPtr->uptime());
        });
    });
    return watch;
}

LeaseArrivalWatch::~LeaseArrivalWatch()
{
    if (alive_)
        *alive_ = false;
    if (handsObserver_ >= 0)
        HardwareInputClock::removeHandsArrivedObserver(handsObserver_);
    if (power_)
        power_->cancel();
    if (unlock_)
        unlock_->cancel();
}

} // namespace kovra::viewer::control
