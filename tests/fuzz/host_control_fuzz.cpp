// What a viewer sends the host on the data channel: the control record and the dispatcher's cheap
// verb readers, the input record, and the clipboard payload rules (the judged "clip", strict
// Base64, the chunk assembler). The first byte picks the reader; the rest is the packet.
#include "engine/control/control_msg.h"
#include "engine/input/clipboard_rules.h"
#include "engine/input/input_msg.h"
#include "fuzz_input.h"

#include <nlohmann/json.hpp>

namespace {

void controlPacket(const std::string& packet)
{
    const QByteArray bytes = kovra::fuzz::bytes(packet);
    const auto verb = kovra::VerbPeek::verb(bytes);
    (void)kovra::VerbPeek::isWatchingVerb(bytes);
    (void)kovra::VerbPeek::unboundedVerb(bytes);
    const auto message = kovra::ControlMsg::decode(packet);
    // A record that decodes names the verb the peek reads.
    if (message && verb && message->t != *verb)
        __builtin_trap();
    (void)kovra::InputMsg::decode(packet);
}

void clipPacket(const std::string& packet)
{
    const auto json = nlohmann::json::parse(packet, nullptr, false);
    if (!json.is_object())
        return;
    auto text = [&](const char* key) -> std::optional<std::string> {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    const auto payload = kovra::ClipDecision::decide(text("png"), text("s"), 4096);
    if (payload.kind == kovra::ClipPayload::Kind::image && !kovra::ClipDecision::isPNG(payload.value))
        __builtin_trap();
    if (const auto b64 = text("b64")) {
        if (const auto decoded = kovra::ClipBase64::decode(*b64))
            if (!kovra::ClipBase64::decode(kovra::ClipBase64::encode(*decoded)))
                __builtin_trap();
    }
}

void chunks(kovra::fuzz::FuzzInput& in)
{
    kovra::ClipChunkAssembler assembler;
    for (int n = 0; n < 300 && !in.empty(); ++n) {
        const std::string id = in.take(in.byte() % 4);
        const int64_t i = int64_t(int8_t(in.byte())) * (in.byte() % 3 + 1);
        const int64_t count = int64_t(int8_t(in.byte())) * (in.byte() % 3 + 1);
        const auto result = assembler.feed(id, i, count, in.piece16());
        if (assembler.got() > kovra::ClipChunk::maxParts)
            __builtin_trap();
        if (result.kind == kovra::ClipChunkAssembler::FeedResult::Kind::complete
            && int64_t(result.value.size()) > kovra::ClipChunk::sliceChars * kovra::ClipChunk::maxParts)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kovra::fuzz::kMaxInput)
        return 0;
    kovra::fuzz::FuzzInput in(data, size);
    switch (in.byte() % 3) {
    case 0:
        controlPacket(in.rest());
        break;
    case 1:
        clipPacket(in.rest());
        break;
    default:
        chunks(in);
        break;
    }
    return 0;
}
