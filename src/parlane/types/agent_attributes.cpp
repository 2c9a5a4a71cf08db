#include "parlane/types/agent_attributes.h"

#include "parlane/types/coding_error.h"
#include "parlane/types/hashing.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <utility>

namespace parlane {

namespace {

template <typename E, std::size_t N> using TextTable = std::array<std::pair<E, const char*>, N>;

constexpr TextTable<AgentInput, 3> kInputs { { { AgentInput::audio, "audio" }, { AgentInput::text, "text" },
    { AgentInput::video, "video" } } };
constexpr TextTable<AgentOutput, 2> kOutputs { { { AgentOutput::audio, "audio" },
    { AgentOutput::transcription, "transcription" } } };
constexpr TextTable<AgentState, 5> kStates { { { AgentState::idle, "idle" },
    { AgentState::initializing, "initializing" }, { AgentState::listening, "listening" },
    { AgentState::speaking, "speaking" }, { AgentState::thinking, "thinking" } } };

template <typename E, std::size_t N>
std::optional<E> fromText(const TextTable<E, N>& table, const std::string& text)
{
    for (const auto& [value, name] : table) {
        if (text == name) {
            return value;
        }
    }
    return std::nullopt;
}

template <typename E, std::size_t N> std::string toText(const TextTable<E, N>& table, E value)
{
    for (const auto& [v, name] : table) {
        if (v == value) {
            return name;
        }
    }
    return {};
}

// A member that is neither missing nor null.
const nlohmann::json* presentMember(const nlohmann::json& json, const char* key)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

template <typename E, std::size_t N>
std::optional<std::vector<E>> decodeList(
    const nlohmann::json& json, const char* key, const TextTable<E, N>& table)
{
    const auto* member = presentMember(json, key);
    if (!member) {
        return std::nullopt;
    }
    if (!member->is_array()) {
        throw DecodingError(std::string(key) + ": expected an array");
    }
    std::vector<E> values;
    for (const auto& element : *member) {
        if (!element.is_string()) {
            throw DecodingError(std::string(key) + ": expected strings");
        }
        const auto value = fromText(table, element.get<std::string>());
        if (!value) {
            throw DecodingError(std::string(key) + ": unknown value \"" + element.get<std::string>() + "\"");
        }
        values.push_back(*value);
    }
    return values;
}

std::optional<std::string> decodeText(const nlohmann::json& json, const char* key)
{
    const auto* member = presentMember(json, key);
    if (!member) {
        return std::nullopt;
    }
    if (!member->is_string()) {
        throw DecodingError(std::string(key) + ": expected a string");
    }
    return member->get<std::string>();
}

void requireObject(const nlohmann::json& json, const char* what)
{
    if (!json.is_object()) {
        throw DecodingError(std::string(what) + ": expected an object");
    }
}

} // namespace

std::optional<AgentInput> agentInputFromString(const std::string& text)
{
    return fromText(kInputs, text);
}
std::optional<AgentOutput> agentOutputFromString(const std::string& text)
{
    return fromText(kOutputs, text);
}
std::optional<AgentState> agentStateFromString(const std::string& text)
{
    return fromText(kStates, text);
}
std::string toString(AgentInput input)
{
    return toText(kInputs, input);
}
std::string toString(AgentOutput output)
{
    return toText(kOutputs, output);
}
std::string toString(AgentState state)
{
    return toText(kStates, state);
}

std::size_t AgentAttributes::hash() const
{
    Hasher hasher;
    hasher.combine(plAgentInputs.has_value());
    if (plAgentInputs) {
        hasher.combine(plAgentInputs->size());
        for (auto input : *plAgentInputs) {
            hasher.combine(toString(input));
        }
    }
    hasher.combine(plAgentOutputs.has_value());
    if (plAgentOutputs) {
        hasher.combine(plAgentOutputs->size());
        for (auto output : *plAgentOutputs) {
            hasher.combine(toString(output));
        }
    }
    hasher.combine(plAgentState.has_value());
    if (plAgentState) {
        hasher.combine(toString(*plAgentState));
    }
    return hasher.combine(plPublishOnBehalf).finalize();
}

nlohmann::json AgentAttributes::toJson() const
{
    auto json = nlohmann::json::object();
    if (plAgentInputs) {
        auto list = nlohmann::json::array();
        for (auto input : *plAgentInputs) {
            list.push_back(toString(input));
        }
        json["pl.agent.inputs"] = std::move(list);
    }
    if (plAgentOutputs) {
        auto list = nlohmann::json::array();
        for (auto output : *plAgentOutputs) {
            list.push_back(toString(output));
        }
        json["pl.agent.outputs"] = std::move(list);
    }
    if (plAgentState) {
        json["pl.agent.state"] = toString(*plAgentState);
    }
    if (plPublishOnBehalf) {
        json["pl.publish_on_behalf"] = *plPublishOnBehalf;
    }
    return json;
}

AgentAttributes AgentAttributes::fromJson(const nlohmann::json& json)
{
    requireObject(json, "AgentAttributes");
    AgentAttributes attributes;
    attributes.plAgentInputs = decodeList(json, "pl.agent.inputs", kInputs);
    attributes.plAgentOutputs = decodeList(json, "pl.agent.outputs", kOutputs);
    if (const auto state = decodeText(json, "pl.agent.state")) {
        attributes.plAgentState = agentStateFromString(*state);
        if (!attributes.plAgentState) {
            throw DecodingError("pl.agent.state: unknown value \"" + *state + "\"");
        }
    }
    attributes.plPublishOnBehalf = decodeText(json, "pl.publish_on_behalf");
    return attributes;
}

bool truthOfText(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    while (i < text.size() && text[i] == '0') {
        ++i;
    }
    if (i >= text.size()) {
        return false;
    }
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

nlohmann::json TranscriptionAttributes::toJson() const
{
    auto json = nlohmann::json::object();
    if (plSegmentID) {
        json["pl.segment_id"] = *plSegmentID;
    }
    if (plTranscribedTrackID) {
        json["pl.transcribed_track_id"] = *plTranscribedTrackID;
    }
    if (plTranscriptionFinal) {
        json["pl.transcription_final"] = *plTranscriptionFinal ? "true" : "false";
    }
    return json;
}

TranscriptionAttributes TranscriptionAttributes::fromJson(const nlohmann::json& json)
{
    requireObject(json, "TranscriptionAttributes");
    TranscriptionAttributes attributes;
    attributes.plSegmentID = decodeText(json, "pl.segment_id");
    attributes.plTranscribedTrackID = decodeText(json, "pl.transcribed_track_id");
    if (const auto* final = presentMember(json, "pl.transcription_final")) {
        if (final->is_boolean()) {
            attributes.plTranscriptionFinal = final->get<bool>();
        } else if (final->is_string()) {
            attributes.plTranscriptionFinal = truthOfText(final->get<std::string>());
        }
    }
    return attributes;
}

} // namespace parlane
