#include "app/viewer/web/page_scripts.h"

#include "platform/mac_key_codes.h"

#include <nlohmann/json.hpp>

namespace kovra::viewer::web {

std::string percentEncodeAlnum(std::string_view text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string jsStringLiteral(std::string_view text)
{
    std::string out = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\'':
            out += "\\'";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '<':
            out += "\\x3C"; // never "</script>" where a literal might end up in markup
            break;
        default:
            // U+2028 and U+2029 end a line inside a script literal in older engines.
            if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size()
                && static_cast<unsigned char>(text[i + 1]) == 0x80
                && (static_cast<unsigned char>(text[i + 2]) == 0xA8
                    || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 2;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                static const char* hex = "0123456789abcdef";
                out += "\\x";
                out += hex[(c >> 4) & 15];
                out += hex[c & 15];
            } else {
                out += c;
            }
        }
    }
    out += "'";
    return out;
}

std::string encodedInject(std::string_view json)
{
    return "window.kovraInject && window.kovraInject(JSON.parse(decodeURIComponent('"
        + percentEncodeAlnum(json) + "')))";
}

std::string plainInject(std::string_view json)
{
    return "window.kovraInject && window.kovraInject(" + jsStringLiteral(json) + ")";
}

std::string keyMessage(std::int64_t code, bool down, std::uint64_t flags)
{
    return "{\"t\":\"key\",\"code\":" + std::to_string(code) + ",\"down\":" + (down ? "true" : "false")
        + ",\"flags\":" + std::to_string(flags) + "}";
}

std::string textMessage(std::string_view text)
{
    nlohmann::ordered_json message;
    message["t"] = "text";
    message["s"] = std::string(text);
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string qualityMessage(int maxDim)
{
    return "{\"t\":\"quality\",\"maxDim\":" + std::to_string(maxDim) + ",\"cropDim\":8192}";
}

std::string updateCredsCall(std::string_view url, std::string_view token)
{
    return "window.kovraUpdateCreds && window.kovraUpdateCreds(" + jsStringLiteral(url) + ","
        + jsStringLiteral(token) + ")";
}

std::string seatFocusScript(bool focused)
{
    return std::string("window.__kovraSeatFocused = ") + (focused ? "true" : "false") + ";";
}

std::string presenceLine(const std::optional<std::string>& result)
{
    if (result && *result == "function")
        return "viewer: page loaded — kovraInject present";
    return "viewer: page loaded — kovraInject MISSING (" + (result ? *result : std::string("none"))
        + ") — keys/gestures/scroll would die silently";
}

const std::string& hoverGateScript()
{
    static const std::string script = R"JS((function () {
  if (window.__kovraHoverGateInstalled) return;
  window.__kovraHoverGateInstalled = true;
  window.__kovraHoverGateDropped = 0;
  window.addEventListener("mousemove", function (e) {
    if (window.__kovraSeatFocused === false && e.buttons === 0) {
      window.__kovraHoverGateDropped += 1;
      e.stopImmediatePropagation();
    }
  }, true);
})();)JS";
    return script;
}

const std::string& keyTableScript()
{
    static const std::string script = [] {
        nlohmann::json codes = nlohmann::json::object();
        for (const auto& row : platform::macKeyTable())
            if (!platform::isModifierCode(row.macCode))
                codes[row.domCode] = row.macCode;
        return "window.__kovraKeyCodes = " + codes.dump() + ";";
    }();
    return script;
}

} // namespace kovra::viewer::web
