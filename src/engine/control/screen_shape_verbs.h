// "extendScreen" (the viewer's device as an extra screen) and "clientScreen" (a headless Mac's
// own screen shaped to the viewer): the checks of each ask as pure functions of the leg's facts.
#pragma once

#include "engine/control/fit_screen_verb.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct ScreenShapeVerdict {
    enum class Kind { refuse, ignore, queueOn, queueOff };
    Kind kind = Kind::ignore;
    std::string reason;
    std::string message;
    std::vector<std::string> lines;
    std::optional<ViewerDisplayPlan> plan;
};

struct ExtendScreenFacts {
    std::string asker;
    std::optional<int> pxW, pxH;
    std::optional<double> scale;
    std::optional<int> hz;
    std::optional<std::string> model, idiom;
    int viewersAcrossLegs = 0;
    bool extendActive = false;
    bool providerExists = false;
    bool providerPermanent = false;
    bool hardwareMirror = false;
    std::function<bool(const ViewerDisplayPlan&)> alreadySatisfies;
};

struct ClientScreenFacts {
    std::string asker;
    bool on = true;
    std::optional<int> pxW, pxH;
    std::optional<double> scale, zoom;
    std::optional<int> hz;
    bool extendActive = false;
    bool fitActive = false;
    bool physicallyActiveWithin120 = false;
    bool providerExists = false;
    bool providerHasRealScreen = true;
    int viewersAcrossLegs = 0;
    std::function<ViewerDisplayPlan(const ViewerDisplayPlan&)> hostSized;
    std::function<bool(const ViewerDisplayPlan&)> alreadySatisfies;
};

struct ScreenShapeVerbs {
    /// The "on" checks of an extra screen (the off is the verb's own bookkeeping).
    static ScreenShapeVerdict extendOn(const ExtendScreenFacts& facts);
    static ScreenShapeVerdict clientScreen(const ClientScreenFacts& facts);
    /// The long edge the streamer is told for a client screen: the larger side times the zoom
    /// (at least 1; not finite counts as 1), rounded up, at most 65536.
    static int viewerLongEdge(int pxW, int pxH, std::optional<double> zoom);
};

} // namespace kovra
