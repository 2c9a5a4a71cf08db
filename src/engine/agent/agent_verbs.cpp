#include "engine/agent/agent_verbs.h"

#include "engine/agent/agent_elements.h"
#include "engine/input/input_clocks.h"
#include "platform/hidden_windows.h"
#include "platform/process_table.h"

#include <QUuid>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kovra {

namespace {

constexpr std::string_view kPrefix = "/agent/v1/";

std::int64_t monotonicNs()
{
    return static_cast<std::int64_t>(uptimeSeconds() * 1e9);
}

std::string newLaunchId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).left(13).toLower().toStdString();
}

long long roundHalfAway(double v)
{
    return static_cast<long long>(std::round(v));
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

} // namespace

AgentVerbs::AgentVerbs(Services services)
    : services_(std::move(services))
    , launchId_(newLaunchId())
    , launchedAtNs_(services_.uptimeNs ? services_.uptimeNs() : monotonicNs())
{
    if (!services_.uptimeNs)
        services_.uptimeNs = monotonicNs;
    if (!services_.log)
        services_.log
            = [](const std::string& line) { std::fprintf(stderr, "agentverbs: %s\n", line.c_str()); };
}

const std::set<std::string>& AgentVerbs::actingPaths()
{
    static const std::set<std::string> paths { "/agent/v1/ax/press", "/agent/v1/ax/set",
        "/agent/v1/ax/action", "/agent/v1/menu", "/agent/v1/type", "/agent/v1/key", "/agent/v1/click",
        "/agent/v1/doc/save" };
    return paths;
}

const std::vector<std::string>& AgentVerbs::verbList()
{
    static const std::vector<std::string> verbs { "windows", "capture", "ax/find", "ax/press", "ax/set",
        "ax/action", "menu", "type", "key", "click (cursor-free with an app)",
        "click (a press when x,y lands on a control)", "click (raw)" };
    return verbs;
}

const std::vector<std::string>& AgentVerbs::featureList()
{
    static const std::vector<std::string> features { "ax.batched-reads", "ax.find.scope",
        "ax.find.interactive", "ax.find.budget", "capture.jpeg", "elapsedMs", "ops.recover", "audit.log",
        "ax.rank", "launchId", "act.settle", "ax.find.text", "ax.find.roles", "ax.value.max", "ax.focused",
        "menu.force", "doc.list", "doc.save", "control.consent", "click.press" };
    return features;
}

const std::vector<std::string>& AgentVerbs::safeActions()
{
    static const std::vector<std::string> actions { "AXCancel", "AXConfirm", "AXDecrement", "AXIncrement",
        "AXPick", "AXPress", "AXScrollToVisible", "AXShowAlternateUI", "AXShowDefaultUI", "AXShowMenu" };
    return actions;
}

void AgentVerbs::setVerb(const std::string& verb, Verb run)
{
    std::lock_guard guard(lock_);
    verbs_[verb] = std::move(run);
}

void AgentVerbs::setAsyncVerb(const std::string& verb, AsyncVerb run)
{
    std::lock_guard guard(lock_);
    asyncVerbs_[verb] = std::move(run);
}

std::optional<AgentVerbs::Verb> AgentVerbs::verbAt(const std::string& verb) const
{
    std::lock_guard guard(lock_);
    const auto it = verbs_.find(verb);
    if (it == verbs_.end())
        return std::nullopt;
    return it->second;
}

void AgentVerbs::log(const std::string& line) const
{
    services_.log(line);
}

std::optional<AgentResponse> AgentVerbs::resendRefusal(
    const nlohmann::json& args, const std::string& opId, const std::string& launch, std::int64_t nowMs)
{
    if (const auto it = args.find("opLaunch");
        it != args.end() && it->is_string() && it->get<std::string>() != launch)
        return AgentResponse::fail(409,
            "Kovra on this computer restarted after this action was first sent, so it was not run again",
            { { "opId", opId }, { "launchMismatch", true }, { "launchId", launch } });
    if (const auto it = args.find("opNotAfter"); it != args.end() && it->is_number()) {
        const double deadline = it->get<double>();
        if (std::isfinite(deadline) && std::trunc(deadline) < double(nowMs))
            return AgentResponse::fail(409,
                "this resend arrived after its deadline, so it was not run (its outcome is unknown)",
                { { "opId", opId }, { "resendExpired", true }, { "launchId", launch } });
    }
    return std::nullopt;
}

std::optional<AgentVerbs::Target> AgentVerbs::targetPID(
    const nlohmann::json& args, const std::vector<platform::WorkspaceApp>& apps)
{
    if (const auto it = args.find("pid"); it != args.end() && it->is_number_integer()) {
        const auto pid = it->get<std::int64_t>();
        if (pid >= INT32_MIN && pid <= INT32_MAX)
            for (const auto& app : apps)
                if (app.processId == pid)
                    return Target { app.processId, app.bundleId };
    }
    if (const auto it = args.find("bundle"); it != args.end() && it->is_string())
        for (const auto& app : apps)
            if (app.bundleId == it->get<std::string>())
                return Target { app.processId, it->get<std::string>() };
    if (const auto it = args.find("app"); it != args.end() && it->is_string()) {
        const QString wanted = QString::fromStdString(it->get<std::string>()).toLower();
        for (const auto& app : apps)
            if (app.name && QString::fromStdString(*app.name).toLower() == wanted)
                return Target { app.processId, app.bundleId };
    }
    return std::nullopt;
}

double AgentVerbs::actTimeout(const nlohmann::json& args)
{
    const auto it = args.find("timeoutMs");
    if (it == args.end() || !it->is_number())
        return 6.0;
    const double ms = it->get<double>();
    return std::clamp(std::isnan(ms) ? 1500.0 : ms, 1500.0, 10000.0) / 1000.0;
}

std::pair<bool, double> AgentVerbs::captureFormat(const nlohmann::json& args)
{
    std::string format = "png";
    if (const auto it = args.find("format"); it != args.end() && it->is_string())
        format = QString::fromStdString(it->get<std::string>()).toLower().toStdString();
    double quality = 0.7;
    if (const auto it = args.find("quality"); it != args.end() && it->is_number())
        quality = it->get<double>();
    if (!std::isfinite(quality))
        quality = 0.7;
    return { format == "jpeg" || format == "jpg", std::min(std::max(quality, 0.3), 0.95) };
}

void AgentVerbs::handle(const std::string& bytes, std::function<void(std::string)> reply)
{
    handle(bytes, [reply = std::move(reply)](std::string out, ReplyDelivered) { reply(std::move(out)); });
}

void AgentVerbs::handle(const std::string& bytes, ReplyTo to)
{
    // Refusals before routing: nothing hears of their delivery.
    const auto reply = [&to](std::string out) { to(std::move(out), {}); };
    const auto request = AgentHttp::parse(bytes);
    if (!request) {
        reply(AgentHttp::httpBytes(AgentResponse::fail(400, "unreadable request")));
        return;
    }
    const nlohmann::json switches = services_.switches ? services_.switches() : nlohmann::json::object();
    if (auto refusal = AgentHttp::admit(*request, AgentSwitch::flag(switches, "enabled"),
            services_.token ? services_.token() : std::string(), services_.switchPath, services_.tokenPath)) {
        reply(AgentHttp::httpBytes(*refusal));
        return;
    }
    nlohmann::json args = nlohmann::json::object();
    if (!request->body.empty()) {
        auto parsed = nlohmann::json::parse(request->body, nullptr, false);
        if (parsed.is_object())
            args = std::move(parsed);
    }
    const std::int64_t start = services_.uptimeNs();
    const bool isActing = request->method == "POST" && actingPaths().count(request->path) > 0;
    const std::string verb
        = request->path.size() >= kPrefix.size() ? request->path.substr(kPrefix.size()) : "";
    std::optional<std::string> opId;
    if (isActing && args.contains("opId")) {
        const auto& given = args["opId"];
        if (!given.is_string() || !OpLedger::valid(given.get<std::string>())) {
            reply(AgentHttp::httpBytes(AgentResponse::fail(
                400, "opId must be 8 to 64 letters, digits, - or _", { { "launchId", launchId_ } })));
            return;
        }
        const std::string id = given.get<std::string>();
        const auto wall = services_.wallNow();
        const auto nowMs
            = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
        if (auto refusal = resendRefusal(args, id, launchId_, nowMs)) {
            reply(AgentHttp::httpBytes(*refusal));
            return;
        }
        const auto begun = ledger_.begin(id, OpLedger::fingerprint(verb, args), wall);
        switch (begun.kind) {
        case OpLedger::Begin::Kind::run:
            opId = id;
            break;
        case OpLedger::Begin::Kind::running:
            reply(AgentHttp::httpBytes(
                AgentResponse::fail(409, "an action with this opId is still running; ask again shortly",
                    { { "opId", id }, { "inProgress", true }, { "launchId", launchId_ } })));
            return;
        case OpLedger::Begin::Kind::mismatch:
            reply(AgentHttp::httpBytes(
                AgentResponse::fail(409, "this opId was already used for a different action; use a new opId",
                    { { "opId", id }, { "opIdReused", true }, { "launchId", launchId_ } })));
            return;
        case OpLedger::Begin::Kind::done: {
            AgentResponse replay { begun.status, nlohmann::json::parse(begun.json, nullptr, false), {} };
            if (!replay.json.is_object())
                replay.json = nlohmann::json::object();
            replay.json["replayed"] = true;
            reply(AgentHttp::httpBytes(replay));
            return;
        }
        }
    }
    const std::string path = request->path;
    route(request->method, path, args,
        [this, verb, args, isActing, path, opId, start, to = std::move(to)](const AgentResponse& response) {
            finish(response, verb, args, isActing, path, opId, start, to);
        });
}

void AgentVerbs::finish(const AgentResponse& response, const std::string& verb, const nlohmann::json& args,
    bool isActing, const std::string& path, const std::optional<std::string>& opId, std::int64_t startNs,
    const ReplyTo& reply)
{
    AgentResponse out = response;
    if (!out.json.is_object())
        out.json = nlohmann::json::object();
    out.json["elapsedMs"] = (services_.uptimeNs() - startNs) / 1'000'000;
    out.json["launchId"] = launchId_;
    if (opId) {
        out.json["opId"] = *opId;
        ledger_.finish(*opId, out.status, out.data(), services_.wallNow());
    }
    if ((isActing || path == "/agent/v1/capture") && services_.audit)
        services_.audit->record(verb, args, out.status, out.json);
    reply(AgentHttp::httpBytes(out), out.delivered);
}

void AgentVerbs::routeForSelftest(const std::string& method, const std::string& path,
    const nlohmann::json& args, std::function<void(int status, const nlohmann::json& json)> done)
{
    route(method, path, args, [done = std::move(done)](const AgentResponse& r) { done(r.status, r.json); });
}

void AgentVerbs::route(
    const std::string& method, const std::string& path, const nlohmann::json& args, Done done)
{
    const std::string verb
        = path.size() >= kPrefix.size() && path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : "";
    if (method == "GET" && path == "/agent/v1/status")
        return done(status());
    if (method == "POST" && path == "/agent/v1/windows")
        return done(windows(args));
    if (method == "POST" && path == "/agent/v1/capture")
        return capture(args, done);
    if (method == "POST" && actingPaths().count(path))
        return acting(path, args, done);
    if (method == "POST"
        && (path == "/agent/v1/ax/find" || path == "/agent/v1/doc/list" || path == "/agent/v1/control/request"
            || path == "/agent/v1/control/end")) {
        std::optional<AsyncVerb> later;
        {
            std::lock_guard guard(lock_);
            if (const auto it = asyncVerbs_.find(verb); it != asyncVerbs_.end())
                later = it->second;
        }
        if (later)
            return (*later)(args, std::move(done));
        if (const auto run = verbAt(verb))
            return done((*run)(args));
        return done(
            AgentResponse::fail(503, verb + " is not available on this desktop yet, so nothing was done"));
    }
    done(AgentResponse::fail(404, "no verb " + method + " " + path));
}

std::shared_ptr<std::mutex> AgentVerbs::actLock(std::int32_t pid)
{
    std::lock_guard guard(lock_);
    auto& slot = actLocks_[pid];
    if (!slot)
        slot = std::make_shared<std::mutex>();
    return slot;
}

void AgentVerbs::acting(const std::string& path, const nlohmann::json& args, const Done& done)
{
    const std::string verb = path.substr(kPrefix.size());
    const auto apps
        = services_.runningApps ? services_.runningApps() : std::vector<platform::WorkspaceApp> {};
    const auto target = targetPID(args, apps);
    // A click without a target application is gated by the click verb itself.
    const bool gated = verb != "click" || target.has_value();
    if (gated) {
        const auto switches = services_.switches ? services_.switches() : nlohmann::json::object();
        const auto idle = services_.idleSeconds ? services_.idleSeconds() : std::nullopt;
        const bool locked = services_.screenLocked && services_.screenLocked();
        const auto rule
            = AgentPresence::actAllowed(idle, locked, AgentSwitch::flag(switches, "actWhilePresent"));
        if (!rule.allowed)
            return done(AgentResponse::fail(423, "refused: " + rule.reason));
        if (target && target->pid == services_.ownPid && services_.leases && services_.leases->guarded())
            return done(AgentResponse::fail(423,
                "Kovra's own windows are off limits to agent verbs while screen control is being asked for "
                "or is live"));
    }
    if (verb == "ax/set") {
        const auto it = args.find("value");
        if (it == args.end() || !it->is_string())
            return done(AgentResponse::fail(400, "ax/set needs \"value\""));
    }
    if (verb == "ax/action") {
        const auto it = args.find("action");
        const auto& actions = safeActions();
        if (it == args.end() || !it->is_string()
            || std::find(actions.begin(), actions.end(), it->get<std::string>()) == actions.end())
            return done(AgentResponse::fail(400, "ax/action needs \"action\", one of " + joined(actions)));
    }
    std::shared_ptr<std::mutex> held;
    std::unique_lock<std::mutex> guard;
    if (target) {
        held = actLock(target->pid);
        guard = std::unique_lock(*held);
    }
    const auto run = verbAt(verb);
    if (!run)
        return done(
            AgentResponse::fail(503, verb + " is not available on this desktop yet, so nothing was done"));
    const bool ownWindow = target && target->pid == services_.ownPid
        && (verb.starts_with("ax/") || verb == "menu" || verb == "click");
    if (ownWindow && services_.onMain) {
        const double seconds = AgentElements::searchBudget(args) + actTimeout(args) + 2.0;
        const auto limit = std::chrono::milliseconds(std::llround(seconds * 1000));
        return done(services_.onMain(limit, [run, args] { return (*run)(args); }));
    }
    done((*run)(args));
}

AgentResponse AgentVerbs::status()
{
    const auto idle = services_.idleSeconds ? services_.idleSeconds() : std::nullopt;
    const bool locked = services_.screenLocked && services_.screenLocked();
    const auto switches = services_.switches ? services_.switches() : nlohmann::json::object();
    const bool whilePresent = AgentSwitch::flag(switches, "actWhilePresent");
    const auto now = services_.wallNow();
    const auto lease = services_.leases ? services_.leases->active(now) : std::nullopt;
    const auto click = AgentPresence::clickAllowed(idle, locked);
    const auto basis = AgentPresence::rawClickBasis(
        click, lease ? std::optional<std::string>(lease->requester) : std::nullopt);
    const auto act = AgentPresence::actAllowed(idle, locked, whilePresent);
    std::string frontmost;
    if (const auto focused = services_.focusedWindow ? services_.focusedWindow() : std::nullopt) {
        const auto list = services_.windows ? services_.windows() : std::nullopt;
        const auto apps
            = services_.runningApps ? services_.runningApps() : std::vector<platform::WorkspaceApp> {};
        if (list)
            for (const auto& w : *list)
                if (w.windowId == *focused)
                    for (const auto& app : apps)
                        if (app.processId == w.processId && app.bundleId)
                            frontmost = *app.bundleId;
    }
    nlohmann::json cursor = { { "x", 0 }, { "y", 0 } };
    if (const auto at = services_.cursor ? services_.cursor() : std::nullopt)
        cursor = { { "x", roundHalfAway(at->x) }, { "y", roundHalfAway(at->y) } };
    const std::int64_t age = services_.uptimeNs() - launchedAtNs_;
    const std::string unreachable = services_.accessibility
        ? services_.accessibility()
        : std::string("this build reads no other program's controls");
    auto out = AgentResponse::ok(
        { { "frontmost", frontmost }, { "idleSeconds", idle ? static_cast<long long>(*idle) : -1LL },
            { "screenLocked", locked }, { "accessibility", unreachable.empty() },
            { "rawClickAllowed", basis.has_value() }, { "rawClickReason", basis ? *basis : click.reason },
            { "actAllowed", act.allowed }, { "actReason", act.reason }, { "cursor", cursor },
            { "actWhilePresent", whilePresent }, { "control", lease ? lease->json(now) : nlohmann::json() },
            { "controlLastEnded", services_.leases ? services_.leases->lastEnd() : std::string() },
            { "verbs", verbList() }, { "features", featureList() }, { "launchId", launchId_ },
            { "launchAgeMs", age > 0 ? age / 1'000'000 : 0 },
            { "serverTimeMs",
                std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() } });
    if (!unreachable.empty())
        out.json["accessibilityReason"] = unreachable;
    return out;
}

AgentResponse AgentVerbs::windows(const nlohmann::json& args)
{
    const auto apps
        = services_.runningApps ? services_.runningApps() : std::vector<platform::WorkspaceApp> {};
    const auto filter = targetPID(args, apps);
    const auto list = services_.windows ? services_.windows() : std::nullopt;
    if (!list)
        return AgentResponse::fail(500, "window list unavailable");
    nlohmann::json out = nlohmann::json::array();
    for (const auto& w : *list) {
        const auto layer = w.level;
        if (!(layer == 0 || (layer >= 1 && layer <= 19 && w.isOnScreen())))
            continue;
        if (w.processId == 0 || (filter && w.processId != filter->pid))
            continue;
        if (platform::HiddenWindows::contains(w.windowId))
            continue; // the screen-control panels: an agent never learns where they are
        std::string name;
        std::string bundle;
        for (const auto& app : apps)
            if (app.processId == w.processId) {
                name = app.name.value_or("");
                bundle = app.bundleId.value_or("");
                break;
            }
        if (name.empty())
            name = platform::ProcessTable::programName(w.processId).value_or(w.className);
        out.push_back({ { "windowId", w.windowId }, { "app", name }, { "bundle", bundle },
            { "pid", w.processId }, { "title", w.title }, { "onScreen", w.isOnScreen() }, { "layer", layer },
            { "bounds",
                { { "x", roundHalfAway(w.frame.x) }, { "y", roundHalfAway(w.frame.y) },
                    { "w", roundHalfAway(w.frame.width) }, { "h", roundHalfAway(w.frame.height) } } } });
    }
    return AgentResponse::ok({ { "windows", out } });
}

void AgentVerbs::capture(const nlohmann::json& args, const Done& done)
{
    const auto id = args.find("windowId");
    if (id == args.end() || !id->is_number_integer() || id->get<std::int64_t>() < 0
        || id->get<std::int64_t>() > std::int64_t(UINT32_MAX))
        return done(AgentResponse::fail(400, "capture needs \"windowId\""));
    CaptureAsk ask;
    ask.windowId = std::uint32_t(id->get<std::int64_t>());
    if (const auto it = args.find("maxWidth"); it != args.end() && it->is_number_integer())
        ask.maxWidth = int(std::clamp<std::int64_t>(it->get<std::int64_t>(), INT32_MIN, INT32_MAX));
    std::tie(ask.jpeg, ask.quality) = captureFormat(args);
    if (!services_.capture)
        return done(AgentResponse::fail(500, "capture failed: no screen capture on this desktop"));
    services_.capture(ask, [this, done, ask](const AgentResponse& response) {
        if (response.status == 200)
            log("capture window " + std::to_string(ask.windowId) + " "
                + std::to_string(response.json.value("width", 0)) + "x"
                + std::to_string(response.json.value("height", 0)) + " " + (ask.jpeg ? "jpeg" : "png") + " "
                + std::to_string(response.json.value("bytes", 0)) + " bytes");
        done(response);
    });
}

} // namespace kovra
