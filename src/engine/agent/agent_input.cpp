#include "engine/agent/agent_input.h"

#include "engine/agent/agent_audit.h"
#include "engine/agent/agent_presence.h"
#include "engine/agent/agent_verbs.h"
#include "engine/agent/screen_control_policy.h"
#include "engine/input/input_clocks.h"
#include "platform/hidden_windows.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <thread>

namespace kovra {

namespace {

using json = nlohmann::json;
using platform::DesktopPoint;
using platform::InputEvent;
using platform::InputEventType;

const char* kOwnWindows
    = "Kovra's own windows are off limits to agent verbs while screen control is being asked for or is live";
// A raw click's press, release and the pointer's way back are spaced as a hand spaces them (and as
// a viewer's clicks are): posted within a millisecond, a window manager's click-to-focus grab
// hands the press on after the pointer has already left, and the program never sees its click.
constexpr auto kRawClickPause = std::chrono::milliseconds(12);

long long rounded(double v)
{
    return static_cast<long long>(std::round(v));
}

std::string truncatedText(double v)
{
    return std::to_string(static_cast<long long>(std::trunc(v)));
}

std::string pointText(DesktopPoint p)
{
    return truncatedText(p.x) + "," + truncatedText(p.y);
}

json pointJson(DesktopPoint p)
{
    return { { "x", rounded(p.x) }, { "y", rounded(p.y) } };
}

bool contains(const platform::CaptureRect& f, DesktopPoint p)
{
    return p.x >= f.x && p.y >= f.y && p.x < f.x + f.width && p.y < f.y + f.height;
}

} // namespace

AgentInput::AgentInput(Services services)
    : services_(std::move(services))
{
    if (!services_.log)
        services_.log = [](const std::string&) {};
}

std::optional<DesktopPoint> AgentInput::point(const json& args)
{
    const auto x = args.find("x");
    const auto y = args.find("y");
    if (x == args.end() || y == args.end() || !x->is_number() || !y->is_number())
        return std::nullopt;
    const double px = x->get<double>();
    const double py = y->get<double>();
    if (!std::isfinite(px) || !std::isfinite(py) || std::abs(px) > 1e9 || std::abs(py) > 1e9)
        return std::nullopt;
    return DesktopPoint { px, py };
}

std::optional<uint64_t> AgentInput::flags(const std::vector<std::string>& names)
{
    uint64_t out = 0;
    for (const auto& name : names) {
        const std::string n = QString::fromStdString(name).toLower().toStdString();
        if (n == "cmd" || n == "command")
            out |= platform::EventFlags::command;
        else if (n == "shift")
            out |= platform::EventFlags::shift;
        else if (n == "opt" || n == "option" || n == "alt")
            out |= platform::EventFlags::option;
        else if (n == "ctrl" || n == "control")
            out |= platform::EventFlags::control;
        else if (n == "fn")
            out |= platform::EventFlags::function;
        else
            return std::nullopt;
    }
    return out;
}

uint16_t AgentInput::xState(uint64_t f)
{
    uint16_t state = 0;
    state |= (f & platform::EventFlags::shift) ? 1 : 0;
    state |= (f & platform::EventFlags::control) ? 4 : 0;
    state |= (f & platform::EventFlags::option) ? 8 : 0;
    state |= (f & platform::EventFlags::command) ? 64 : 0;
    return state;
}

std::optional<uint32_t> AgentInput::windowAt(
    DesktopPoint at, int32_t pid, const std::vector<platform::ServerWindow>& rows)
{
    for (const auto& w : rows)
        if (w.level == 0 && w.processId == pid && w.isOnScreen() && contains(w.frame, at))
            return w.windowId;
    return std::nullopt;
}

std::optional<uint32_t> AgentInput::keyWindow(
    int32_t pid, std::optional<uint32_t> focused, const std::vector<platform::ServerWindow>& rows)
{
    if (focused)
        for (const auto& w : rows)
            if (w.windowId == *focused && w.processId == pid)
                return w.windowId;
    for (const auto& w : rows)
        if (w.processId == pid && w.isOnScreen() && w.level == 0)
            return w.windowId;
    for (const auto& w : rows)
        if (w.processId == pid && w.isOnScreen())
            return w.windowId;
    return std::nullopt;
}

std::vector<std::u32string> AgentInput::chunks(const std::u32string& text, std::size_t units)
{
    std::vector<std::u32string> out;
    std::u32string current;
    std::size_t used = 0;
    for (const char32_t c : text) {
        const std::size_t n = c > 0xFFFF ? 2 : 1;
        if (used + n > units && !current.empty()) {
            out.push_back(current);
            current.clear();
            used = 0;
        }
        current += c;
        used += n;
    }
    if (!current.empty())
        out.push_back(current);
    return out;
}

std::string AgentInput::frontmost()
{
    const auto& s = services_.elements->services();
    return s.frontmostBundle ? s.frontmostBundle() : std::string();
}

void AgentInput::mark()
{
    KovraActivityClock::noteInput(std::nullopt, uptimeSeconds());
}

ClickTranslate::Link AgentInput::link(uint64_t element)
{
    platform::ElementReading r;
    ClickTranslate::Link l;
    if (services_.elements->services().elements->read(element, r) != 0)
        return l;
    l.role = r.element.role;
    l.actions = r.element.actions;
    l.frame = r.element.frame;
    l.enabled = r.element.enabled;
    return l;
}

std::optional<std::pair<int32_t, uint64_t>> AgentInput::controlAt(DesktopPoint at)
{
    auto& elements = *services_.elements->services().elements;
    auto hit = elements.elementAt(at.x, at.y);
    if (!hit || hit->first < 1)
        return std::nullopt;
    const int32_t pid = hit->first;
    if (const auto& electron = services_.elements->services().electron;
        electron && electron->ensure(elements, pid)) {
        services_.elements->services().sleep(0.3);
        hit = elements.elementAt(at.x, at.y);
        if (!hit || hit->first != pid)
            return std::nullopt;
    }
    std::vector<uint64_t> chain { hit->second.id };
    while (chain.size() <= size_t(ClickTranslate::maxClimb)) {
        const auto parent = elements.related(chain.back(), "AXParent");
        if (!parent || *parent == *elements.application(pid))
            break;
        chain.push_back(*parent);
    }
    std::vector<ClickTranslate::Link> links;
    for (const uint64_t e : chain)
        links.push_back(link(e));
    const auto index = ClickTranslate::pick(links, at.x, at.y);
    if (!index)
        return std::nullopt;
    return std::make_pair(pid, chain[size_t(*index)]);
}

std::optional<AgentResponse> AgentInput::press(
    int32_t pid, uint64_t element, DesktopPoint at, ClickTranslate::Via via, const json& args)
{
    const auto switches = services_.switches ? services_.switches() : json::object();
    const auto rule = AgentPresence::actAllowed(
        services_.idleSeconds ? services_.idleSeconds() : std::nullopt,
        services_.screenLocked && services_.screenLocked(), AgentSwitch::flag(switches, "actWhilePresent"));
    if (!rule.allowed) {
        if (via == ClickTranslate::Via::ax)
            return AgentResponse::fail(423, "refused: " + rule.reason);
        return std::nullopt;
    }
    const int32_t own = services_.elements->services().ownPid;
    if (pid == own && services_.leases && services_.leases->guarded())
        return AgentResponse::fail(423, kOwnWindows);
    if (const auto refusal = services_.elements->accessSwitchRefusal(pid, element))
        return AgentResponse::fail(403, *refusal);
    const AXNode node = services_.elements->read(element, {}, nullptr, std::nullopt).first;
    const std::string before = frontmost();
    const int err = services_.elements->services().elements->perform(element, "AXPress");
    std::string name;
    if (AgentSwitch::flag(switches, "auditNames") && AgentAudit::namedRoles().count(node.role))
        name = AXRules::firstCharacters(node.safeName(), 40);
    services_.log("point press at " + pointText(at) + " " + node.role + " \"" + name + "\" \u2192 "
        + std::to_string(err));
    if (err == 0) {
        json fields = services_.elements->settleFields(args, pid);
        const std::string after = frontmost();
        fields["via"] = "ax";
        fields["element"] = node.json(200);
        fields["at"] = pointJson(at);
        fields["cursorMoved"] = false;
        fields["frontmostBefore"] = before;
        fields["frontmostAfter"] = after;
        fields["focusChanged"] = before != after;
        return AgentResponse::ok(fields);
    }
    if (err == platform::WindowElements::invalidElement)
        return AgentResponse::fail(409,
            "the control under " + pointText(at) + " went away before the press; look again",
            { { "via", "ax" } });
    if ((err == platform::WindowElements::notImplemented
            || err == platform::WindowElements::actionUnsupported)
        && via == ClickTranslate::Via::autoChoice)
        return std::nullopt;
    json fields = services_.elements->settleFields(args, pid);
    fields["via"] = "ax";
    if (err == platform::WindowElements::cannotComplete)
        fields["unconfirmed"] = true;
    fields["axError"] = err;
    return AgentResponse::fail(AgentElements::statusForError(err),
        AgentElements::failureText(err, AgentElements::elementText(node), "AXPress", std::nullopt), fields);
}

AgentResponse AgentInput::clickVerb(const json& args)
{
    if (services_.target && services_.target(args))
        return pidClick(args);
    return pointClick(args);
}

AgentResponse AgentInput::pointClick(const json& args)
{
    auto mode = ClickTranslate::Via::autoChoice;
    if (const auto v = args.find("via"); v != args.end() && v->is_string()) {
        const auto parsed = ClickTranslate::via(v->get<std::string>());
        if (!parsed)
            return AgentResponse::fail(400, "via is auto, ax or raw");
        mode = *parsed;
    }
    const auto raw = [this, &args] {
        AgentResponse r = click(args);
        r.json["via"] = "raw";
        return r;
    };
    if (mode == ClickTranslate::Via::raw)
        return raw();
    const auto at = point(args);
    if (!at)
        return AgentResponse::fail(400, "click needs \"x\" and \"y\"");
    auto& elements = *services_.elements;
    const int32_t own = elements.services().ownPid;
    if (services_.canPost && elements.services().elements->trusted(elements.services().ownPid)) {
        if (const auto refusal = elements.accessSwitchAtPoint(at->x, at->y))
            return AgentResponse::fail(403, *refusal);
        if (const auto control = controlAt(*at)) {
            const auto [pid, element] = *control;
            if (services_.leases && services_.leases->guarded() && pid == own) {
                if (mode == ClickTranslate::Via::ax)
                    return AgentResponse::fail(423, kOwnWindows);
                return raw();
            }
            const auto lock = services_.actLock ? services_.actLock(pid) : nullptr;
            std::unique_lock<std::mutex> held;
            if (lock)
                held = std::unique_lock(*lock);
            std::optional<AgentResponse> reply;
            if (pid == own && services_.onMain) {
                bool askedRaw = false;
                const double limit = AgentElements::searchBudget(args) + AgentVerbs::actTimeout(args) + 2;
                AgentResponse hopped
                    = services_.onMain(std::chrono::milliseconds(std::llround(limit * 1000)), [&] {
                          auto r = press(pid, element, *at, mode, args);
                          if (!r) {
                              askedRaw = true;
                              return AgentResponse::ok();
                          }
                          return *r;
                      });
                if (!askedRaw)
                    reply = hopped;
            } else {
                reply = press(pid, element, *at, mode, args);
            }
            if (reply)
                return *reply;
            if (held)
                held.unlock();
            return raw();
        }
    }
    if (mode == ClickTranslate::Via::ax)
        return AgentResponse::fail(404,
            "nothing a press can stand in for at " + pointText(*at) + "; send via auto or raw to click it");
    return raw();
}

AgentResponse AgentInput::click(const json& args)
{
    const auto at = point(args);
    if (!at)
        return AgentResponse::fail(400, "click needs \"x\" and \"y\"");
    auto& elements = *services_.elements;
    if (services_.canPost && elements.services().elements->trusted(elements.services().ownPid)) {
        if (const auto refusal = elements.accessSwitchAtPoint(at->x, at->y))
            return AgentResponse::fail(403, *refusal);
        if (const auto control = controlAt(*at))
            if (const auto refusal = elements.accessSwitchRefusal(control->first, control->second))
                return AgentResponse::fail(403, *refusal);
    }
    const auto idle = services_.idleSeconds ? services_.idleSeconds() : std::nullopt;
    const bool locked = services_.screenLocked && services_.screenLocked();
    const auto rule = AgentPresence::clickAllowed(idle, locked);
    const auto now = services_.wallNow();
    const auto lease = services_.leases ? services_.leases->active(now) : std::nullopt;
    std::optional<std::string> requester;
    if (lease)
        if (const auto id = args.find("controlId"); id != args.end() && id->is_string() && *id == lease->id)
            requester = lease->requester;
    const auto basis = AgentPresence::rawClickBasis(rule, requester);
    if (!basis) {
        if (!lease)
            return AgentResponse::fail(423,
                "raw click refused: " + rule.reason
                    + "; ask for screen control first (POST /agent/v1/control/request) and the person at "
                      "this computer "
                      "can allow it");
        return AgentResponse::fail(423,
            "raw click refused: another session holds screen control of this computer (or the controlId is "
            "missing)");
    }
    if (lease && services_.barFrame) {
        if (const auto bar = services_.barFrame(); bar && at->x >= bar->x && at->y >= bar->y
            && at->x < bar->x + bar->width && at->y < bar->y + bar->height) {
            if (services_.moveBar)
                services_.moveBar();
            return AgentResponse::fail(409,
                "that point is under Kovra's control bar; the bar has moved to the other edge, click again");
        }
    }
    auto& poster = services_.poster;
    if (!services_.canPost || !poster || !poster->trusted())
        return AgentResponse::fail(503, "no event source");
    const DesktopPoint restore = poster->pointerLocation().value_or(DesktopPoint {});
    const auto stillOurs = [&] {
        if (!lease)
            return true;
        const auto now2 = services_.leases->active(services_.wallNow());
        return now2 && now2->id == lease->id;
    };
    double mainHeight = 0;
    if (const auto bounds = poster->displayBounds(poster->mainDisplay()))
        mainHeight = bounds->height;
    if (!stillOurs())
        return AgentResponse::fail(409, "raw click not made: the person at this computer took over");
    const auto note = [&](DesktopPoint p) {
        if (services_.leases)
            services_.leases->noteAgentCursor({ p.x, p.y }, mainHeight, services_.wallNow());
    };
    InputEvent down;
    down.type = InputEventType::leftMouseDown;
    down.location = *at;
    down.clickState = 1;
    InputEvent up = down;
    up.type = InputEventType::leftMouseUp;
    InputEvent upAtRestore = up;
    upAtRestore.location = restore;
    note(*at);
    mark();
    if (!poster->post(down, ScreenControlPolicy::agentMarker))
        return AgentResponse::fail(503, "could not build the click events");
    std::this_thread::sleep_for(kRawClickPause);
    if (!stillOurs()) {
        note(restore);
        mark();
        poster->post(upAtRestore, ScreenControlPolicy::agentMarker);
        return AgentResponse::fail(409,
            "raw click cancelled: the person at this computer took over between the press and the release");
    }
    mark();
    poster->post(up, ScreenControlPolicy::agentMarker);
    std::this_thread::sleep_for(kRawClickPause);
    note(restore);
    InputEvent back;
    back.type = InputEventType::mouseMoved;
    back.location = restore;
    mark();
    poster->post(back, ScreenControlPolicy::agentMarker);
    services_.log("raw click at " + pointText(*at) + " (" + *basis + ")");
    return AgentResponse::ok(
        { { "at", pointJson(*at) }, { "cursorRestoredTo", pointJson(restore) }, { "presence", *basis } });
}

AgentResponse AgentInput::pidClick(const json& args)
{
    const auto at = point(args);
    if (!at)
        return AgentResponse::fail(400, "click needs \"x\" and \"y\"");
    const auto target = services_.target ? services_.target(args) : std::nullopt;
    if (!target)
        return AgentResponse::fail(404, AgentElements::noAppText());
    const auto [pid, bundle] = *target;
    if (!services_.canPost || !services_.server)
        return AgentResponse::fail(503, "no event source");
    // The screen-control panels are no target: an agent never learns where they are.
    const auto rows = platform::HiddenWindows::without(
        services_.server->windows().value_or(std::vector<platform::ServerWindow> {}));
    const auto window = windowAt(*at, pid, rows);
    if (!window)
        return AgentResponse::fail(404, bundle + " has no on-screen window at " + pointText(*at));
    const auto cursorBefore = services_.poster ? services_.poster->pointerLocation() : std::nullopt;
    const std::string before = frontmost();
    bool sent = true;
    for (const int type : { 4, 5 }) {
        mark();
        sent = services_.server->sendPointer(*window, type, at->x, at->y, 1) && sent;
    }
    const auto cursorAfter = services_.poster ? services_.poster->pointerLocation() : std::nullopt;
    const std::string after = frontmost();
    services_.log("pid click " + bundle + " window " + std::to_string(*window) + " at " + pointText(*at));
    if (!sent)
        return AgentResponse::fail(409,
            "the click could not be sent to " + bundle + "'s window " + std::to_string(*window)
                + " (it closed while being clicked); look again");
    return AgentResponse::ok({ { "bundle", bundle }, { "windowId", *window }, { "at", pointJson(*at) },
        { "cursorMoved", cursorBefore != cursorAfter }, { "posted", true }, { "frontmostBefore", before },
        { "frontmostAfter", after }, { "focusChanged", before != after },
        { "note", "delivered to the app's process; confirm the effect with ax/find or capture" } });
}

AgentResponse AgentInput::type(const json& args)
{
    const auto target = services_.target ? services_.target(args) : std::nullopt;
    if (!target)
        return AgentResponse::fail(404, AgentElements::noAppText());
    const auto [pid, bundle] = *target;
    const auto text = args.find("text");
    if (text == args.end() || !text->is_string() || text->get<std::string>().empty())
        return AgentResponse::fail(400, "type needs \"text\"");
    if (const auto refusal = services_.elements->focusedAccessSwitchRefusal(pid))
        return AgentResponse::fail(403, *refusal);
    if (!services_.canPost || !services_.poster || !services_.server)
        return AgentResponse::fail(503, "no event source");
    // The screen-control panels are no target: an agent never learns where they are.
    const auto rows = platform::HiddenWindows::without(
        services_.server->windows().value_or(std::vector<platform::ServerWindow> {}));
    const auto window = keyWindow(pid, services_.server->focusedWindow(), rows);
    if (!window)
        return AgentResponse::fail(404, bundle + " has no window to type into on this desktop");
    const std::string before = frontmost();
    const QString q = QString::fromStdString(text->get<std::string>());
    const auto units = q.size();
    std::size_t missed = 0;
    for (const auto& chunk : chunks(q.toStdU32String(), 20)) {
        for (const char32_t c : chunk) {
            const auto key = services_.poster->xKeyForCharacter(c);
            if (!key) {
                ++missed;
                continue;
            }
            const uint16_t state = key->second ? 1 : 0;
            for (const bool down : { true, false }) {
                mark();
                if (!services_.server->sendKey(*window, key->first, state, down) && down)
                    ++missed;
            }
        }
        // Spare keycodes go back after every chunk, whatever became of it, once the program has
        // read the chunk with the mapping it was typed on (briefly, for one that takes no pings).
        if (!services_.server->waitForClient(*window, std::chrono::milliseconds(500)))
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        services_.poster->restoreSpareKeys();
    }
    const std::string after = frontmost();
    services_.log("type " + std::to_string(units) + " chars into " + bundle);
    if (missed)
        return AgentResponse::fail(422,
            std::to_string(missed)
                + " of the characters have no key on this desktop's keyboard layout and were left out; the "
                  "rest was typed",
            { { "bundle", bundle }, { "chars", units }, { "missed", missed }, { "posted", true } });
    return AgentResponse::ok({ { "bundle", bundle }, { "chars", units }, { "posted", true },
        { "frontmostBefore", before }, { "frontmostAfter", after } });
}

AgentResponse AgentInput::key(const json& args)
{
    const auto target = services_.target ? services_.target(args) : std::nullopt;
    if (!target)
        return AgentResponse::fail(404, AgentElements::noAppText());
    const auto [pid, bundle] = *target;
    if (const auto refusal = services_.elements->focusedAccessSwitchRefusal(pid))
        return AgentResponse::fail(403, *refusal);
    const auto code = args.find("keyCode");
    if (code == args.end() || !code->is_number_integer() || code->get<long long>() < 0
        || code->get<long long>() > 127)
        return AgentResponse::fail(400, "key needs \"keyCode\" 0-127");
    std::vector<std::string> names;
    if (const auto mods = args.find("mods"); mods != args.end() && mods->is_array()
        && std::all_of(mods->begin(), mods->end(), [](const json& m) { return m.is_string(); }))
        for (const auto& m : *mods)
            names.push_back(m.get<std::string>());
    const auto f = flags(names);
    if (!f)
        return AgentResponse::fail(400, "mods are cmd, shift, opt, ctrl, fn");
    if (!services_.canPost || !services_.poster || !services_.server)
        return AgentResponse::fail(503, "no event source");
    const int keyCode = int(code->get<long long>());
    // The screen-control panels are no target: an agent never learns where they are.
    const auto rows = platform::HiddenWindows::without(
        services_.server->windows().value_or(std::vector<platform::ServerWindow> {}));
    const auto window = keyWindow(pid, services_.server->focusedWindow(), rows);
    if (!window)
        return AgentResponse::fail(404, bundle + " has no window to send keys to on this desktop");
    const auto xKey = services_.poster->xKeyForMacCode(keyCode);
    if (!xKey)
        return AgentResponse::fail(
            422, "key " + std::to_string(keyCode) + " has no key on this desktop's keyboard layout");
    const std::string before = frontmost();
    for (const bool down : { true, false }) {
        mark();
        services_.server->sendKey(*window, *xKey, xState(*f), down);
    }
    const std::string after = frontmost();
    if (AgentAudit::loggableKey(keyCode, names))
        services_.log("key " + std::to_string(keyCode) + " " + std::to_string(*f) + " into " + bundle);
    else
        services_.log("key (a character key) into " + bundle);
    return AgentResponse::ok({ { "bundle", bundle }, { "keyCode", keyCode }, { "posted", true },
        { "frontmostBefore", before }, { "frontmostAfter", after } });
}

} // namespace kovra
