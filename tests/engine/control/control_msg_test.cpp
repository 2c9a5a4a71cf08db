// Strict decoding of viewer control messages and the verb-only peeks.
#include "engine/control/control_msg.h"

#include <gtest/gtest.h>

#include <functional>

namespace kovra {
namespace {

struct DecodeCase {
    const char* name;
    const char* json;
    bool decodes;
    std::function<bool(const ControlMsg&)> check = {};
};

TEST(ControlMsgTest, DecodesStrictlyByFieldType)
{
    const DecodeCase cases[] = {
        { "integer fps target", R"({"t":"fps","target":30})", true, [](auto& m) { return m.target == 30; } },
        { "string fps target", R"({"t":"fps","target":"30"})", false },
        { "fractional fps target", R"({"t":"fps","target":30.5})", false },
        { "zero fraction names the integer", R"({"t":"fps","target":30.0})", true,
            [](auto& m) { return m.target == 30; } },
        { "display id -1", R"({"t":"display","id":-1})", false },
        { "display id past 32 bits", R"({"t":"display","id":4294967296})", false },
        { "display id at the 32-bit top", R"({"t":"display","id":4294967295})", true,
            [](auto& m) { return m.id == 4294967295u; } },
        { "curtain on as number", R"({"t":"curtain","on":1})", false },
        { "curtain on as string", R"({"t":"curtain","on":"true"})", false },
        { "curtain on true", R"({"t":"curtain","on":true})", true, [](auto& m) { return m.on == true; } },
        { "unknown nested key ignored", R"({"t":"cap","h265":true,"extra":{"a":[1,2]}})", true,
            [](auto& m) { return m.h265 == true; } },
        { "empty object", R"({})", false },
        { "null verb", R"({"t":null})", false },
        { "numeric verb", R"({"t":5})", false },
        { "empty verb", R"({"t":""})", true, [](auto& m) { return m.t.empty(); } },
        { "null counts as absent", R"({"t":"viewport","x":null,"y":0.25})", true,
            [](auto& m) { return !m.x && m.y == 0.25; } },
        { "names with a null element", R"({"t":"appIcon","names":["a",null]})", false },
        { "names with a number", R"({"t":"appIcon","names":["a",1]})", false },
        { "empty names", R"({"t":"appIcon","names":[]})", true,
            [](auto& m) { return m.names && m.names->empty(); } },
        { "takeover 2 is no", R"({"t":"captureApp","takeover":2})", true,
            [](auto& m) { return m.takeover == 2 && !m.takeoverAsked(); } },
        { "takeover 1 is yes", R"({"t":"captureApp","takeover":1})", true,
            [](auto& m) { return m.takeoverAsked(); } },
        { "top-level array", R"([{"t":"fps"}])", false },
        { "top-level string", R"("fps")", false },
        { "not JSON", R"({"t":"fps")", false },
        { "double takes integers", R"({"t":"hereIdle","idle":12})", true,
            [](auto& m) { return m.idle == 12.0; } },
        { "double refuses a string", R"({"t":"hereIdle","idle":"12"})", false },
        { "string field refuses a number", R"({"t":"openApp","app":7})", false },
        { "int refuses a Boolean", R"({"t":"budget","mbps":true})", false },
        { "bad field late in the record fails the whole", R"({"t":"dmode","id":3,"op":1})", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = ControlMsg::decode(c.json);
        ASSERT_EQ(m.has_value(), c.decodes);
        if (m && c.check) {
            EXPECT_TRUE(c.check(*m));
        }
    }
}

TEST(ControlMsgTest, VerbPeeksStopAt511Bytes)
{
    const auto padded = [](qsizetype size) {
        QByteArray packet = R"({"t":"watching","on":false,"pad":")";
        packet += QByteArray(size - packet.size() - 2, 'x');
        packet += R"("})";
        return packet;
    };
    const auto at511 = padded(511);
    const auto at512 = padded(512);
    ASSERT_EQ(at511.size(), 511);
    EXPECT_EQ(VerbPeek::verb(at511), "watching");
    EXPECT_TRUE(VerbPeek::isWatchingVerb(at511));
    EXPECT_EQ(VerbPeek::verb(at512), std::nullopt);
    EXPECT_FALSE(VerbPeek::isWatchingVerb(at512));
    // The window-teleport peek has no bound and gives the empty verb for a bad packet.
    EXPECT_EQ(VerbPeek::unboundedVerb(at512), "watching");
    EXPECT_EQ(VerbPeek::unboundedVerb("not json"), "");
}

} // namespace
} // namespace kovra
