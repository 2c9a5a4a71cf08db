// Log lines on standard error (the host appends them to its server log). Never pass tokens or secrets.
#pragma once

#include <string>
#include <string_view>

namespace kovra::zadivur_server {

/// Writes one time-stamped line. Whatever the text holds, it stays one line: control characters
/// (NUL and line breaks among them) and the Unicode line separators U+0085, U+2028 and U+2029 are
/// written as \uXXXX escapes, which also keeps JSON within a line valid.
void logLine(const std::string& text);

/// `value` as a JSON string literal (quoted, escaped, invalid UTF-8 replaced): for names peers
/// choose, such as identities, so that none can pass for the rest of a line.
std::string logQuoted(std::string_view value);

/// The escaping logLine applies (exposed for tests).
std::string escapeLogText(std::string_view text);

} // namespace kovra::zadivur_server
