// Joins a room on a running media server and sends a text, a file or a call to another participant,
// or listens and prints what arrives (texts, files saved into the current folder, calls to "echo").
// It also talks with an AI agent: "agent" plays the stand-in agent, "talk" holds a conversation with
// it through the package's agent session (what is typed goes to the agent; what it says comes back
// as transcription lines). The room key and secret come from ZADIVUR_KEYS ("key: secret", as the
// server takes them), so no secret appears on the command line.
//
//   parlane_data_example URL IDENTITY listen
//   parlane_data_example URL IDENTITY text TO MESSAGE
//   parlane_data_example URL IDENTITY file TO PATH
//   parlane_data_example URL IDENTITY call TO METHOD PAYLOAD
//   parlane_data_example URL IDENTITY agent
//   parlane_data_example URL IDENTITY talk [AGENT_NAME]
//
// "talk" asks a token server for its connection details when KOVRA_TOKEN_SERVER names one (the
// cloud stand-in's "http://127.0.0.1:8443/api/token", with KOVRA_CLOUD_BEARER as its bearer);
// otherwise it makes its own token with the room key, asking for the agent to be dispatched.
#include "parlane/agent/session.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/rpc/rpc_client.h"
#include "parlane/token/endpoint_token_source.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "test_agent.h"
#include "webrtc/runtime.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

using namespace parlane;
using kovra::test::await;

namespace {

constexpr auto kWait = std::chrono::seconds(30);

QCoro::Task<void> printText(std::shared_ptr<TextStreamReader> reader, ParticipantIdentity from)
{
    auto reading = reader->readAll();
    const auto text = co_await reading;
    std::printf("text from %s on \"%s\": %s\n", from.stringValue().c_str(), reader->info().topic.c_str(),
        text.c_str());
    std::fflush(stdout);
}

QCoro::Task<void> saveFile(std::shared_ptr<ByteStreamReader> reader, ParticipantIdentity from)
{
    auto writing = reader->writeToFile(QUrl::fromLocalFile(QDir::currentPath() + "/"));
    const auto url = co_await writing;
    std::printf(
        "file from %s saved as %s\n", from.stringValue().c_str(), url.toLocalFile().toStdString().c_str());
    std::fflush(stdout);
}

QCoro::Task<std::string> echo(RpcInvocationData data)
{
    std::printf("call from %s: echo(%s)\n", data.callerIdentity.stringValue().c_str(), data.payload.c_str());
    std::fflush(stdout);
    co_return data.payload;
}

int usage()
{
    std::fprintf(stderr,
        "usage: parlane_data_example URL IDENTITY listen | text TO MESSAGE | file TO PATH | call TO METHOD "
        "PAYLOAD | agent | talk [AGENT_NAME]\n"
        "       (ZADIVUR_KEYS=\"key: secret\" names the server's key; the room is \"desk\")\n");
    return 2;
}

void endOnSignal()
{
    std::signal(SIGINT, [](int) { QCoreApplication::quit(); });
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
}

// The stand-in agent in room "desk" until Ctrl-C: it prints what reaches it.
int runAgent(QCoreApplication& app, const std::string& url, const std::string& identity,
    const std::string& key, const std::string& secret)
{
    kovra::test::TestAgent::Options options;
    options.identity = identity;
    options.key = key;
    options.secret = secret;
    options.loopbackOnly = QUrl(QString::fromStdString(url)).host() == "127.0.0.1";
    kovra::test::TestAgent agent(options);
    await(agent.join(url), kWait);
    std::printf("agent %s listening in room \"desk\" (Ctrl-C ends)\n", identity.c_str());
    std::fflush(stdout);
    std::size_t chats = 0, audio = 0;
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&] {
        for (const auto& chat = agent.chats(); chats < chat.size(); ++chats)
            std::printf("chat from %s: %s\n", chat[chats].from.c_str(), chat[chats].text.c_str());
        for (const auto& heard = agent.preConnectAudio(); audio < heard.size() && heard[audio].complete;
             ++audio)
            std::printf("pre-connect audio from %s: %lld bytes at %s Hz\n", heard[audio].from.c_str(),
                heard[audio].bytes,
                heard[audio].attributes.count("sampleRate") ? heard[audio].attributes.at("sampleRate").c_str()
                                                            : "?");
        std::fflush(stdout);
    });
    report.start(200);
    endOnSignal();
    app.exec();
    await(agent.leave(), kWait);
    return 0;
}

const char* speaker(ReceivedMessage::Kind kind)
{
    return kind == ReceivedMessage::Kind::agentTranscript ? "agent"
        : kind == ReceivedMessage::Kind::userTranscript   ? "you (said)"
                                                          : "you";
}

// A conversation with an agent: lines typed are sent, the history is printed as it changes.
int runTalk(QCoreApplication& app, const std::string& url, const std::string& identity,
    const std::string& agentName, const std::string& key, const std::string& secret)
{
    Room::EngineOptions engine;
    engine.loopbackOnly = QUrl(QString::fromStdString(url)).host() == "127.0.0.1";
    auto room = Room::create(nullptr, std::nullopt, std::nullopt, engine);
    SessionOptions options(room, true, 20);
    std::shared_ptr<Session> session;
    if (const char* server = std::getenv("KOVRA_TOKEN_SERVER"); server && *server) {
        const char* bearer = std::getenv("KOVRA_CLOUD_BEARER");
        std::map<std::string, std::string> headers;
        if (bearer && *bearer)
            headers["Authorization"] = std::string("Bearer ") + bearer;
        TokenRequestOptions request;
        request.roomName = "desk";
        request.participantIdentity = identity;
        request.agentName = agentName;
        session = Session::create(
            std::make_shared<CustomEndpointTokenSource>(QUrl(server), "POST", headers), request, options);
    } else {
        kovra::test::MemberTokenExtras dispatch;
        dispatch.roomConfig = nlohmann::json { { "agents", { { { "agent_name", agentName } } } } }.dump();
        session = Session::create(std::make_shared<LiteralTokenSource>(QUrl(QString::fromStdString(url)),
                                      kovra::test::roomMemberToken(identity, dispatch, "desk", key, secret)),
            options);
    }

    std::string agentSeen;
    std::map<std::string, std::pair<std::string, bool>> printed;
    auto show = [&] {
        const Agent& agent = session->agent();
        std::string now = agent.agentState() ? description(*agent.agentState())
            : agent.error()                  ? description(*agent.error())
            : agent.canListen()              ? "Recording you before the agent is here"
            : agent.isFinished()             ? "No agent"
                                             : "Waiting for the agent";
        if (now != agentSeen)
            std::printf("-- agent: %s\n", (agentSeen = now).c_str());
        for (const auto& message : session->messages()) {
            auto& last = printed[message.id];
            if (last.first == message.content.text && last.second == message.isFinal)
                continue;
            last = { message.content.text, message.isFinal };
            std::printf("%s%s: %s\n", speaker(message.content.kind),
                message.isFinal || message.content.kind == ReceivedMessage::Kind::userInput ? "" : " …",
                message.content.text.c_str());
        }
        if (const auto& error = session->error())
            std::printf("-- error: %s\n", error->description().c_str());
        std::fflush(stdout);
    };
    session->objectWillChange().connect(show);

    std::printf("talking as %s in room \"desk\"; type a line to send it, an empty line or Ctrl-D ends\n",
        identity.c_str());
    std::fflush(stdout);
    await(session->start(), kWait);
    if (session->error()) {
        show();
        return 1;
    }
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[1024];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, std::size_t(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.empty()) {
                app.quit();
                return;
            }
            spawn([session, line](CancelToken) -> QCoro::Task<void> {
                auto sending = session->send(line);
                co_await sending;
            });
        }
    });
    endOnSignal();
    app.exec();
    await(session->end(), kWait);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4)
        return usage();
    const std::string url = argv[1], identity = argv[2], command = argv[3];
    const char* keys = std::getenv("ZADIVUR_KEYS");
    const std::string keyText = keys ? keys : "";
    const auto colon = keyText.find(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "set ZADIVUR_KEYS to \"key: secret\"\n");
        return 2;
    }
    const std::string key = keyText.substr(0, colon);
    const std::string secret = keyText.substr(keyText.find_first_not_of(' ', colon + 1));
    kovra::webrtc::initialize();
    // A server on this machine answers with loopback candidates only, which ICE skips unless told.
    Room::EngineOptions engine;
    engine.loopbackOnly = QUrl(QString::fromStdString(url)).host() == "127.0.0.1";
    auto room = Room::create(nullptr, std::nullopt, std::nullopt, engine);
    try {
        if (command == "agent")
            return runAgent(app, url, identity, key, secret);
        if (command == "talk")
            return runTalk(app, url, identity, argc >= 5 ? argv[4] : "helper", key, secret);
        await(room->connect(url, kovra::test::roomMemberToken(identity, "desk", key, secret)), kWait);
        auto local = room->localParticipant();
        if (command == "listen") {
            room->registerTextStreamHandler("example", printText);
            room->registerByteStreamHandler("example", saveFile);
            room->registerRpcMethod("echo", echo);
            std::printf("listening as %s (Ctrl-C ends)\n", identity.c_str());
            std::fflush(stdout);
            return app.exec();
        }
        if (argc < 6)
            return usage();
        const ParticipantIdentity to(argv[4]);
        // The other participant has to be known before anything is addressed to it.
        kovra::test::pumpUntil([&] { return room->remoteParticipants().count(to) != 0; }, kWait);
        if (command == "text") {
            StreamTextOptions options;
            options.topic = "example";
            options.destinationIdentities = { to };
            await(local->sendText(argv[5], options), kWait);
            std::printf("sent\n");
        } else if (command == "file") {
            StreamByteOptions options;
            options.topic = "example";
            options.destinationIdentities = { to };
            const auto info = await(
                local->sendFile(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[5])), options), kWait);
            std::printf("sent %s (%llu bytes)\n", info.name.value_or("").c_str(),
                static_cast<unsigned long long>(info.totalLength.value_or(0)));
        } else if (command == "call" && argc >= 7) {
            const auto answer = await(local->performRpc(to, argv[5], argv[6], 10, 5), kWait);
            std::printf("answer: %s\n", answer.c_str());
        } else {
            return usage();
        }
        // The disconnect waits until what was sent has left.
        await(room->disconnect(), kWait);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
