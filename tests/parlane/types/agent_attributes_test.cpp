#include "parlane/types/agent_attributes.h"
#include "parlane/types/coding_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace parlane;
using nlohmann::json;

TEST(AgentAttributesTest, DecodesTheReservedKeys)
{
    const auto state = AgentAttributes::fromJson(json::parse(R"({"pl.agent.state":"listening"})"));
    EXPECT_EQ(state.plAgentState, AgentState::listening);
    EXPECT_FALSE(state.plAgentInputs);
    EXPECT_FALSE(state.plPublishOnBehalf);

    const auto full = AgentAttributes::fromJson(json::parse(
        R"({"pl.agent.inputs":["audio","video"],"pl.agent.outputs":["transcription"],"pl.agent.state":null,
            "pl.publish_on_behalf":"alice","other":5})"));
    EXPECT_EQ(full.plAgentInputs, (std::vector { AgentInput::audio, AgentInput::video }));
    EXPECT_EQ(full.plAgentOutputs, (std::vector { AgentOutput::transcription }));
    EXPECT_FALSE(full.plAgentState);
    EXPECT_EQ(full.plPublishOnBehalf, "alice");
    EXPECT_EQ(AgentAttributes::fromJson(full.toJson()), full);

    const auto empty = AgentAttributes::fromJson(json::object());
    EXPECT_EQ(empty, AgentAttributes {});
    EXPECT_EQ(empty.toJson(), json::object());
}

TEST(AgentAttributesTest, BadMembersFailTheWholeDecode)
{
    const char* bad[] = {
        R"({"pl.agent.state":"Listening"})",
        R"({"pl.agent.state":"sleeping"})",
        R"({"pl.agent.state":3})",
        R"({"pl.agent.inputs":"audio"})",
        R"({"pl.agent.inputs":["audio",1]})",
        R"({"pl.agent.inputs":["audio","smell"]})",
        R"({"pl.agent.outputs":["video"]})",
        R"({"pl.publish_on_behalf":true})",
        R"([])",
    };
    for (const char* text : bad) {
        EXPECT_THROW(AgentAttributes::fromJson(json::parse(text)), DecodingError) << text;
    }
}

TEST(AgentAttributesTest, HashFollowsEquality)
{
    AgentAttributes a;
    a.plAgentInputs = std::vector { AgentInput::text };
    AgentAttributes b = a;
    EXPECT_EQ(a.hash(), b.hash());
    b.plAgentInputs = std::vector<AgentInput> {};
    EXPECT_NE(a, b);
    EXPECT_NE(AgentAttributes {}, b); // an empty list differs from no list
}

TEST(TranscriptionAttributesTest, FinalFlagIsReadLeniently)
{
    struct Row {
        const char* text;
        std::optional<bool> expected;
    };
    const Row rows[] = {
        { R"({"pl.transcription_final":true})", true },
        { R"({"pl.transcription_final":false})", false },
        { R"({"pl.transcription_final":"true"})", true },
        { R"({"pl.transcription_final":"false"})", false },
        { R"({"pl.transcription_final":"yes"})", true },
        { R"({"pl.transcription_final":"  +007"})", true },
        { R"({"pl.transcription_final":"-0"})", false },
        { R"({"pl.transcription_final":"no"})", false },
        { R"({"pl.transcription_final":""})", false },
        { R"({"pl.transcription_final":1})", std::nullopt },
        { R"({"pl.transcription_final":null})", std::nullopt },
        { R"({"pl.transcription_final":{}})", std::nullopt },
        { R"({})", std::nullopt },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TranscriptionAttributes::fromJson(json::parse(row.text)).plTranscriptionFinal, row.expected)
            << row.text;
    }
}

TEST(TranscriptionAttributesTest, IdsMustBeTextsAndFinalIsWrittenAsText)
{
    EXPECT_THROW(TranscriptionAttributes::fromJson(json::parse(R"({"pl.segment_id":5})")), DecodingError);
    EXPECT_THROW(
        TranscriptionAttributes::fromJson(json::parse(R"({"pl.transcribed_track_id":[]})")), DecodingError);
    const TranscriptionAttributes attributes { "seg", "TR_1", true };
    EXPECT_EQ(attributes.toJson(),
        (json { { "pl.segment_id", "seg" }, { "pl.transcribed_track_id", "TR_1" },
            { "pl.transcription_final", "true" } }));
    EXPECT_EQ(TranscriptionAttributes::fromJson(attributes.toJson()), attributes);
    EXPECT_EQ(TranscriptionAttributes {}.toJson(), json::object());
}
