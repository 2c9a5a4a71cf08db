#include "signal_frames.h"

#include <google/protobuf/util/json_util.h>

namespace kovra::zadivur_server {

std::optional<zadivur::SignalRequest> decodeSignalRequest(const QByteArray& bytes, bool text)
{
    zadivur::SignalRequest request;
    const bool ok = text ? google::protobuf::util::JsonStringToMessage(bytes.toStdString(), &request).ok()
                         : request.ParseFromArray(bytes.constData(), int(bytes.size()));
    if (!ok)
        return std::nullopt;
    return request;
}

} // namespace kovra::zadivur_server
