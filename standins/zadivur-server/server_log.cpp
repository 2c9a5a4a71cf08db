#include "server_log.h"

#include <QDateTime>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>

namespace kovra::zadivur_server {

std::string escapeLogText(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned code) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += kHex[(code >> shift) & 0xf];
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            escape(c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            escape(0x85); // U+0085 NEXT LINE
            ++i;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
            && (static_cast<unsigned char>(text[i + 2]) == 0xa8
                || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            escape(static_cast<unsigned char>(text[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
            i += 2;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string logQuoted(std::string_view value)
{
    return nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void logLine(const std::string& text)
{
    static std::mutex m;
    const std::string line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString() + " "
        + escapeLogText(text) + "\n";
    std::lock_guard lock(m);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace kovra::zadivur_server
