#include "engine/control/fit_screen_verb.h"

#include "engine/control/viewer_text.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>

namespace kovra {
namespace {

// One writer of the fit-profile file at a time (a read-modify-write).
std::mutex& fitProfilesWriter()
{
    static std::mutex writer;
    return writer;
}

bool startsWithAny(const std::string& s, std::initializer_list<const char*> prefixes)
{
    for (const char* p : prefixes) {
        if (s.rfind(p, 0) == 0)
            return true;
    }
    return false;
}

std::string wholeSeconds(double s)
{
    return std::to_string(static_cast<int64_t>(std::floor(std::max(s, 0.0))));
}

} // namespace

std::optional<std::string> FitProfiles::cleanDisplay(const std::optional<std::string>& display)
{
    if (!display)
        return std::nullopt;
    const auto first = display->find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::nullopt;
    return display->substr(first, display->find_last_not_of(" \t\r\n") - first + 1);
}

std::string FitProfiles::deviceKey(const std::string& seat, const std::optional<std::string>& declared)
{
    auto cleaned = cleanDisplay(declared);
    return cleaned ? *cleaned : seat;
}

std::filesystem::path FitProfiles::defaultFile()
{
    return platform::Paths::applicationSupport() / "fit-profiles.json";
}

std::vector<FitProfile> FitProfiles::load(double now, const std::filesystem::path& file)
{
    std::vector<FitProfile> profiles;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return profiles;
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains("profiles") || !doc["profiles"].is_array())
        return profiles;
    for (const auto& p : doc["profiles"]) {
        if (!p.is_object())
            continue;
        try {
            FitProfile profile;
            profile.ask.device = p.at("device").get<std::string>();
            profile.ask.display = p.at("display").get<std::string>();
            if (p.contains("name") && p["name"].is_string())
                profile.ask.name = p["name"].get<std::string>();
            profile.ask.pxW = p.at("pxW").get<int>();
            profile.ask.pxH = p.at("pxH").get<int>();
            profile.ask.scale = p.at("scale").get<double>();
            if (p.contains("hz") && p["hz"].is_number_integer())
                profile.ask.hz = p["hz"].get<int>();
            profile.lastUsed = p.at("lastUsed").get<double>();
            if (now - profile.lastUsed < retireAfter)
                profiles.push_back(std::move(profile));
        } catch (const nlohmann::json::exception&) {
            // a damaged record is skipped
        }
    }
    return profiles;
}

std::optional<FitProfile> FitProfiles::saved(const std::vector<FitProfile>& profiles,
    const std::string& device, const std::string& display, double now)
{
    for (const auto& p : profiles) {
        if (p.ask.device == device && p.ask.display == display && now - p.lastUsed < retireAfter)
            return p;
    }
    return std::nullopt;
}

bool FitProfiles::seen(const FitDisplayAsk& ask, double now, const std::filesystem::path& file)
{
    std::lock_guard writer(fitProfilesWriter());
    auto profiles = load(now, file);
    std::erase_if(profiles,
        [&](const FitProfile& p) { return p.ask.device == ask.device && p.ask.display == ask.display; });
    profiles.push_back({ ask, now });
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : profiles) {
        nlohmann::json record { { "device", p.ask.device }, { "display", p.ask.display },
            { "pxW", p.ask.pxW }, { "pxH", p.ask.pxH }, { "scale", p.ask.scale },
            { "lastUsed", p.lastUsed } };
        if (p.ask.name)
            record["name"] = *p.ask.name;
        if (p.ask.hz)
            record["hz"] = *p.ask.hz;
        list.push_back(std::move(record));
    }
    std::string text;
    try {
        text = nlohmann::json { { "profiles", list } }.dump();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return platform::writeFileAtomically(file, text);
}

std::string FitProfiles::ago(double seconds)
{
    const auto s = static_cast<int64_t>(std::max(seconds, 0.0));
    if (s < 60)
        return "just now";
    if (s < 3600)
        return std::to_string(s / 60) + " minute" + (s / 60 == 1 ? "" : "s") + " ago";
    if (s < 86'400)
        return std::to_string(s / 3600) + " hour" + (s / 3600 == 1 ? "" : "s") + " ago";
    return std::to_string(s / 86'400) + " day" + (s / 86'400 == 1 ? "" : "s") + " ago";
}

std::vector<double> FitAskPolicy::prune(const std::vector<double>& builds, double now)
{
    std::vector<double> kept;
    for (double b : builds) {
        if (now - b < 180)
            kept.push_back(b);
    }
    return kept;
}

bool FitAskPolicy::braked(std::vector<double> builds, double now)
{
    if (builds.size() < 6)
        return false;
    std::sort(builds.begin(), builds.end());
    for (std::size_t i = 0; i + 5 < builds.size(); ++i) {
        if (builds[i + 5] - builds[i] < 60 && now - builds[i + 5] < 120)
            return true;
    }
    return false;
}

bool FitAskPolicy::macFamily(const std::string& identity)
{
    return startsWithAny(identity, { "mac-viewer", "lan-viewer", "cable-viewer", "rail-viewer" });
}

bool FitAskPolicy::mayClaimHeldFit(const std::string& owner, const std::string& asker,
    const std::vector<std::string>& present, const std::function<std::string(const std::string&)>& deviceKey)
{
    if (!macFamily(owner) || !macFamily(asker))
        return false;
    const std::string key = deviceKey(asker);
    for (const auto& id : present)
        if (id != asker && id != owner && deviceKey(id) != key)
            return false;
    return true;
}

bool FitAskPolicy::otherMacViewerStaying(
    const std::string& asker, const std::vector<std::string>& present, const std::set<std::string>& departing)
{
    return std::any_of(present.begin(), present.end(),
        [&](const std::string& id) { return id != asker && macFamily(id) && !departing.count(id); });
}

std::string FitAdmission::message(const std::string& reason)
{
    static const std::map<std::string, std::string> texts {
        { "unknownDisplay", "This display is new here. The window's own size is used." },
        { "hidden", "This window is hidden, and the Mac is in use through Screen Sharing." },
        { "extendScreen", "This device is being used as an extra screen. Turn that off first." },
        { "personReturned",
            "Somebody is at that Mac, so it kept its own screen. It fits this window again once that Mac has "
            "been "
            "idle five minutes." },
        { "macViewer", "A Mac is viewing this Mac, so it kept its own screen." },
        { "tooManyChanges", "More Space is paused for a few minutes because the screen size kept changing." },
        { "multipleViewers", "Another device is watching this Mac, so it kept its own screen." },
    };
    auto it = texts.find(reason);
    return it == texts.end() ? std::string() : it->second;
}

FitVerdict FitAdmission::decide(const FitAskFacts& f)
{
    FitVerdict v;
    auto refuse = [&](std::string reason, std::optional<std::string> line) {
        v.kind = FitVerdict::Kind::refuse;
        v.reason = std::move(reason);
        if (line)
            v.lines.push_back(std::move(*line));
        return v;
    };
    auto ignore = [&](std::string line) {
        v.kind = FitVerdict::Kind::ignore;
        v.lines.push_back(std::move(line));
        return v;
    };
    // Hidden window while the Mac is used through Screen Sharing.
    if (f.askerHidden && !f.providerPermanent && f.screenSharingInFront != false && f.screenSharingLive)
        return refuse("hidden",
            "fitScreen: DECLINED for " + f.asker
                + ": its window is hidden and an Apple Screen Sharing session is live");
    if (f.extendActive)
        return refuse("extendScreen", std::nullopt);
    if (!f.pxW || !f.pxH)
        return ignore("fitScreen: ignored — no pxW/pxH in the message");
    if (f.returnHoldSince) {
        const bool measured = f.hardwareIdles && !f.hardwareIdles->empty();
        const double idle
            = measured ? *std::min_element(f.hardwareIdles->begin(), f.hardwareIdles->end()) : 0;
        const bool present = measured ? idle < comeBackHold : f.physicallyActiveWithin300;
        if (present)
            return refuse("personReturned",
                "fitScreen: DECLINED for " + f.asker + ": he came back to this Mac "
                    + wholeSeconds(f.now - *f.returnHoldSince) + "s ago and is at it (hardware idle "
                    + wholeSeconds(idle) + "s); viewers reshape it again after " + wholeSeconds(comeBackHold)
                    + "s idle");
        v.clearReturnHold = true;
        v.lines.push_back("fitScreen: the come-back hold cleared (hardware idle "
            + wholeSeconds(measured ? idle : 300) + "s); " + f.asker + " may reshape this Mac again");
    }
    if (f.physicallyActiveWithin120)
        v.lines.push_back("fitScreen: applying with someone at this Mac (" + f.presenceDetail
            + "); the welcome-back offer is their way back");
    if (f.otherMacViewerHere) {
        if (f.macViewerClaimHandled) {
            v.kind = FitVerdict::Kind::handled;
            return v;
        }
        return refuse(
            "macViewer", "fitScreen: DECLINED — another Mac is viewing this Mac, which keeps its own screen");
    }
    if (FitAskPolicy::braked(f.builds, f.now)) {
        v.recordBuild = true;
        return refuse("tooManyChanges",
            "fitScreen: DECLINED — " + std::to_string(f.builds.size())
                + " fit screens in the last few minutes; More Space is paused so the size stops changing");
    }
    if (f.devices >= 2)
        return refuse("multipleViewers",
            "fitScreen: DECLINED — " + std::to_string(f.devices)
                + " devices connected and one display has one size");
    const std::string size = std::to_string(*f.pxW) + "x" + std::to_string(*f.pxH);
    if (!f.plan)
        return ignore("fitScreen: ignored — " + size + " is not a usable screen size");
    if (!FitAskPolicy::macFamily(f.asker) && std::max(*f.pxW, *f.pxH) <= 1023)
        return ignore("fitScreen: ignored — " + size
            + " is smaller than any desktop this device can use; it asks again once it has this Mac's sizes");
    if (f.alreadyShowing) {
        v.kind = FitVerdict::Kind::handled;
        v.lines.push_back("fitScreen: already showing " + f.plan->sizeText() + " — nothing to rebuild");
        return v;
    }
    v.kind = FitVerdict::Kind::queue;
    return v;
}

FitSharedState& FitSharedState::shared()
{
    static FitSharedState state;
    return state;
}

} // namespace kovra

namespace kovra {

std::shared_ptr<FitScreenVerb> FitScreenVerb::create(Hooks hooks)
{
    return std::shared_ptr<FitScreenVerb>(new FitScreenVerb(std::move(hooks)));
}

FitScreenVerb::FitScreenVerb(Hooks hooks)
    : hooks_(std::move(hooks))
{
}

FitSharedState& FitScreenVerb::shared() const
{
    return hooks_.shared ? *hooks_.shared : FitSharedState::shared();
}

void FitScreenVerb::refuse(const std::string& asker, const std::string& reason) const
{
    hooks_.link.refuse(asker, "fitScreen", reason, FitAdmission::message(reason));
}

void FitScreenVerb::recordSeen(const std::optional<FitDisplayAsk>& ask) const
{
    if (ask && !FitProfiles::seen(*ask, hooks_.wallClock(), hooks_.profilesFile))
        hooks_.link.plog("fitScreen: could not remember the size of display '" + ask->display + "'");
}

std::optional<std::string> FitScreenVerb::namedAsker(const std::string& verb,
    const std::optional<std::string>& sender, const std::optional<std::string>& who,
    const ResponderLink& link)
{
    if (sender && !sender->empty())
        return sender;
    static ViewerLineThrottle unnamedLines;
    const double now
        = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const auto verdict = unnamedLines.admit(verb, now);
    if (verdict.log)
        link.plog(verb + ": ignored — the server named no sender (it calls itself '"
            + ViewerText::clean(who.value_or("")) + "'); an unnamed device reshapes nothing"
            + (verdict.heldBack ? " (" + std::to_string(verdict.heldBack) + " more held back)"
                                : std::string()));
    return std::nullopt;
}

void FitScreenVerb::handle(
    const Message& m, const std::optional<std::string>& sender, const std::optional<std::string>& who)
{
    if (const auto asker = namedAsker("fitScreen", sender, who, hooks_.link))
        handle(m, *asker);
}

void FitScreenVerb::handle(const Message& m, const std::string& asker)
{
    const auto& link = hooks_.link;
    int64_t seq = 0;
    {
        std::lock_guard guard(shared().lock);
        seq = ++shared().askSeq;
    }
    const double askedAt = hooks_.uptime();
    if (hooks_.forgetEarlyAsk)
        hooks_.forgetEarlyAsk(asker);
    std::weak_ptr<FitScreenVerb> weak = weak_from_this();

    if (m.on == false) {
        hooks_.displayOp([weak, asker] { return offBody(weak, asker); });
        return;
    }

    // Size and remembered display.
    auto pxW = m.pxW, pxH = m.pxH;
    auto scale = m.scale;
    auto hz = m.hz;
    const auto display = FitProfiles::cleanDisplay(m.disp);
    const std::string device = FitProfiles::deviceKey(asker, m.dev);
    if ((!pxW || !pxH) && display) {
        const double now = hooks_.wallClock();
        auto profile = FitProfiles::saved(FitProfiles::load(now, hooks_.profilesFile), device, *display, now);
        if (!profile) {
            link.plog("fitScreen: " + asker
                + " named a display that is not on file here (new, or not seen for 30 days); it measures its "
                  "window "
                  "and asks with a size");
            refuse(asker, "unknownDisplay");
            return;
        }
        pxW = profile->ask.pxW;
        pxH = profile->ask.pxH;
        scale = profile->ask.scale;
        if (profile->ask.hz)
            hz = profile->ask.hz;
        link.plog("fitScreen: " + asker + " named a saved display (" + profile->ask.name.value_or(*display)
            + ", last seen " + FitProfiles::ago(now - profile->lastUsed) + "); using its saved "
            + std::to_string(*pxW) + "x" + std::to_string(*pxH) + " at once, nothing is measured");
    }
    std::optional<FitDisplayAsk> ask;
    if (display && pxW && pxH)
        ask = FitDisplayAsk { device, *display, m.dispName, *pxW, *pxH, scale.value_or(2.0), hz };

    // A screen kept for this viewer's seat move.
    if (pxW && pxH && hooks_.claimKeptScreen) {
        if (auto keptFor = hooks_.claimKeptScreen(asker, *pxW, *pxH, scale, hz)) {
            link.plog("fitScreen: " + asker + " claimed the " + std::to_string(*pxW) + "x"
                + std::to_string(*pxH) + " display kept for " + *keptFor + " — nothing is rebuilt");
            recordSeen(ask);
            return;
        }
    }

    // The leg's facts are read knowing who asks for what.
    FitAskFacts facts;
    facts.asker = asker;
    facts.pxW = pxW;
    facts.pxH = pxH;
    if (pxW && pxH && hooks_.fitPlan)
        facts.plan = hooks_.fitPlan(*pxW, *pxH, scale, hz, asker);
    if (hooks_.gatherFacts)
        hooks_.gatherFacts(facts);
    facts.asker = asker;
    facts.pxW = pxW;
    facts.pxH = pxH;
    facts.now = hooks_.uptime();
    {
        std::lock_guard guard(shared().lock);
        shared().builds = FitAskPolicy::prune(shared().builds, facts.now);
        facts.builds = shared().builds;
        facts.returnHoldSince = shared().returnHoldSince;
    }
    const auto verdict = FitAdmission::decide(facts);
    for (const auto& line : verdict.lines)
        link.plog(line);
    {
        std::lock_guard guard(shared().lock);
        if (verdict.clearReturnHold)
            shared().returnHoldSince.reset();
        if (verdict.recordBuild)
            shared().builds.push_back(facts.now);
    }
    switch (verdict.kind) {
    case FitVerdict::Kind::refuse:
        refuse(asker, verdict.reason);
        return;
    case FitVerdict::Kind::ignore:
        return;
    case FitVerdict::Kind::handled:
        if (facts.alreadyShowing)
            recordSeen(ask);
        return;
    case FitVerdict::Kind::queue:
        break;
    }
    const int w = *pxW, h = *pxH;
    const auto plan = *facts.plan;
    hooks_.displayOp([weak, seq, asker, w, h, plan, ask, askedAt] {
        return queuedFitBody(weak, seq, asker, w, h, plan, ask, askedAt);
    });
}

QCoro::Task<void> FitScreenVerb::offBody(std::weak_ptr<FitScreenVerb> weak, std::string asker)
{
    auto self = weak.lock();
    if (!self)
        co_return;
    if (self->hooks_.hasHolder && self->hooks_.hasHolder(asker))
        co_await self->hooks_.releaseHolder(asker, "the viewer turned More Space off");
    else
        self->hooks_.link.plog("fitScreen: off asked with no fit screen up");
}

QCoro::Task<void> FitScreenVerb::queuedFitBody(std::weak_ptr<FitScreenVerb> weak, int64_t seq,
    std::string asker, int pxW, int pxH, ViewerDisplay::Plan plan, std::optional<FitDisplayAsk> ask,
    double askedAt)
{
    if (auto self = weak.lock())
        co_await self->fitBody(seq, asker, pxW, pxH, plan, ask, askedAt);
}

QCoro::Task<void> FitScreenVerb::fitBody(int64_t seq, std::string asker, int pxW, int pxH,
    ViewerDisplay::Plan plan, std::optional<FitDisplayAsk> ask, double askedAt)
{
    auto self = shared_from_this();
    const auto& link = hooks_.link;
    const std::string size = std::to_string(pxW) + "x" + std::to_string(pxH);
    if (auto reason = hooks_.skipReason ? hooks_.skipReason(seq, asker) : std::nullopt) {
        link.plog("fitScreen: skipped a queued " + size + " — " + *reason);
        co_return;
    }
    const bool holder = hooks_.hasHolder && hooks_.hasHolder(asker);
    if (holder && hooks_.holderSatisfies && hooks_.holderSatisfies(plan)) {
        link.plog("fitScreen: already showing " + plan.sizeText() + " — nothing to rebuild");
        recordSeen(ask);
        co_return;
    }
    const double now = hooks_.uptime();
    bool braked = false;
    std::vector<double> builds;
    {
        std::lock_guard guard(shared().lock);
        shared().builds = FitAskPolicy::prune(shared().builds, now);
        builds = shared().builds;
        builds.push_back(now);
        braked = FitAskPolicy::braked(builds, now);
        if (braked)
            shared().builds.push_back(now);
    }
    if (braked) {
        link.plog("fitScreen: brake — 6 fit screens inside 60s; keeping this Mac's own screen for 120s");
        if (holder)
            co_await hooks_.releaseHolder(asker, "More Space paused: the size kept changing");
        refuse(asker, "tooManyChanges");
        co_return;
    }
    if (holder)
        co_await hooks_.releaseHolder(asker, "a new fit size was asked for");
    if (auto reason = hooks_.skipReason ? hooks_.skipReason(seq, asker) : std::nullopt) {
        link.plog("fitScreen: skipped a queued " + size + " after putting the screen back — " + *reason);
        co_return;
    }
    {
        std::lock_guard guard(shared().lock);
        shared().builds.push_back(hooks_.uptime());
    }
    if (hooks_.adopt)
        co_await hooks_.adopt(plan, asker, askedAt, ask);
}

} // namespace kovra
