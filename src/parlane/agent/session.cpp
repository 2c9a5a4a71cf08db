#include "parlane/agent/session.h"

#include "parlane/agent/text_message_sender.h"
#include "parlane/agent/transcription_receivers.h"
#include "parlane/core/room.h"
#include "parlane/e2ee/e2ee_manager.h"
#include "parlane/participant/local_participant.h"
#include "parlane/support/parlane_error.h"

#include <QUuid>

#include <algorithm>
#include <cmath>

namespace parlane {
namespace {

constexpr const char* kChatTopic = "pl.chat";
constexpr const char* kTranscriptionTopic = "pl.transcription";
constexpr double kDefaultTimeout = 10;
constexpr double kLongestTimeout = 86400;

} // namespace

SessionOptions::SessionOptions(std::shared_ptr<Room> room, bool preConnectAudio, double agentConnectTimeout)
    : room(std::move(room))
    , preConnectAudio(preConnectAudio)
    , agentConnectTimeout(agentConnectTimeout)
{
}

SessionOptions::SessionOptions(
    const EncryptionOptions& encryption, bool preConnectAudio, double agentConnectTimeout)
    : preConnectAudio(preConnectAudio)
    , agentConnectTimeout(agentConnectTimeout)
{
    RoomOptions options;
    options.encryptionOptions = encryption;
    room = Room::create(nullptr, std::nullopt, options);
}

std::string Session::Error::description() const
{
    const char* prefix = kind == Kind::connection ? "Connection failed: "
        : kind == Kind::sender                    ? "Message sender failed: "
                                                  : "Message receiver failed: ";
    return prefix + errorText(underlying);
}

double Session::clampedTimeout(double seconds)
{
    if (!std::isfinite(seconds))
        return kDefaultTimeout;
    return std::clamp(seconds, 0.0, kLongestTimeout);
}

std::shared_ptr<Session> Session::create(std::shared_ptr<TokenSourceFixed> tokenSource,
    SessionOptions options, Senders senders, Receivers receivers)
{
    return make(TokenSourceConfiguration(std::move(tokenSource)), std::move(options), std::move(senders),
        std::move(receivers));
}

std::shared_ptr<Session> Session::create(std::shared_ptr<TokenSourceConfigurable> tokenSource,
    TokenRequestOptions tokenOptions, SessionOptions options, Senders senders, Receivers receivers)
{
    return make(TokenSourceConfiguration(std::pair(std::move(tokenSource), std::move(tokenOptions))),
        std::move(options), std::move(senders), std::move(receivers));
}

std::shared_ptr<Session> Session::withAgent(std::string agentName, std::optional<std::string> agentMetadata,
    std::shared_ptr<TokenSourceConfigurable> tokenSource, SessionOptions options, Senders senders,
    Receivers receivers)
{
    // Only the agent fields: an empty text would be sent as a value ("room_name": "").
    TokenRequestOptions request;
    request.agentName = std::move(agentName);
    request.agentMetadata = std::move(agentMetadata);
    return create(std::move(tokenSource), std::move(request), std::move(options), std::move(senders),
        std::move(receivers));
}

std::shared_ptr<Session> Session::make(
    TokenSourceConfiguration configuration, SessionOptions options, Senders senders, Receivers receivers)
{
    std::shared_ptr<Session> session(
        new Session(std::move(configuration), std::move(options), std::move(senders), std::move(receivers)));
    session->observeRoom();
    session->observeReceivers();
    return session;
}

Session::Session(
    TokenSourceConfiguration configuration, SessionOptions options, Senders senders, Receivers receivers)
    : m_room(options.room)
    , m_tokenSourceConfiguration(std::move(configuration))
    , m_options(std::move(options))
{
    auto chat = std::make_shared<TextMessageSender>(m_room, kChatTopic);
    m_senders = senders ? std::move(*senders) : std::vector<std::shared_ptr<MessageSender>> { chat };
    m_receivers = receivers ? std::move(*receivers)
                            : std::vector<std::shared_ptr<MessageReceiver>> { chat,
                                  TranscriptionStreamReceiver::create(m_room, kTranscriptionTopic) };
}

Session::~Session()
{
    if (m_roomObservation)
        m_room->objectWillChange().disconnect(m_roomObservation);
}

bool Session::isConnected() const
{
    return m_connectionState == ConnectionState::connecting
        || m_connectionState == ConnectionState::reconnecting
        || m_connectionState == ConnectionState::connected;
}

void Session::setError(std::optional<Error> error)
{
    m_objectWillChange.send();
    m_error = std::move(error);
}

void Session::setConnectionState(ConnectionState state)
{
    m_objectWillChange.send();
    m_connectionState = state;
}

template <typename Change> void Session::changeAgent(Change&& change)
{
    m_objectWillChange.send();
    change(m_agent);
}

void Session::observeRoom()
{
    // The room's notices arrive on the main thread after each change of it or its participants.
    std::weak_ptr<Session> weak = weak_from_this();
    m_roomObservation = m_room->objectWillChange().connect([weak] {
        if (auto self = weak.lock())
            self->updateAgent();
    });
}

void Session::updateAgent()
{
    const auto state = m_room->connectionState();
    setConnectionState(state);
    // Our own leave takes the participants down before the room is disconnected: that is no agent
    // leaving unexpectedly.
    if (state == ConnectionState::disconnected || state == ConnectionState::disconnecting) {
        changeAgent([](Agent& agent) { agent.disconnected(); });
    } else if (auto participant = m_room->agentParticipant()) {
        changeAgent([&](Agent& agent) { agent.connected(*participant); });
    } else if (m_agent.isConnected()) {
        changeAgent([](Agent& agent) { agent.failed(Agent::Error::left); });
    } else {
        changeAgent([&](Agent& agent) { agent.connecting(m_options.preConnectAudio); });
    }
}

void Session::observeReceivers()
{
    AsyncStream<ReceivedMessage> shared;
    std::weak_ptr<Session> weak = weak_from_this();
    for (const auto& receiver : m_receivers) {
        auto task = spawn(
            [weak, receiver, shared](CancelToken token) { return forward(weak, receiver, shared, token); },
            CancelToken::create(), Executor::main());
        m_tasks.emplace_back(task);
    }
    auto task = spawn([weak, shared](CancelToken token) { return applyAll(weak, shared, token); },
        CancelToken::create(), Executor::main());
    m_tasks.emplace_back(task);
}

QCoro::Task<void> Session::forward(std::weak_ptr<Session> session, std::shared_ptr<MessageReceiver> receiver,
    AsyncStream<ReceivedMessage> shared, CancelToken token)
{
    AsyncStream<ReceivedMessage> stream;
    std::exception_ptr failure;
    try {
        auto opening = receiver->messages();
        stream = co_await opening;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (auto self = session.lock())
            self->setError(Error { Error::Kind::receiver, failure });
        co_return;
    }
    for (;;) {
        std::optional<ReceivedMessage> message;
        try {
            auto next = stream.next(token);
            message = co_await next;
        } catch (...) {
            // The session is gone: its end of the receiver's stream goes too.
            stream.terminate();
            co_return;
        }
        if (!message)
            co_return;
        shared.yield(std::move(*message));
    }
}

QCoro::Task<void> Session::applyAll(
    std::weak_ptr<Session> session, AsyncStream<ReceivedMessage> shared, CancelToken token)
{
    for (;;) {
        std::optional<ReceivedMessage> message;
        try {
            auto next = shared.next(token);
            message = co_await next;
        } catch (...) {
            co_return;
        }
        if (!message)
            co_return;
        auto self = session.lock();
        if (!self)
            co_return;
        self->apply(std::move(*message));
    }
}

void Session::apply(ReceivedMessage message)
{
    // A known id keeps its place (a growing transcription line); a new one goes to the end.
    m_objectWillChange.send();
    const std::string id = message.id;
    m_messages.updateValue(std::move(message), id);
}

QCoro::Task<bool> Session::connectStep(std::shared_ptr<Room> room, TokenSourceConfiguration configuration)
{
    TokenSourceResponse response;
    if (const auto* fixed = std::get_if<std::shared_ptr<TokenSourceFixed>>(&configuration)) {
        auto fetching = (*fixed)->fetch();
        response = co_await fetching;
    } else {
        const auto& configurable = std::get<1>(configuration);
        auto fetching = configurable.first->fetch(configurable.second);
        response = co_await fetching;
    }
    auto connecting = room->connect(response.serverURL.toString().toStdString(), response.participantToken);
    co_await connecting;
    co_return response.dispatchesAgent();
}

QCoro::Task<void> Session::start()
{
    if (m_connectionState != ConnectionState::disconnected || m_starting)
        co_return;
    auto self = shared_from_this(); // alive until this start has ended
    m_starting = true;
    setError(std::nullopt);
    m_waitForAgentTask.reset();
    const double timeout = clampedTimeout(m_options.agentConnectTimeout);
    auto room = m_room;
    auto configuration = m_tokenSourceConfiguration;

    auto dispatch = std::make_shared<bool>(false);
    std::exception_ptr failure;
    try {
        if (m_options.preConnectAudio) {
            std::weak_ptr<Session> weak = self;
            auto withAudio = room->withPreConnectAudio(
                timeout,
                [weak, room, configuration, dispatch]() {
                    return preConnectOperation(weak, room, configuration, dispatch);
                },
                nullptr);
            co_await withAudio;
        } else {
            setConnectionState(ConnectionState::connecting);
            changeAgent([](Agent& agent) { agent.connecting(false); });
            auto connecting = connectStep(room, configuration);
            *dispatch = co_await connecting;
            auto microphone = room->localParticipant()->setMicrophone(true);
            co_await microphone;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    m_starting = false;
    if (failure) {
        setError(Error { Error::Kind::connection, failure });
        setConnectionState(ConnectionState::disconnected);
        changeAgent([](Agent& agent) { agent.disconnected(); });
        co_return;
    }
    if (*dispatch) {
        std::weak_ptr<Session> weak = self;
        auto wait = spawn([weak, timeout](CancelToken token) { return waitForAgent(weak, timeout, token); },
            CancelToken::create(), Executor::main());
        m_waitForAgentTask = AnyTaskCancellable(wait);
    }
}

QCoro::Task<void> Session::preConnectOperation(std::weak_ptr<Session> session, std::shared_ptr<Room> room,
    TokenSourceConfiguration configuration, std::shared_ptr<bool> dispatch)
{
    if (auto self = session.lock()) {
        self->setConnectionState(ConnectionState::connecting);
        self->changeAgent([](Agent& agent) { agent.connecting(true); });
    }
    auto connecting = connectStep(std::move(room), std::move(configuration));
    *dispatch = co_await connecting;
}

QCoro::Task<void> Session::waitForAgent(std::weak_ptr<Session> session, double seconds, CancelToken token)
{
    try {
        auto sleep = taskSleep(seconds, token);
        co_await sleep;
    } catch (...) {
        co_return;
    }
    if (token.isCancelled())
        co_return;
    auto self = session.lock();
    if (!self)
        co_return;
    if (self->isConnected() && !self->m_agent.isConnected())
        self->changeAgent([](Agent& agent) { agent.failed(Agent::Error::timeout); });
}

void Session::start(VoidCompletionHandler completion)
{
    startWithCompletion([self = shared_from_this()] { return self->start(); }, std::move(completion));
}

void Session::end(VoidCompletionHandler completion)
{
    startWithCompletion([self = shared_from_this()] { return self->end(); }, std::move(completion));
}

void Session::send(std::string text, CompletionHandler<std::optional<SentMessage>> completion)
{
    startWithCompletion<std::optional<SentMessage>>(
        [self = shared_from_this(), text = std::move(text)] { return self->send(text); },
        std::move(completion));
}

QCoro::Task<void> Session::end()
{
    auto room = m_room;
    auto leaving = room->disconnect();
    co_await leaving;
}

QCoro::Task<std::optional<SentMessage>> Session::send(std::string text)
{
    auto self = shared_from_this();
    SentMessage message { QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(),
        std::chrono::system_clock::now(), std::move(text) };
    auto senders = m_senders;
    for (const auto& sender : senders) {
        std::exception_ptr failure;
        try {
            auto sending = sender->send(message);
            co_await sending;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            setError(Error { Error::Kind::sender, failure });
            co_return std::nullopt;
        }
    }
    co_return message;
}

void Session::dismissError()
{
    setError(std::nullopt);
}

void Session::setEncryptionEnabled(bool enabled)
{
    if (auto manager = m_room->e2eeManager())
        manager->enableE2EE(enabled);
}

void Session::restoreMessageHistory(std::vector<ReceivedMessage> messages)
{
    std::stable_sort(messages.begin(), messages.end(),
        [](const ReceivedMessage& a, const ReceivedMessage& b) { return a.timestamp < b.timestamp; });
    OrderedDictionary<std::string, ReceivedMessage> history;
    for (auto& message : messages) {
        const std::string id = message.id;
        history.updateValue(std::move(message), id);
    }
    m_objectWillChange.send();
    m_messages = std::move(history);
}

} // namespace parlane
