// Runtime settings of the server; the test controls change some of them while it runs.
#pragma once

#include "zadivur_models.pb.h"

#include <chrono>
#include <optional>
#include <string>

namespace kovra::zadivur_server {

struct ServerSettings {
    std::string nodeId = "ND_local";
    std::string version = "1.8.0";
    bool v1Enabled = true;
    int pingInterval = 5;
    int pingTimeout = 15;
    std::chrono::seconds resumeWindow { 30 };
    bool subscriberPrimary = true; // legacy path only
    bool fastPublish = false;
    bool listPublishCodecs = true; // enabled_publish_codecs H.264, H.265, Opus
    std::optional<zadivur::PlayoutDelay> playoutDelay;
    bool testControls = false;

    // Test controls (all off unless the start switch allows the control route).
    bool jsonFrames = false;
    bool withholdJoin = false;
    bool withholdPongs = false;
    bool withholdTrackPublished = false;
    bool withholdAnswers = false;
    bool refuseResumes = false;
};

} // namespace kovra::zadivur_server
