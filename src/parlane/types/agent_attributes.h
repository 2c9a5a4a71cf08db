#pragma once

// Typed views of the reserved "pl." participant and stream attributes of agents and transcriptions.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

enum class AgentInput { audio, text, video };
enum class AgentOutput { audio, transcription };
enum class AgentState { idle, initializing, listening, speaking, thinking };

// Exact, case-sensitive texts.
std::optional<AgentInput> agentInputFromString(const std::string& text);
std::optional<AgentOutput> agentOutputFromString(const std::string& text);
std::optional<AgentState> agentStateFromString(const std::string& text);
std::string toString(AgentInput input);
std::string toString(AgentOutput output);
std::string toString(AgentState state);

struct AgentAttributes {
    std::optional<std::vector<AgentInput>> plAgentInputs; // "pl.agent.inputs"
    std::optional<std::vector<AgentOutput>> plAgentOutputs; // "pl.agent.outputs"
    std::optional<AgentState> plAgentState; // "pl.agent.state"
    std::optional<std::string> plPublishOnBehalf; // "pl.publish_on_behalf"

    bool operator==(const AgentAttributes&) const = default;
    std::size_t hash() const;

    // Present fields only.
    nlohmann::json toJson() const;
    // Missing or null members are absent; an unknown text, a non-string element, a non-array list or a
    // non-string identity throws DecodingError. Other members are ignored.
    static AgentAttributes fromJson(const nlohmann::json& json);
};

struct TranscriptionAttributes {
    std::optional<std::string> plSegmentID; // "pl.segment_id"
    std::optional<std::string> plTranscribedTrackID; // "pl.transcribed_track_id"
    std::optional<bool> plTranscriptionFinal; // "pl.transcription_final", written as "true"/"false"

    bool operator==(const TranscriptionAttributes&) const = default;

    nlohmann::json toJson() const;
    // The two ids must be strings when present (DecodingError otherwise); the final flag is read leniently
    // from a boolean or a string and never fails the decode.
    static TranscriptionAttributes fromJson(const nlohmann::json& json);
};

// The truth reading of a text: after blanks, a sign and leading zeros, true when the next character is one of
// Y, y, T, t or a digit 1-9.
bool truthOfText(const std::string& text);

} // namespace parlane

template <> struct std::hash<parlane::AgentAttributes> {
    std::size_t operator()(const parlane::AgentAttributes& a) const { return a.hash(); }
};
