// A JSON string literal written as the system JSON writer writes it ("/" as "\/"), for files and
// pages whose readers expect those exact bytes.
#pragma once

#include <string>
#include <string_view>

namespace kovra::platform {

/// `text` quoted and escaped; with `forScript`, "<" is written as "\u003C" as well, so the literal
/// can stand inside a script element without ending it.
std::string jsonQuoted(std::string_view text, bool forScript = false);

} // namespace kovra::platform
