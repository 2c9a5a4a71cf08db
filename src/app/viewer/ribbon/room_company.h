// The other viewers of a session as the ribbon's company chip shows them: their device kind, a
// one-line summary, up to three glyphs, and who holds the picture to H.264 for everyone.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer {

struct RoomOccupant {
    enum class Kind { mac, phone, tablet, web, unknown };
    std::string identity;
    Kind kind = Kind::unknown;
    bool forcesH264 = false; ///< cannot decode H.265, so the whole session stays on H.264
    bool operator==(const RoomOccupant&) const = default;
};

namespace RoomCompany {
RoomOccupant::Kind kind(const std::string& identity);
std::string label(const std::vector<RoomOccupant>& occupants);
struct GlyphRow {
    std::vector<RoomOccupant> shown; ///< at most three, H.264-forcing ones first
    int overflow = 0;
};
GlyphRow glyphRow(const std::vector<RoomOccupant>& occupants);
std::optional<std::string> costLine(
    const std::vector<RoomOccupant>& occupants, const std::optional<std::string>& negotiatedCodec);
} // namespace RoomCompany

} // namespace kovra::viewer
