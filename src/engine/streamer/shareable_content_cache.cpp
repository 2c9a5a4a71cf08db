#include "engine/streamer/shareable_content_cache.h"

#include "engine/streamer/blocking_call.h"
#include "engine/streamer/screen_capture_kit_gate.h"

namespace kovra {

namespace {

const char* const refusedEntry = "the X screen list";

} // namespace

ShareableContentCache::Fetch ShareableContentCache::systemFetch(
    std::shared_ptr<platform::ScreenCapture> capture, double limitSeconds)
{
    return [capture, limitSeconds]() -> QCoro::Task<platform::ShareableContentPtr> {
        if (!capture) {
            throw platform::CaptureError(
                platform::CaptureError::Kind::unsupported, "no screen capture facility");
        }
        std::function<platform::ShareableContentPtr()> list
            = [capture] { return capture->shareableContent(false, false); };
        auto listing = runBlocking<platform::ShareableContentPtr>(
            std::move(list), limitSeconds, "the X screen list fetch");
        co_return co_await listing;
    };
}

ShareableContentCache::Fetch ShareableContentCache::gated(bool underTest, Fetch operation)
{
    return [underTest, operation]() -> QCoro::Task<platform::ShareableContentPtr> {
        if (underTest) {
            ScreenCaptureKitGate::refuse(refusedEntry);
        }
        const std::string label = "the X screen list fetch";
        auto settling = ScreenCaptureKitGate::waitOutLoginSettle(label, false);
        co_await settling;
        auto running = operation();
        co_return co_await running;
    };
}

std::shared_ptr<ShareableContentCache::Cache> ShareableContentCache::make(
    std::shared_ptr<platform::ScreenCapture> capture, std::chrono::duration<double> maxAge,
    double fetchLimitSeconds)
{
    return std::make_shared<Cache>(
        maxAge, gated(ScreenCaptureKitGate::isTestProcess(), systemFetch(capture, fetchLimitSeconds)));
}

} // namespace kovra
