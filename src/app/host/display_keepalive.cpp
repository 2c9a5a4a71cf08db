#include "app/host/display_keepalive.h"

namespace kovra {

namespace {
constexpr const char* kKeepaliveReason = "Kovra viewer connected";
}

platform::PowerAssertionId UserActivityAssertion::declare(
    platform::Power& power, const std::string& reason, platform::PowerAssertionId reusing)
{
    platform::PowerAssertionId id = reusing;
    if (power.declareUserActivity(reason, id) == platform::powerSuccess && id != 0) {
        if (reusing != 0 && id != reusing)
            power.release(reusing);
        return id;
    }
    if (reusing == 0)
        return 0;
    power.release(reusing);
    platform::PowerAssertionId fresh = 0;
    if (power.declareUserActivity(reason, fresh) == platform::powerSuccess)
        return fresh;
    return 0;
}

DisplayKeepalive::DisplayKeepalive(std::shared_ptr<platform::Power> power,
    std::function<void(const std::string&)> log, std::chrono::milliseconds tick)
    : power_(std::move(power))
    , log_(log ? std::move(log) : [](const std::string&) {})
    , tick_(tick)
{
}

DisplayKeepalive::~DisplayKeepalive()
{
    timer_.reset();
    if (power_ && assertionID_ != 0)
        power_->release(assertionID_);
}

void DisplayKeepalive::declare()
{
    if (power_)
        assertionID_ = UserActivityAssertion::declare(*power_, kKeepaliveReason, assertionID_);
}

void DisplayKeepalive::start()
{
    if (timer_)
        return;
    log_("display keepalive: waking the screen and holding off the screen saver every "
        + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(tick_).count())
        + "s while a viewer is connected");
    declare();
    timer_ = std::make_unique<QTimer>();
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { declare(); });
    timer_->start(tick_);
}

void DisplayKeepalive::stop()
{
    if (!timer_)
        return;
    timer_.reset();
    if (power_ && assertionID_ != 0)
        power_->release(assertionID_);
    assertionID_ = 0;
    log_("display keepalive: stopped (no viewer); the screen saver and display sleep are allowed again");
}

} // namespace kovra
