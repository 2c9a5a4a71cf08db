// The payload of one frame a client sent on its signal connection: a binary SignalRequest, or its
// JSON text form (browser pages without a protobuf codec).
#pragma once

#include "zadivur_rtc.pb.h"

#include <QByteArray>

#include <optional>

namespace kovra::zadivur_server {

/// None when the bytes do not decode (unknown JSON fields included).
std::optional<zadivur::SignalRequest> decodeSignalRequest(const QByteArray& bytes, bool text);

} // namespace kovra::zadivur_server
