#pragma once
// Characters as a person sees them (grapheme clusters: "é" written as e + accent, an emoji
// with its modifiers, CR LF) in UTF-8 text. Every clipboard length, cut and shape counts
// these, so a cut never splits a cluster or a code point.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class QStringView;

namespace kovra::clipboard_text {

// The number of characters of the text.
std::size_t characterCount(std::string_view utf8);
// The first `count` characters of the text (the whole text when it is shorter).
std::string leadingCharacters(std::string_view utf8, std::size_t count);
// Calls `visit` with each of the first `limit` characters in order; answers the total count.
std::size_t forEachCharacter(
    std::string_view utf8, std::size_t limit, const std::function<void(QStringView character)>& visit);

} // namespace kovra::clipboard_text
