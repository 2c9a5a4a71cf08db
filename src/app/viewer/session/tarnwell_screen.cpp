#include "app/viewer/session/tarnwell_screen.h"

#include <QByteArray>
#include <QUuid>

#include <algorithm>

namespace kovra::TarnwellScreen {

namespace {
// The namespace of display UUIDs made from EDIDs and output names (fixed for this product).
const QUuid kDisplayNamespace("{6f1c2e4a-9b1d-5c3e-8a7f-4d2b6e9c1a05}");
} // namespace

const char* reasonText(Event event)
{
    switch (event) {
    case Event::displaysChanged:
        return "this computer's displays changed";
    case Event::movedScreen:
        return "the window moved to another screen";
    case Event::enteredFullScreen:
        return "the window went full screen";
    case Event::exitedFullScreen:
        return "the window left full screen";
    }
    return "";
}

std::optional<std::string> displayUuid(const ScreenFacts& facts)
{
    const std::string& seed = facts.edid.empty() ? facts.name : facts.edid;
    if (seed.empty())
        return std::nullopt;
    const QUuid id = QUuid::createUuidV5(kDisplayNamespace, QByteArray(seed.data(), qsizetype(seed.size())));
    return id.toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::optional<Key> keyOf(std::uint32_t displayId, const std::optional<ScreenFacts>& facts, bool fullScreen)
{
    if (displayId == 0 || !facts)
        return std::nullopt;
    auto uuid = displayUuid(*facts);
    if (!uuid)
        return std::nullopt;
    Key key { *uuid, facts->name.empty() ? "screen " + std::to_string(displayId) : facts->name };
    if (fullScreen) {
        key.uuid += ":fullscreen";
        key.name += ", full screen";
    }
    return key;
}

} // namespace kovra::TarnwellScreen
