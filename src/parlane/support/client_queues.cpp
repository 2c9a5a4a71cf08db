#include "parlane/support/client_queues.h"

namespace parlane {

SerialQueue& parlaneWebRTC()
{
    static SerialQueue queue { std::string(queueLabels::webRTC) };
    return queue;
}

const kovra::webrtc::MediaConstraints& defaultPCConstraints()
{
    static const kovra::webrtc::MediaConstraints constraints = [] {
        kovra::webrtc::MediaConstraints made;
        made.optional.emplace("DtlsSrtpKeyAgreement", kovra::webrtc::kMediaConstraintsValueTrue);
        return made;
    }();
    return constraints;
}

kovra::webrtc::Configuration parlaneDefaultConfiguration()
{
    return createOnParlaneWebRTC([] {
        kovra::webrtc::Configuration configuration;
        configuration.continualGatheringPolicy = kovra::webrtc::ContinualGatheringPolicy::gatherContinually;
        configuration.tcpCandidates = true;
        return configuration;
    });
}

} // namespace parlane
