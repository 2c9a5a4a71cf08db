// "extendScreen" (the viewer's device as an extra screen) and "clientScreen" (a headless Mac's
// own screen shaped to the viewer): the checks of each ask as pure functions of the leg's facts,
// and the verbs on one leg that act on them through the display-operation chain.
#pragma once

#include "engine/control/fit_screen_verb.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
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
    std::optional<ViewerDisplay::Plan> plan;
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
    std::function<bool(const ViewerDisplay::Plan&)> alreadySatisfies;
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
    std::function<ViewerDisplay::Plan(const ViewerDisplay::Plan&)> hostSized;
    std::function<bool(const ViewerDisplay::Plan&)> alreadySatisfies;
};

struct ScreenShapeVerbs {
    /// The "on" checks of an extra screen (the off is the verb's own bookkeeping).
    static ScreenShapeVerdict extendOn(const ExtendScreenFacts& facts);
    static ScreenShapeVerdict clientScreen(const ClientScreenFacts& facts);
    /// The long edge the streamer is told for a client screen: the larger side times the zoom
    /// (at least 1; not finite counts as 1), rounded up, at most 65536.
    static int viewerLongEdge(int pxW, int pxH, std::optional<double> zoom);
};

/// The two verbs on one leg. The checks run in the packet handler and never wait; builds and
/// put-backs queue on the display-operation chain shared by every leg, each body holding the verb
/// (and so its leg's hooks) until it has run.
class ScreenShapeVerb : public std::enable_shared_from_this<ScreenShapeVerb> {
public:
    using ScreenKind = FitState::Kind;
    struct Held {
        ScreenKind kind = ScreenKind::fit;
        ViewerDisplay::Plan plan;
    };
    struct Message {
        std::optional<bool> on;
        std::optional<int> pxW, pxH;
        std::optional<double> scale, zoom;
        std::optional<int> hz;
        std::optional<std::string> model, idiom;
    };
    struct ProviderFacts {
        bool permanent = false;
        bool hasRealScreen = true;
        bool hardwareMirror = false;
    };
    struct Hooks {
        ResponderLink link;
        FitState* state = nullptr; // default: the process's
        const void* legKey = nullptr; // this leg among the legs of the display chain
        /// The larger of the viewers summed over every leg and this leg's own viewers.
        std::function<int()> viewersAcrossLegs;
        std::function<bool(double seconds)> physicalUserActive;
        /// The virtual-display facility's answers; none when this build has none.
        std::function<std::optional<ProviderFacts>()> provider;
        /// The screen a leg holds now, if any.
        std::function<std::optional<Held>(const void* leg)> held;
        /// The leg holding a screen for the asker's device, if any.
        std::function<const void*(const std::string& asker)> legHoldingScreenOf;
        /// The virtual display up now already gives this plan.
        std::function<bool(const ViewerDisplay::Plan&)> alreadySatisfies;
        /// A Mac viewer's own screen: the asked shape at this machine's own desktop size.
        std::function<ViewerDisplay::Plan(const ViewerDisplay::Plan&)> hostSized;
        std::function<void(const std::string& key, int64_t longEdge)> noteViewerSize;
        std::function<void(std::function<QCoro::Task<void>()>)> displayOp;
        std::function<QCoro::Task<void>(const void* leg, std::string reason)> release;
        /// Builds the screen on this leg; false when it could not be made.
        std::function<QCoro::Task<bool>(ViewerDisplay::Plan plan, std::string asker, ScreenKind kind)> adopt;
    };

    static std::shared_ptr<ScreenShapeVerb> create(Hooks hooks);
    /// "extendScreen" and "clientScreen" as they arrived; a packet the server named no sender for
    /// reshapes nothing.
    void extendScreen(const Message& message, const std::optional<std::string>& sender,
        const std::optional<std::string>& who);
    void clientScreen(const Message& message, const std::optional<std::string>& sender,
        const std::optional<std::string>& who);
    /// The extra-screen wish of a leg (read when a build lands).
    bool extendWanted(const void* leg) const;
    /// The leg is going away: its wish and owner are forgotten (its screen is put back by the leg).
    void retire();

private:
    explicit ScreenShapeVerb(Hooks hooks);
    FitState::Policy& shared() const;
    void setExtendWanted(const void* leg, bool wanted);
    bool holdsKind(const void* leg, ScreenKind kind) const;
    void act(const ScreenShapeVerdict& verdict, const std::string& verb, const std::string& asker);
    static QCoro::Task<void> releaseBody(
        std::shared_ptr<ScreenShapeVerb> self, const void* leg, std::string reason);
    static QCoro::Task<void> adoptBody(
        std::shared_ptr<ScreenShapeVerb> self, ViewerDisplay::Plan plan, std::string asker, ScreenKind kind);

    Hooks hooks_;
};

} // namespace kovra
