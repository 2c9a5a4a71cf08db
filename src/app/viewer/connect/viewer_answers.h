// What the viewer reads from a host's gateway and from the pairing service (the device listing,
// the pairing requests), as
// pure readers over the answer's status and body (the fetching coroutines log and decide around
// them). Any thread.
#pragma once

#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_device.h"

#include <QByteArray>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kovra::ViewerAPI {

/// A host gateway's "/lan-token" or "/cable-token" answer: the media server's address and the
/// seat's token.
struct GatewayMint {
    std::string url;
    std::string token;
};
/// The mint of a 200 answer whose body is a JSON object with non-empty string "url" and "token";
/// none for anything else.
std::optional<GatewayMint> readGatewayMint(int status, const QByteArray& body);

/// One row of "/devices", read tolerantly: defaults instead of failures ("room" "kovra-<id>",
/// "name" the id, "platform" "mac"); none when the row has no device id.
std::optional<ViewerDevice> readDeviceRow(const nlohmann::json& row);

/// The pairing service's "/pair/requests" answer (an object) as a host reads it: each request with
/// a "rid" ("name" "A new device" and "ts" 0 when absent); none at all when "requests" is not an
/// array or one of its items is not an object.
std::vector<IncomingPair> readIncomingPairs(const nlohmann::json& answer);

} // namespace kovra::ViewerAPI
