#include "engine/input/clipboard_fidelity.h"

#include "engine/input/clipboard_rules.h"
#include "engine/input/clipboard_text.h"
#include "engine/log/engine_log.h"
#include "platform/crypto.h"

#include <QChar>
#include <QTime>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kovra {
namespace {

constexpr std::size_t ringSize = 40;
constexpr int noteShapeLimit = 24;
constexpr auto slowRead = std::chrono::milliseconds(100);

std::string hexOf(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        out += digits[(static_cast<unsigned char>(c) >> 4) & 15];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string randomKey()
{
    std::string key(16, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size()));
    return key;
}

std::string joinedTypes(const std::vector<std::string>& types)
{
    std::string out;
    for (const auto& type : types) {
        out += (out.empty() ? "" : ", ") + type;
    }
    return out;
}

} // namespace

PasteFidelity& PasteFidelity::shared()
{
    static auto* fidelity = new PasteFidelity;
    return *fidelity;
}

PasteFidelity::PasteFidelity()
    : m_key(randomKey())
{
}

void PasteFidelity::event(std::string_view text)
{
    const std::string line = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toStdString() + " "
        + std::string(text);
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(m_lock);
        m_ring.push_back(line);
        if (m_ring.size() > ringSize) {
            m_ring.erase(m_ring.begin(), m_ring.begin() + std::ptrdiff_t(m_ring.size() - ringSize));
        }
        sink = m_sink;
    }
    const std::string message = "paste: " + std::string(text);
    if (sink) {
        sink(message);
    } else {
        log(message);
    }
}

std::string PasteFidelity::note(const std::optional<std::string>& text)
{
    if (!text || text->empty()) {
        return "len=0 shape=(empty)";
    }
    return "len=" + std::to_string(clipboard_text::characterCount(*text))
        + " shape=" + shape(*text, noteShapeLimit) + " h=" + digest(*text);
}

std::string PasteFidelity::shape(std::string_view text, int limit)
{
    std::string out;
    const std::size_t shown = limit > 0 ? std::size_t(limit) : 0;
    const std::size_t count = clipboard_text::forEachCharacter(text, shown, [&](QStringView character) {
        // A character's class is its first code point's (a base letter with its accents).
        const char32_t c = character.isEmpty() ? 0 : character.toUcs4().value(0);
        if (QChar::isDigit(c) || QChar::category(c) == QChar::Number_Letter
            || QChar::category(c) == QChar::Number_Other) {
            out += '#';
        } else if (QChar::isSpace(c)) {
            out += '_';
        } else if (QChar::isLower(c)) {
            out += 'a';
        } else if (QChar::isUpper(c)) {
            out += 'A';
        } else {
            out += '.';
        }
    });
    if (count > shown) {
        out += "…+" + std::to_string(count - shown);
    }
    return out;
}

std::string PasteFidelity::digest(std::string_view text)
{
    std::string key;
    bool keyed = false;
    {
        std::lock_guard lock(m_lock);
        key = m_key;
        keyed = m_keyed;
    }
    const std::string mac = kovra::platform::crypto::hmacSha256(key, text);
    const std::string head = hexOf(std::string_view(mac).substr(0, 3));
    return keyed ? head : "~" + head;
}

std::vector<std::string> PasteFidelity::snapshot() const
{
    std::lock_guard lock(m_lock);
    return m_ring;
}

std::string PasteFidelity::mintKeyHex()
{
    const std::string hex = hexOf(randomKey());
    adoptKey(hex);
    return hex;
}

void PasteFidelity::adoptKey(std::string_view hex)
{
    std::string bytes;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2) {
        const int high = hexValue(hex[k]);
        const int low = hexValue(hex[k + 1]);
        if (high >= 0 && low >= 0) {
            bytes += char(high << 4 | low);
        }
    }
    if (bytes.size() < 8) {
        return;
    }
    std::lock_guard lock(m_lock);
    m_key = bytes;
    m_keyed = true;
}

void PasteFidelity::setSink(std::function<void(const std::string&)> sink)
{
    std::lock_guard lock(m_lock);
    m_sink = std::move(sink);
}

RemoteClipboard& RemoteClipboard::shared()
{
    static auto* guard = new RemoteClipboard(PasteFidelity::shared());
    return *guard;
}

RemoteClipboard::RemoteClipboard(PasteFidelity& notes)
    : m_notes(notes)
{
}

std::optional<std::string> RemoteClipboard::refusalReason(platform::Pasteboard& board)
{
    const auto types = board.types();
    if (std::find(types.begin(), types.end(), markerType) == types.end()) {
        return std::nullopt;
    }
    return "clipboard skipped: it was handed over from another device ("
        + std::string(markerType)
        + "), and reading it would pull it across the network. types: " + joinedTypes(types);
}

bool RemoteClipboard::recordRefusal(platform::Pasteboard& board, std::string_view why)
{
    const auto reason = refusalReason(board);
    if (!reason) {
        return false;
    }
    const std::int64_t change = board.changeCount();
    bool fresh = false;
    {
        std::lock_guard lock(m_lock);
        fresh = change != m_lastLoggedChange;
        m_lastLoggedChange = change;
    }
    if (fresh) {
        m_notes.event(std::string(why) + ": " + *reason);
    }
    return true;
}

std::optional<std::string> RemoteClipboard::string(platform::Pasteboard& board, std::string_view why)
{
    if (recordRefusal(board, why)) {
        return std::nullopt;
    }
    const auto types = board.types();
    if (std::find(types.begin(), types.end(), platform::Pasteboard::plainTextType) == types.end()) {
        return std::nullopt;
    }
    const auto started = std::chrono::steady_clock::now();
    auto text = board.string();
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    if (took >= slowRead) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.0f", took.count());
        m_notes.event("SLOW CLIPBOARD READ (" + std::string(why) + "): " + ms
            + " ms. A local read is microseconds, so this one almost certainly came from another device over the network and the "
              "remote-clipboard guard did not catch it. types: "
            + joinedTypes(types));
    }
    return text;
}

std::string RemoteClipboard::pasteboardNote(platform::Pasteboard& board)
{
    return onMain([&]() -> std::string {
        std::string line;
        if (recordRefusal(board, "pasteboardNote")) {
            line = "len=? shape=(remote-promised, not read)";
        } else {
            const auto types = board.types();
            if (std::find(types.begin(), types.end(), platform::Pasteboard::plainTextType) == types.end()) {
                line = "len=0 shape=(no-text)";
            } else if (ClipConcealment::isConcealed(types)) {
                line = "concealed item (not described)";
            } else if (const auto text = string(board, "pasteboardNote")) {
                line = m_notes.note(*text);
            } else {
                line = "len=0 shape=(unreadable)";
            }
        }
        return line + " change=" + std::to_string(board.changeCount());
    });
}

} // namespace kovra
