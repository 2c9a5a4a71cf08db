#include "app/viewer/ribbon/room_company.h"

#include <QString>

namespace kovra::viewer::RoomCompany {

RoomOccupant::Kind kind(const std::string& identity)
{
    const QString id = QString::fromStdString(identity).toLower();
    if (id.startsWith("ios-viewer"))
        return RoomOccupant::Kind::phone;
    if (id.startsWith("ipad"))
        return RoomOccupant::Kind::tablet;
    if (id.startsWith("web-viewer") || id.startsWith("browser"))
        return RoomOccupant::Kind::web;
    if (id.startsWith("lan-viewer") || id.startsWith("mac-host") || id.startsWith("mac-viewer"))
        return RoomOccupant::Kind::mac;
    return RoomOccupant::Kind::unknown;
}

std::string label(const std::vector<RoomOccupant>& occupants)
{
    if (occupants.empty())
        return "You are the only one in this session.";
    if (occupants.size() == 1)
        return "You and one other viewer are in this session.";
    return "You and " + std::to_string(occupants.size()) + " other viewers are in this session.";
}

GlyphRow glyphRow(const std::vector<RoomOccupant>& occupants)
{
    GlyphRow row;
    std::vector<RoomOccupant> ordered;
    for (const auto& o : occupants)
        if (o.forcesH264)
            ordered.push_back(o);
    for (const auto& o : occupants)
        if (!o.forcesH264)
            ordered.push_back(o);
    for (const auto& o : ordered) {
        if (row.shown.size() == 3)
            break;
        row.shown.push_back(o);
    }
    row.overflow = static_cast<int>(occupants.size() - row.shown.size());
    return row;
}

std::optional<std::string> costLine(
    const std::vector<RoomOccupant>& occupants, const std::optional<std::string>& negotiatedCodec)
{
    if (!negotiatedCodec || QString::fromStdString(*negotiatedCodec).toLower() != "h264" || occupants.empty())
        return std::nullopt;
    for (const auto& o : occupants) {
        if (!o.forcesH264)
            continue;
        const char* subject = "Another viewer";
        switch (o.kind) {
        case RoomOccupant::Kind::phone:
            subject = "An iPhone";
            break;
        case RoomOccupant::Kind::tablet:
            subject = "An iPad";
            break;
        case RoomOccupant::Kind::web:
            subject = "A browser";
            break;
        case RoomOccupant::Kind::mac:
            subject = "Another computer";
            break;
        case RoomOccupant::Kind::unknown:
            break;
        }
        return std::string(subject) + " in this session is holding the picture to H.264 for everyone.";
    }
    return std::string(
        "This session is on H.264 rather than H.265. One of the other viewers cannot decode H.265.");
}

} // namespace kovra::viewer::RoomCompany
