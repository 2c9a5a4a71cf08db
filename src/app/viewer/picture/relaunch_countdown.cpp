#include "app/viewer/picture/relaunch_countdown.h"

namespace kovra {
namespace {

// A computer without an updater: nothing is ever staged, so nothing counts.
class NoRelaunchCountdown final : public RelaunchCountdown {
public:
    const std::optional<UpdateRelaunchCardState>& card() const override { return none_; }
    void relaunchNow() override { }
    void snooze() override { }

private:
    std::optional<UpdateRelaunchCardState> none_;
};

std::function<RelaunchCountdown&()>& appSource()
{
    static std::function<RelaunchCountdown&()> source;
    return source;
}

} // namespace

RelaunchCountdown& RelaunchCountdown::app()
{
    if (const auto& source = appSource())
        return source();
    static auto* idle = new NoRelaunchCountdown();
    return *idle;
}

void RelaunchCountdown::setApp(std::function<RelaunchCountdown&()> source)
{
    appSource() = std::move(source);
}

} // namespace kovra
