// Which page messages a web seat takes. Only the seat's own page speaks for it: a message counts
// when it comes from the main frame while that frame shows the origin of the seat's session URL.
// Fresh credentials are minted only for the room of the seat's own session URL.
#pragma once

#include <QUrl>

#include <optional>
#include <string>
#include <string_view>

namespace kovra::viewer::web {

/// The page message names.
namespace names {
inline constexpr const char* hostData = "kovraHostData";
inline constexpr const char* stats = "kovraStats";
inline constexpr const char* auth = "kovraAuth";
inline constexpr const char* console = "kovraConsole";
inline constexpr const char* diag = "kovraDiag";
inline constexpr const char* clip = "kovraClip";
inline constexpr const char* clipImage = "kovraClipImage";
inline constexpr const char* step = "kovraStep";
} // namespace names

/// Scheme, host and port (defaults filled in) equal; both valid and not opaque.
bool sameOrigin(const QUrl& a, const QUrl& b);
/// The message is from the main frame showing the seat's origin.
bool fromSeatPage(const QUrl& seatURL, const QUrl& frameURL, bool mainFrame);
/// The main frame may go to `target` (the seat's origin; "about:blank" stays allowed).
bool mainFrameMayLoad(const QUrl& seatURL, const QUrl& target);

/// Non-empty, only Unicode letters and numbers, "-" and "_".
bool isRoomName(std::string_view text);
/// Begins with "kovradiag " (with the space).
bool isDiagLine(std::string_view text);
/// The first `count` user-perceived characters (grapheme clusters), never a split one.
std::string firstCharacters(std::string_view text, int count);
/// The room of a session URL: the first "room" query item, else "cable", "rail", "lan".
std::optional<std::string> roomOfSessionURL(const QUrl& url);
/// A credentials request for `room` is honoured only for the seat's own room.
bool mayMintFor(const QUrl& seatURL, std::string_view room);

} // namespace kovra::viewer::web
