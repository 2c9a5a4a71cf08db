#include "app/viewer/input/banner_hush.h"

#include "app/shell/diag_log.h"
#include "app/shell/launch_sequence.h"
#include "app/shell/quit_sequence.h"
#include "platform/banner_hold.h"

namespace kovra::viewer {

DesktopBannerHush::DesktopBannerHush(std::unique_ptr<platform::BannerHold> hold, Log log)
    : hold_(std::move(hold))
    , log_(std::move(log))
{
}

DesktopBannerHush::~DesktopBannerHush() = default;

DesktopBannerHush& DesktopBannerHush::shared()
{
    static auto* hush = new DesktopBannerHush(
        std::make_unique<platform::BannerHold>(platform::BannerHold::defaultStateFile()),
        [](const std::string& line) { DiagLog::shared().log(line); });
    return *hush;
}

void DesktopBannerHush::hold(const std::string& reason)
{
    if (hold_->holding())
        return;
    std::string error;
    if (!hold_->hold(error)) {
        log_("hostlock: banners NOT held (" + error + "); notifications show as usual");
        return;
    }
    log_("hostlock: this computer's banners held (" + reason + "); they show when the lock ends");
}

void DesktopBannerHush::release(const std::string& reason)
{
    if (!hold_->holding())
        return;
    hold_->release();
    log_("hostlock: this computer's banners back (" + reason + ")");
}

bool DesktopBannerHush::holding() const
{
    return hold_->holding();
}

std::optional<std::string> DesktopBannerHush::unavailable()
{
    const auto offer = hold_->offer();
    if (offer.means == platform::BannerHold::Means::none)
        return offer.reason;
    return std::nullopt;
}

void DesktopBannerHush::restoreLeftover()
{
    if (const auto line = hold_->restoreLeftover())
        log_(*line);
}

void installBannerHushSteps(LaunchSequence& launch, QuitSequence& quit)
{
    launch.fill(QString::fromLatin1(LaunchAnchor::notificationCenterResume), QStringLiteral("banner hold"),
        []() -> std::optional<int> {
            DesktopBannerHush::shared().restoreLeftover();
            return std::nullopt;
        });
    quit.fill(QString::fromLatin1(QuitAnchor::notificationHush), QStringLiteral("banners"),
        std::chrono::milliseconds(2500), [](QuitDone done) {
            DesktopBannerHush::shared().release("Kovra is quitting");
            done();
        });
}

} // namespace kovra::viewer
