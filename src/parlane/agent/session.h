// One conversation with an AI agent in a room: connection details from a token source, the room
// connected (with pre-connect audio or the microphone published after), a bounded wait for the
// agent, the agent's picture, one history merged from every receiver, and sending typed text.
#pragma once

#include "parlane/agent/agent.h"
#include "parlane/agent/messages.h"
#include "parlane/participant/object_will_change.h"
#include "parlane/support/completion_form.h"
#include "parlane/support/ordered_dictionary.h"
#include "parlane/support/task_helpers.h"
#include "parlane/token/token_source.h"
#include "parlane/types/connection_state.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace parlane {

class Room;
struct EncryptionOptions;

struct SessionOptions {
    std::shared_ptr<Room> room;
    /// Record the microphone before connecting and hand the audio to the agent.
    bool preConnectAudio = true;
    /// How long an agent may take to become ready (also the pre-connect recording limit);
    /// brought into 0 … 86400 s, 10 s when not finite.
    double agentConnectTimeout = 20;

    SessionOptions(std::shared_ptr<Room> room, bool preConnectAudio, double agentConnectTimeout);
    /// A new room with default options except these encryption options.
    SessionOptions(const EncryptionOptions& encryption, bool preConnectAudio, double agentConnectTimeout);
};

/// Lives on the main thread: create, start, send and end it there. Each change of its error,
/// connection state, agent or history is announced through objectWillChange(), whose observers run
/// on the main thread once the change is made.
class Session : public std::enable_shared_from_this<Session> {
public:
    struct Error {
        enum class Kind { connection, sender, receiver };
        Kind kind;
        std::exception_ptr underlying;
        /// "Connection failed: …", "Message sender failed: …", "Message receiver failed: …".
        std::string description() const;
    };

    using Senders = std::optional<std::vector<std::shared_ptr<MessageSender>>>;
    using Receivers = std::optional<std::vector<std::shared_ptr<MessageReceiver>>>;

    /// Without senders: a text sender on "pl.chat"; without receivers: that sender, then a
    /// transcription receiver on "pl.transcription". Empty lists stay empty.
    static std::shared_ptr<Session> create(std::shared_ptr<TokenSourceFixed> tokenSource,
        SessionOptions options, Senders senders = std::nullopt, Receivers receivers = std::nullopt);
    static std::shared_ptr<Session> create(std::shared_ptr<TokenSourceConfigurable> tokenSource,
        TokenRequestOptions tokenOptions, SessionOptions options, Senders senders = std::nullopt,
        Receivers receivers = std::nullopt);
    /// Asks the token server to dispatch `agentName` (other request fields absent).
    static std::shared_ptr<Session> withAgent(std::string agentName, std::optional<std::string> agentMetadata,
        std::shared_ptr<TokenSourceConfigurable> tokenSource, SessionOptions options,
        Senders senders = std::nullopt, Receivers receivers = std::nullopt);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Fetches details, connects and waits for the agent; never throws (failures land in error()).
    /// Does nothing unless disconnected and not already starting.
    QCoro::Task<void> start();
    /// Disconnects the room; history and error stay.
    QCoro::Task<void> end();
    /// The message sent, or none after a sender failure (then error() says which).
    QCoro::Task<std::optional<SentMessage>> send(std::string text);
    /// Callback forms of start(), end() and send(): each starts its operation on a task of its
    /// own (which keeps the session alive), returns at once and calls the completion once.
    void start(VoidCompletionHandler completion);
    void end(VoidCompletionHandler completion);
    void send(std::string text, CompletionHandler<std::optional<SentMessage>> completion);
    void dismissError();
    void setEncryptionEnabled(bool enabled);
    std::vector<ReceivedMessage> getMessageHistory() const { return messages(); }
    /// Sorted by time (stable); a repeated id keeps its first place and its last message.
    void restoreMessageHistory(std::vector<ReceivedMessage> messages);

    const std::optional<Error>& error() const { return m_error; }
    ConnectionState connectionState() const { return m_connectionState; }
    /// Connecting, reconnecting or connected.
    bool isConnected() const;
    const Agent& agent() const { return m_agent; }
    std::vector<ReceivedMessage> messages() const { return m_messages.values(); }
    const std::shared_ptr<Room>& room() const { return m_room; }
    ObjectWillChange& objectWillChange() { return m_objectWillChange; }

    /// The wait for the agent after a connect with dispatch, as used (clamped).
    static double clampedTimeout(double seconds);

private:
    using TokenSourceConfiguration = std::variant<std::shared_ptr<TokenSourceFixed>,
        std::pair<std::shared_ptr<TokenSourceConfigurable>, TokenRequestOptions>>;

    Session(
        TokenSourceConfiguration configuration, SessionOptions options, Senders senders, Receivers receivers);
    static std::shared_ptr<Session> make(
        TokenSourceConfiguration configuration, SessionOptions options, Senders senders, Receivers receivers);
    void observeRoom();
    void observeReceivers();
    void updateAgent();
    void apply(ReceivedMessage message);
    /// Fetch and connect; the dispatch test of the token.
    static QCoro::Task<bool> connectStep(std::shared_ptr<Room> room, TokenSourceConfiguration configuration);
    static QCoro::Task<void> preConnectOperation(std::weak_ptr<Session> session, std::shared_ptr<Room> room,
        TokenSourceConfiguration configuration, std::shared_ptr<bool> dispatch);
    static QCoro::Task<void> waitForAgent(std::weak_ptr<Session> session, double seconds, CancelToken token);
    static QCoro::Task<void> forward(std::weak_ptr<Session> session,
        std::shared_ptr<MessageReceiver> receiver, AsyncStream<ReceivedMessage> shared, CancelToken token);
    static QCoro::Task<void> applyAll(
        std::weak_ptr<Session> session, AsyncStream<ReceivedMessage> shared, CancelToken token);

    void setError(std::optional<Error> error);
    void setConnectionState(ConnectionState state);
    template <typename Change> void changeAgent(Change&& change);

    std::optional<Error> m_error;
    ConnectionState m_connectionState = ConnectionState::disconnected;
    Agent m_agent;
    OrderedDictionary<std::string, ReceivedMessage> m_messages;
    std::shared_ptr<Room> m_room;
    TokenSourceConfiguration m_tokenSourceConfiguration;
    SessionOptions m_options;
    std::vector<std::shared_ptr<MessageSender>> m_senders;
    std::vector<std::shared_ptr<MessageReceiver>> m_receivers;
    std::vector<AnyTaskCancellable> m_tasks;
    std::optional<AnyTaskCancellable> m_waitForAgentTask;
    std::uint64_t m_roomObservation = 0;
    bool m_starting = false;
    ObjectWillChange m_objectWillChange;
};

} // namespace parlane
