// kovra-demo's default run: the host road (kovra-desktop as the host on a private Xvfb, a viewer
// here with its LAN token from the host's gateway, see host_road.h). Prints first-picture time,
// glass-to-glass latency, frame rate, input latency, clipboard round trip and the host's CPU and
// memory, and writes the last decoded picture as a PNG.
#pragma once

#include <QString>

#include <cstdio>
#include <functional>

namespace kovra::glass {

struct HostRoadDemoArgs {
    int seconds = 10;
    int width = 1280;
    int height = 720;
    int fps = 30;
    bool hevc = true;
    bool chroma444 = true; // H.265 only
    int clicks = 20; // input latency samples
    QString png = "kovra-demo.png";
};

/// Call HostRoad::prepareProcess() first (before anything reads settings).
int runHostRoadDemo(
    const HostRoadDemoArgs& args, FILE* out, FILE* err, const std::function<bool()>& interrupted);

} // namespace kovra::glass
