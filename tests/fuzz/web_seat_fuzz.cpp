// What a web seat's session page posts to the app: one message (its handler name, a text body or
// none, the posting frame's address) through the seat's real sinks, and the seat's readers of
// addresses and texts (origin, room, the credential rule, diagnostic lines, character cuts).
#include "app/viewer/web/page_gate.h"
#include "app/viewer/web/page_sinks.h"
#include "fuzz_input.h"

#include <qcoro/qcorotask.h>

using namespace kovra::viewer::web;

namespace {

const QUrl kSeat("https://relay.example/connect?url=wss%3A%2F%2Frelay.example&room=R1&token=t");

PageSinkPorts recordingPorts(int& calls)
{
    PageSinkPorts p;
    p.hostData = [&calls](const std::string&) { ++calls; };
    p.stats = [&calls](const std::string&) { ++calls; };
    p.mint = [&calls](std::string room) -> QCoro::Task<std::optional<std::pair<std::string, std::string>>> {
        ++calls;
        if (room != "R1")
            __builtin_trap(); // credentials only ever for the seat's own room
        co_return std::make_pair(std::string("wss://relay.example/rtc"), std::string("tok'en"));
    };
    p.consoleMint = [&calls]() -> QCoro::Task<bool> {
        ++calls;
        co_return true;
    };
    p.diagLog = [&calls](const std::string&) { ++calls; };
    p.scoreLeg = [&calls](const std::string&, const QUrl&) { ++calls; };
    p.clipText = [&calls](const std::string&) { ++calls; };
    p.clipImage = [&calls](const std::optional<std::string>&) { ++calls; };
    p.step = [&calls](const std::string&) { ++calls; };
    p.post = [](std::function<void()> work) { work(); };
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::ensureCoreApplication();
    kovra::fuzz::FuzzInput in(data, size);
    const uint8_t flags = in.byte();
    PageMessage message;
    message.name = in.piece();
    const QUrl frame = QUrl(QString::fromStdString(in.piece()));
    message.frameURL = (flags & 1) ? frame : QUrl("https://relay.example/connect?room=R1");
    message.mainFrame = !(flags & 2);
    if (!(flags & 4))
        message.text = in.rest();
    int calls = 0;
    {
        PageSinks sinks(kSeat, recordingPorts(calls), [](const std::string&) {});
        const bool taken = sinks.receive(message);
        if (!fromSeatPage(kSeat, message.frameURL, message.mainFrame) && (taken || calls != 0))
            __builtin_trap(); // a foreign frame reaches no port
        kovra::fuzz::drainEvents();
    }
    const std::string text = message.text.value_or(message.name);
    (void)sameOrigin(kSeat, frame);
    (void)mainFrameMayLoad(kSeat, frame);
    (void)roomOfSessionURL(frame);
    (void)mayMintFor(frame, text);
    (void)isRoomName(text);
    (void)isDiagLine(text);
    (void)firstCharacters(text, flags);
    return 0;
}
