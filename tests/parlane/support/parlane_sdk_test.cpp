#include "parlane/support/parlane_sdk.h"

#include <gtest/gtest.h>

using namespace parlane;

namespace {

class CountingTracer final : public Tracing {
public:
    std::shared_ptr<Span> beginSpan(const std::string& label) override
    {
        labels.push_back(label);
        return std::make_shared<Span>(label);
    }
    std::vector<std::string> labels;
};

} // namespace

TEST(ParlaneSdkTest, TracerInstalledBeforeFirstUseIsKeptLaterOnesAreNot)
{
    EXPECT_EQ(ParlaneSDK::version, "2.16.0");
    EXPECT_EQ(ParlaneSDK::ffiVersion(), "2.16.0");
    EXPECT_EQ(&ParlaneSDK::ffiVersion(), &ParlaneSDK::ffiVersion()); // read once, then kept
    auto first = std::make_shared<CountingTracer>();
    ParlaneSDK::setTracing(first);
    EXPECT_EQ(ParlaneSDK::tracing(), first);
    if (&sharedTracing() != first.get()) {
        GTEST_SKIP() << "the shared tracer was taken before this test";
    }
    sharedTracing().beginSpan("connect");
    ParlaneSDK::setTracing(std::make_shared<LoggingTracer>());
    EXPECT_NE(ParlaneSDK::tracing(), first); // the setting changes...
    EXPECT_EQ(&sharedTracing(), first.get()); // ...but the tracer in use stays
    EXPECT_EQ(first->labels, (std::vector<std::string> { "connect" }));
}
