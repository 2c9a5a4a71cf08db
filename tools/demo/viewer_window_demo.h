// kovra-demo --viewer-window: kovra-desktop as host and as viewer on one machine, each on its own
// Xvfb with a window manager; the viewer pairs by the host's code through a pairing service in this
// process and opens its session window; the demo reads both screens from outside and prints first
// picture, glass-to-glass latency, frame rate and input latency (viewer window → host X server).
#pragma once

#include <QString>

#include <cstdio>
#include <functional>

namespace kovra::glass {

struct ViewerWindowDemoArgs {
    int seconds = 10;
    int width = 1280; // the host's screen
    int height = 720;
    int fps = 30; // the host's moving picture and stamps
    int clicks = 20; // input latency samples
    bool hevc = true; // the codec the host publishes from the start (KOVRA_CODEC)
    QString png = "kovra-viewer-window.png";
};

int runViewerWindowDemo(
    const ViewerWindowDemoArgs& args, FILE* out, FILE* err, const std::function<bool()>& interrupted);

} // namespace kovra::glass
