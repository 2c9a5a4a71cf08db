// How well a typed launcher query matches a row's text: a whole-number score in fixed tiers
// (exact, prefix, initials, word prefix) and the matched character positions for highlighting.
// Characters are user-perceived characters (grapheme clusters) after folding case, accents and
// character width.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer {

struct MatchResult {
    int score = 0;
    std::vector<int> positions; ///< indices into the normalised candidate, ascending
    bool operator==(const MatchResult&) const = default;
};

namespace Matcher {
inline constexpr int exact = 9000;
inline constexpr int prefix = 8000;
inline constexpr int initials = 7000;
inline constexpr int wordPrefix = 6000;
/// Never yielded by `score`; the launcher's band for matches found only in a row's detail.
inline constexpr int belowWordPrefix = 5000;

/// Without control and format characters, folded (case, accents, width), lower-cased.
std::string normalize(const std::string& text);
/// The text split into user-perceived characters.
std::vector<std::string> characters(const std::string& text);
/// Where words start: after a non-alphanumeric, at a lower-to-upper-case hump, or at the last
/// capital of a run of capitals that a lower-case letter follows.
std::vector<int> wordStarts(const std::vector<std::string>& characters);
std::optional<MatchResult> score(const std::string& query, const std::string& candidate);
} // namespace Matcher

} // namespace kovra::viewer
