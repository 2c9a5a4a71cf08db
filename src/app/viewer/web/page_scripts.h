// The texts the web seat evaluates in its session page: control messages handed to the page's
// `kovraInject`, the answers of the page sinks, the seat focus, the view-only start and the hover
// gate. Every value that comes from outside is encoded or escaped so it can never end its literal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::viewer::web {

/// Everything but ASCII letters and digits as %XX of its UTF-8 bytes.
std::string percentEncodeAlnum(std::string_view text);
/// A single-quoted script string literal: backslash, quotes, line and paragraph breaks escaped.
std::string jsStringLiteral(std::string_view text);

/// "window.kovraInject && window.kovraInject(JSON.parse(decodeURIComponent('…')))" for a JSON text.
std::string encodedInject(std::string_view json);
/// "window.kovraInject && window.kovraInject('<json>')": only for texts this seat made itself
/// (keys, scrolling), which hold nothing a literal needs escaped; escaped all the same.
std::string plainInject(std::string_view json);

/// {"t":"key","code":…,"down":…,"flags":…}
std::string keyMessage(std::int64_t code, bool down, std::uint64_t flags);
/// {"t":"text","s":…}
std::string textMessage(std::string_view text);
/// {"t":"quality","maxDim":N,"cropDim":8192}
std::string qualityMessage(int maxDim);

/// The credentials answer of the auth sink.
std::string updateCredsCall(std::string_view url, std::string_view token);
inline constexpr const char* kConsoleRetryCall = "window.kovraConsoleRetry && window.kovraConsoleRetry()";
inline constexpr const char* kPresenceCheck = "typeof window.kovraInject";
inline constexpr const char* kViewOnlyScript = "if(window.__kovraSetControl){window.__kovraSetControl(false);"
                                               "}else{var c=document.getElementById('ctrl'); "
                                               "if(c){c.checked=false;}}";
/// "window.__kovraSeatFocused = true;" or "… = false;"
std::string seatFocusScript(bool focused);
/// The load-time line about the page's inject function; `result` is the printed evaluation
/// result, none when the evaluation failed.
std::string presenceLine(const std::optional<std::string>& result);
/// The hover gate user script: drops button-less pointer moves while the seat is not focused.
const std::string& hoverGateScript();
/// The key table user script: "window.__kovraKeyCodes" maps each key position's browser name to
/// its macOS code, from the table the native seat and the injector share (modifiers left out:
/// they travel as flags).
const std::string& keyTableScript();

} // namespace kovra::viewer::web
