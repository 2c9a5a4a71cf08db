// kovra-demo --viewer-app: the viewer application as a person uses it, on one machine. kovra-desktop
// hosts on one Xvfb; on another, under a window manager, kovra-desktop pairs with it by its code
// (its session window, with the bar, is measured from outside as in --viewer-window), then a later
// run shows "Your Devices", and a click on the host's tile opens it in a web seat over the relay.
// Grabs of the dashboard, the session window and the web seat are written as PNGs.
#pragma once

#include <QString>

#include <cstdio>
#include <functional>

namespace kovra::glass {

struct ViewerAppDemoArgs {
    int seconds = 10;
    int width = 1280; // the host's screen
    int height = 720;
    int fps = 30;
    int clicks = 20;
    /// The PNGs are "<stem>-dashboard.png", "<stem>-session.png" and "<stem>-web-seat.png".
    QString stem = "kovra-viewer-app";
};

int runViewerAppDemo(
    const ViewerAppDemoArgs& args, FILE* out, FILE* err, const std::function<bool()>& interrupted);

} // namespace kovra::glass
