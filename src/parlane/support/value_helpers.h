// Pure helpers on server URLs, texts and numbers.
#pragma once

#include <QUrl>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parlane {

// The URL has a host and its scheme is "ws", "wss", "https" or "http".
// (QUrl keeps schemes in lower case, so "HTTP://h" counts as "http".)
bool isValidForConnect(const QUrl& url);
// The scheme is "https" or "wss".
bool isSecure(const QUrl& url);
// The URL reduced to what identifies a media-server deployment: no user, password, query or fragment,
// a trailing "rtc" or "validate" path piece dropped, and the path ending with "/".
QUrl regionManagerKey(const QUrl& url);

// Bytes of the text in UTF-8 (the text is held as UTF-8 already).
inline std::size_t byteLength(std::string_view text)
{
    return text.size();
}
// File-name extension of a path text without the dot ("report.final.pdf" -> "pdf"), none without one.
std::optional<std::string> pathExtension(std::string_view path);
// `value` rounded to `places` decimals, halves away from zero (1.005 -> 1.0 as 1.005 * 100 < 100.5).
double rounded(double value, int places);

} // namespace parlane
