#include "platform/system_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::platform {

namespace {

bool journalNamesStandardError()
{
    // JOURNAL_STREAM is "<device>:<inode>" of the stream systemd connected; it is inherited by
    // children whose standard error goes elsewhere, so it only counts while it still matches.
    const char* value = std::getenv("JOURNAL_STREAM");
    if (!value)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(value, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat info { };
    if (::fstat(STDERR_FILENO, &info) != 0)
        return false;
    return static_cast<unsigned long long>(info.st_dev) == device
        && static_cast<unsigned long long>(info.st_ino) == inode;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits)
{
    static const char kHex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(value >> shift) & 0xf];
}

} // namespace

int syslogPriority(SystemLogLevel level)
{
    switch (level) {
    case SystemLogLevel::debug:
        return 7;
    case SystemLogLevel::info:
        return 6;
    case SystemLogLevel::notice:
        return 5;
    case SystemLogLevel::error:
        return 3;
    }
    return 5;
}

bool SystemLog::writesToJournal()
{
    static const bool journal = journalNamesStandardError();
    return journal;
}

std::string SystemLog::record(SystemLogLevel level, std::string_view text, bool journal)
{
    std::string line;
    line.reserve(text.size() + 8);
    if (journal)
        line.append("<").append(std::to_string(syslogPriority(level))).append(">");
    line += escapeLogText(text);
    line += '\n';
    return line;
}

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

void SystemLog::write(SystemLogLevel level, std::string_view text)
{
    writeAll(STDERR_FILENO, record(level, text, writesToJournal()));
}

std::string redactSecrets(std::string_view text)
{
    static constexpr std::string_view field = "key";
    if (text.find(field) == std::string_view::npos)
        return std::string(text);
    auto hex
        = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t at = text.find(field, i);
        if (at == std::string_view::npos)
            break;
        // "key" (with its quotes, possibly escaped), a colon, spaces, an opening quote, 64 digits, a quote.
        size_t p = at + field.size();
        auto skipQuote = [&](size_t& k) {
            if (k < text.size() && text[k] == '\\')
                ++k;
            if (k < text.size() && text[k] == '"') {
                ++k;
                return true;
            }
            return false;
        };
        const bool quotedName = at > 0 && text[at - 1] == '"';
        bool ok = quotedName && skipQuote(p);
        while (ok && p < text.size() && text[p] == ' ')
            ++p;
        ok = ok && p < text.size() && text[p] == ':';
        if (ok)
            ++p;
        while (ok && p < text.size() && text[p] == ' ')
            ++p;
        ok = ok && skipQuote(p);
        size_t digits = 0;
        while (ok && p + digits < text.size() && hex(text[p + digits]))
            ++digits;
        size_t close = p + digits;
        ok = ok && digits == 64 && skipQuote(close);
        if (!ok) {
            out.append(text.substr(i, at + field.size() - i));
            i = at + field.size();
            continue;
        }
        out.append(text.substr(i, p - i));
        out.append("<redacted>");
        i = p + digits;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

std::string escapeLogText(std::string_view text)
{
    const std::string redacted = redactSecrets(text);
    text = redacted;

    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            appendHex(out, "\\x", byte, 2);
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
            && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F: C1 controls (NEL breaks lines, CSI drives terminals).
            appendHex(out, "\\u", static_cast<unsigned char>(text[i + 1]), 4);
            ++i;
        } else if (byte == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
            && (static_cast<unsigned char>(text[i + 2]) == 0xa8
                || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            // U+2028 LINE SEPARATOR, U+2029 PARAGRAPH SEPARATOR.
            appendHex(out, "\\u", 0x2000u | (static_cast<unsigned char>(text[i + 2]) - 0x80u), 4);
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

} // namespace kovra::platform
