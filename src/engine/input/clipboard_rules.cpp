#include "engine/input/clipboard_rules.h"

#include "engine/input/clipboard_text.h"

#include <algorithm>
#include <array>

namespace kovra {

bool ClipConcealment::isConcealed(const std::vector<std::string>& types)
{
    return std::find_if(types.begin(), types.end(), [](const std::string& type) {
        return type == concealed || type == passwordManagerHint;
    }) != types.end();
}

ClipPayload ClipDecision::decide(
    const std::optional<std::string>& png, const std::optional<std::string>& s, std::int64_t maxImageBytes)
{
    if (png && !png->empty()) {
        const auto bytes = ClipBase64::decode(*png);
        if (!bytes || bytes->empty()) {
            return ClipPayload::rejected("payload is not valid base64 ("
                + std::to_string(clipboard_text::characterCount(*png)) + " chars)");
        }
        if (std::int64_t(bytes->size()) > maxImageBytes) {
            return ClipPayload::rejected(std::to_string(bytes->size()) + " bytes is over the "
                + std::to_string(maxImageBytes) + "-byte cap");
        }
        if (!isPNG(*bytes)) {
            return ClipPayload::rejected("payload is not a PNG (bad signature)");
        }
        return ClipPayload::image(*bytes);
    }
    if (s && !s->empty()) {
        return ClipPayload::text(*s);
    }
    return ClipPayload::none();
}

bool ClipDecision::isPNG(std::string_view data)
{
    static constexpr std::string_view signature { "\x89PNG\r\n\x1a\n", 8 };
    return data.size() >= signature.size() && data.substr(0, signature.size()) == signature;
}

bool ClipDecision::fitsSinglePacket(std::int64_t bytes)
{
    return bytes + 2 < 9003;
}

namespace {
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decodeTable()
{
    std::array<int, 256> table {};
    table.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k) {
        table[static_cast<unsigned char>(alphabet[k])] = int(k);
    }
    return table;
}
} // namespace

std::string ClipBase64::encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t k = 0;
    for (; k + 3 <= bytes.size(); k += 3) {
        const unsigned v = unsigned(static_cast<unsigned char>(bytes[k])) << 16
            | unsigned(static_cast<unsigned char>(bytes[k + 1])) << 8
            | static_cast<unsigned char>(bytes[k + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - k;
    if (rest > 0) {
        unsigned v = unsigned(static_cast<unsigned char>(bytes[k])) << 16;
        if (rest == 2) {
            v |= unsigned(static_cast<unsigned char>(bytes[k + 1])) << 8;
        }
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> ClipBase64::decode(std::string_view text)
{
    static constexpr auto table = decodeTable();
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t k = 0; k < text.size(); k += 4) {
        const bool last = k + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[k + j];
            if (c == '=' && last && j >= 2) {
                ++padding;
                v[j] = 0;
                continue;
            }
            if (padding > 0) { // a data character after padding
                return std::nullopt;
            }
            v[j] = table[static_cast<unsigned char>(c)];
            if (v[j] < 0) {
                return std::nullopt;
            }
        }
        const unsigned word
            = unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | unsigned(v[3]);
        out += char((word >> 16) & 0xff);
        if (padding < 2) {
            out += char((word >> 8) & 0xff);
        }
        if (padding < 1) {
            out += char(word & 0xff);
        }
    }
    return out;
}

std::vector<ClipChunk::Part> ClipChunk::slices(const std::string& b64, const std::string& id)
{
    std::vector<Part> parts;
    if (b64.empty()) {
        return parts;
    }
    // Base64 is ASCII: one character per byte.
    const auto n = std::int64_t((b64.size() + sliceChars - 1) / sliceChars);
    parts.reserve(size_t(n));
    for (std::int64_t k = 0; k < n; ++k) {
        parts.push_back({ id, k, n, b64.substr(size_t(k * sliceChars), size_t(sliceChars)) });
    }
    return parts;
}

void ClipChunkAssembler::reset()
{
    m_id.reset();
    m_parts.clear();
    m_got = 0;
}

ClipChunkAssembler::FeedResult ClipChunkAssembler::feed(
    const std::string& id, std::int64_t i, std::int64_t n, const std::string& b64)
{
    using Kind = FeedResult::Kind;
    auto reject = [this](std::string why) {
        FeedResult result { Kind::rejected, std::move(why), std::nullopt };
        if (m_id) {
            result.abandoned = *m_id;
        }
        reset();
        return result;
    };
    if (n < 1 || n > ClipChunk::maxParts) {
        return reject(
            "chunk count " + std::to_string(n) + " is outside 1..." + std::to_string(ClipChunk::maxParts));
    }
    if (i < 0 || i >= n) {
        return reject("chunk index " + std::to_string(i) + " is outside 0..<" + std::to_string(n));
    }
    // A slice is held as bytes, so the budget holds for bytes too (a Base64 slice is ASCII,
    // where the two counts agree).
    const std::size_t chars
        = b64.size() <= std::size_t(ClipChunk::sliceChars) ? clipboard_text::characterCount(b64) : b64.size();
    if (b64.empty() || b64.size() > std::size_t(ClipChunk::sliceChars)) {
        return reject("chunk slice is " + std::to_string(chars) + " chars (budget "
            + std::to_string(ClipChunk::sliceChars) + ")");
    }
    FeedResult result;
    if (!m_id || *m_id != id || std::int64_t(m_parts.size()) != n) {
        if (m_id) {
            result.abandoned = *m_id;
        }
        m_id = id;
        m_parts.assign(size_t(n), std::nullopt);
        m_got = 0;
    }
    auto& slot = m_parts[size_t(i)];
    if (slot) { // a repeated part: the first copy stays
        return result;
    }
    slot = b64;
    if (++m_got < n) {
        return result;
    }
    std::string joined;
    joined.reserve(size_t(n * ClipChunk::sliceChars));
    for (const auto& part : m_parts) {
        joined += *part;
    }
    reset();
    result.kind = Kind::complete;
    result.value = std::move(joined);
    return result;
}

std::string_view toString(PasteChoice choice)
{
    return choice == PasteChoice::pushLocal ? "pushLocal" : "pasteRemote";
}

PasteChoice ClipPasteRule::choose(
    std::optional<Time> localCopyAt, std::optional<Time> remoteCopyAt, bool localHasContent)
{
    if (!localHasContent) {
        return PasteChoice::pasteRemote;
    }
    if (!remoteCopyAt) {
        return PasteChoice::pushLocal;
    }
    if (!localCopyAt) {
        return PasteChoice::pasteRemote;
    }
    return *localCopyAt > *remoteCopyAt ? PasteChoice::pushLocal : PasteChoice::pasteRemote;
}

} // namespace kovra
