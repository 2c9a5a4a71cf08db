// Joins a room on a running media server and sends a text, a file or a call to another participant,
// or listens and prints what arrives (texts, files saved into the current folder, calls to "echo").
// The room key and secret come from ZADIVUR_KEYS ("key: secret", as the server takes them), so no
// secret appears on the command line.
//
//   parlane_data_example URL IDENTITY listen
//   parlane_data_example URL IDENTITY text TO MESSAGE
//   parlane_data_example URL IDENTITY file TO PATH
//   parlane_data_example URL IDENTITY call TO METHOD PAYLOAD
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/rpc/rpc_client.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "webrtc/runtime.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <string>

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
        "PAYLOAD\n"
        "       (ZADIVUR_KEYS=\"key: secret\" names the server's key; the room is \"desk\")\n");
    return 2;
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
        // A disconnect closes the data channel at once; give what it still buffers time to leave.
        kovra::test::pumpUntil([] { return false; }, std::chrono::seconds(1));
        await(room->disconnect(), kWait);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
