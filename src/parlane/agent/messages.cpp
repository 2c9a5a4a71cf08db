#include "parlane/agent/messages.h"

#include "parlane/types/coding_error.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace parlane {
namespace {

constexpr ReceivedMessage::Kind kMessageKinds[] = { ReceivedMessage::Kind::agentTranscript,
    ReceivedMessage::Kind::userTranscript, ReceivedMessage::Kind::userInput };

// Whole nanoseconds since 1970, so a decoded time equals the encoded one.
std::int64_t toNanoseconds(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromNanoseconds(const nlohmann::json& value)
{
    if (!value.is_number_integer())
        throw DecodingError("\"timestamp\" is not a whole number");
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(value.get<std::int64_t>())));
}

const nlohmann::json& requiredMember(const nlohmann::json& json, const char* key)
{
    if (!json.is_object() || !json.contains(key))
        throw DecodingError(std::string("\"") + key + "\" is missing");
    return json.at(key);
}

std::string textOf(const nlohmann::json& json, const char* key)
{
    const auto& value = requiredMember(json, key);
    if (!value.is_string())
        throw DecodingError(std::string("\"") + key + "\" is not a string");
    return value.get<std::string>();
}

nlohmann::json contentJson(ReceivedMessage::Kind kind, const std::string& text)
{
    return { { caseName(kind), { { "_0", text } } } };
}

ReceivedMessage::Content contentFromJson(const nlohmann::json& json, bool userInputOnly)
{
    if (!json.is_object())
        throw DecodingError("content is not an object");
    std::optional<ReceivedMessage::Content> found;
    int keys = 0;
    for (const auto kind : kMessageKinds) {
        if (userInputOnly && kind != ReceivedMessage::Kind::userInput)
            continue;
        if (json.contains(caseName(kind))) {
            ++keys;
            found = ReceivedMessage::Content { kind, textOf(json.at(caseName(kind)), "_0") };
        }
    }
    if (keys != 1)
        throw DecodingError("Invalid number of keys found, expected one.");
    return *found;
}

} // namespace

void MessageSender::send(SentMessage message, VoidCompletionHandler completion)
{
    startWithCompletion(
        [this, message = std::move(message)] { return send(message); }, std::move(completion));
}

void MessageReceiver::messages(CompletionHandler<AsyncStream<ReceivedMessage>> completion)
{
    startWithCompletion<AsyncStream<ReceivedMessage>>([this] { return messages(); }, std::move(completion));
}

const char* caseName(ReceivedMessage::Kind kind)
{
    switch (kind) {
    case ReceivedMessage::Kind::agentTranscript:
        return "agentTranscript";
    case ReceivedMessage::Kind::userTranscript:
        return "userTranscript";
    case ReceivedMessage::Kind::userInput:
        return "userInput";
    }
    return "userInput";
}

nlohmann::json ReceivedMessage::toJson() const
{
    return { { "id", id }, { "timestamp", toNanoseconds(timestamp) },
        { "content", contentJson(content.kind, content.text) }, { "isFinal", isFinal } };
}

ReceivedMessage ReceivedMessage::fromJson(const nlohmann::json& json)
{
    ReceivedMessage message;
    message.id = textOf(json, "id");
    message.timestamp = fromNanoseconds(requiredMember(json, "timestamp"));
    message.content = contentFromJson(requiredMember(json, "content"), false);
    if (const auto it = json.find("isFinal"); it != json.end()) {
        if (!it->is_boolean())
            throw DecodingError("\"isFinal\" is not a boolean");
        message.isFinal = it->get<bool>();
    }
    return message;
}

nlohmann::json SentMessage::toJson() const
{
    return { { "id", id }, { "timestamp", toNanoseconds(timestamp) },
        { "content", contentJson(ReceivedMessage::Kind::userInput, text) } };
}

SentMessage SentMessage::fromJson(const nlohmann::json& json)
{
    SentMessage message;
    message.id = textOf(json, "id");
    message.timestamp = fromNanoseconds(requiredMember(json, "timestamp"));
    message.text = contentFromJson(requiredMember(json, "content"), true).text;
    return message;
}

} // namespace parlane
