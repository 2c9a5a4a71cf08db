// The host's once-a-second account of its sender ("pipe:" in the log, "linkstat" to the viewers)
// on a real encode road: every stage figure is filled, on H.264 and after the swap to H.265.
#include "engine/publisher/publisher.h"
#include "leg_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::PublisherLegTest;
using kovra::test::pumpUntil;

namespace kovra {
namespace {

// A pipe line whose capture and sender rates, encode time and limitation are all known, on the
// codec named.
bool hasFilledPipeLine(const std::string& log, const std::string& mime)
{
    static const std::regex filled(
        R"(^pipe: cap [0-9]+fps -> enc [0-9]+fps @ [1-9][0-9]*x[1-9][0-9]*, )"
        R"(encMs [0-9]+\.[0-9], limited=(none|cpu) \[none [0-9.]+s / cpu [0-9.]+s / )"
        R"(bw [0-9.]+s / other [0-9.]+s\], .*)");
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        if (std::regex_match(line, filled) && line.find(mime) != std::string::npos)
            return true;
    return false;
}

bool pipeLineEndsWith(const std::string& log, const std::string& tail)
{
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("pipe: ", 0) == 0 && line.size() >= tail.size()
            && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

// A "linkstat" the viewer got with the same figures.
bool hasFilledLinkStat(const test::ScriptedViewer& viewer)
{
    for (const auto& m : viewer.messages()) {
        if (m.type != "linkstat")
            continue;
        const auto j = nlohmann::json::parse(m.data, nullptr, false);
        if (j.is_object() && j.contains("capFps") && j.contains("encFps") && j.contains("encMs")
            && j.value("limited", "") != "")
            return true;
    }
    return false;
}

TEST_F(PublisherLegTest, EveryStageOfThePipeIsFilledOnH264AndOnH265)
{
    // A line comes on a change of the limit, else every pipe interval (10 s unless set; here 1 s).
    tuneLeg_ = [](PublisherOptions& options) { options.pipeLogInterval = 1.0; };
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    ASSERT_TRUE(pumpUntil([&] { return lan->published(); }, 30s));
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(test::picturesFollowTheScreen(*watcher, 5, 2, 30s));

    EXPECT_TRUE(pumpUntil([&] { return hasFilledPipeLine(lines("lan").dump(), "video/H264"); }, 40s))
        << lines("lan").dump();
    EXPECT_TRUE(pumpUntil([&] { return hasFilledLinkStat(*watcher); }, 20s));

    lan->codecDeclarations().declare("viewer-1", true, std::nullopt);
    lan->reconcileCodec(std::nullopt);
    ASSERT_TRUE(pumpUntil([&] { return lan->published() && lan->videoCodec() == "h265"; }, 30s))
        << lines("lan").dump();
    EXPECT_TRUE(pumpUntil([&] { return hasFilledPipeLine(lines("lan").dump(), "video/H265"); }, 40s))
        << lines("lan").dump();

    // The line ends with the capture's fit: a long edge the viewer asked for shows as explicit.
    await(watcher->sendJson({ { "t", "quality" }, { "maxDim", 640 } }, true, { "mac-host-lan" }), 10s);
    EXPECT_TRUE(pumpUntil([&] { return pipeLineEndsWith(lines("lan").dump(), ", fit=explicit"); }, 40s))
        << lines("lan").dump();
}

} // namespace
} // namespace kovra
