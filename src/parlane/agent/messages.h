// The messages of a conversation with an agent (a line of the history, a text the user sends) and
// the two interfaces that send and receive them.
#pragma once

#include "parlane/support/async_stream.h"
#include "parlane/support/completion_form.h"

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <string>

namespace parlane {

/// One line of the history; later versions of a growing line carry the same id.
struct ReceivedMessage {
    enum class Kind { agentTranscript, userTranscript, userInput };
    struct Content {
        Kind kind = Kind::userInput;
        std::string text;
        bool operator==(const Content&) const = default;
    };

    std::string id;
    std::chrono::system_clock::time_point timestamp;
    Content content;
    bool isFinal = false;

    bool operator==(const ReceivedMessage&) const = default;
    /// {"id","timestamp" (nanoseconds since 1970),"content":{"<kind>":{"_0":text}},"isFinal"}.
    nlohmann::json toJson() const;
    /// "isFinal" absent reads as false; DecodingError for missing keys or a content without exactly
    /// one case key ("Invalid number of keys found, expected one.").
    static ReceivedMessage fromJson(const nlohmann::json& json);
};

/// Text the user sends; its echo in the history keeps the id.
struct SentMessage {
    std::string id;
    std::chrono::system_clock::time_point timestamp;
    std::string text; // the userInput content

    bool operator==(const SentMessage&) const = default;
    nlohmann::json toJson() const;
    /// Every key required.
    static SentMessage fromJson(const nlohmann::json& json);
};

/// "agentTranscript", "userTranscript", "userInput".
const char* caseName(ReceivedMessage::Kind kind);

class MessageSender {
public:
    virtual ~MessageSender() = default;
    virtual QCoro::Task<void> send(SentMessage message) = 0;
    /// The callback form: starts send() on a task of its own, returns at once and calls the
    /// completion once with the error (null on success). The sender must outlive the call.
    void send(SentMessage message, VoidCompletionHandler completion);
};

/// Delivers messages on the stream of the latest messages() call (unbounded, never failing).
class MessageReceiver {
public:
    virtual ~MessageReceiver() = default;
    virtual QCoro::Task<AsyncStream<ReceivedMessage>> messages() = 0;
    /// The callback form of messages(), as MessageSender's.
    void messages(CompletionHandler<AsyncStream<ReceivedMessage>> completion);
};

} // namespace parlane
