#include "app/viewer/control/control_rules.h"

#include "app/viewer/support/json_fields.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kovra::viewer::control {

namespace jf = kovra::json_fields;

namespace {

bool inList(std::string_view t, std::initializer_list<std::string_view> list)
{
    return std::find(list.begin(), list.end(), t) != list.end();
}

std::optional<nlohmann::json> occupantsObject(const std::string& text)
{
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    if (jf::stringField(parsed, "t") != "occupants")
        return std::nullopt;
    return parsed;
}

} // namespace

bool InputVerbs::driving(std::string_view t)
{
    return inList(t, { "move", "click", "drag", "scroll", "scrollPx", "key", "text" });
}

bool InputVerbs::pointer(std::string_view t)
{
    return inList(t, { "down", "up", "dragged" });
}

bool InputVerbs::claimsOnDark(std::string_view t)
{
    return inList(t, { "click", "down", "key", "text", "scroll", "scrollPx" });
}

bool InputVerbs::stampsInput(std::string_view t)
{
    return inList(t, { "key", "click", "scroll", "text" });
}

const char* arrivalWord(Arrival arrival)
{
    switch (arrival) {
    case Arrival::key:
        return "key";
    case Arrival::pointer:
        return "pointer";
    case Arrival::wake:
        return "wake";
    case Arrival::unlock:
        return "unlock";
    }
    return "pointer";
}

std::optional<Lease> Lease::parse(const nlohmann::json& message)
{
    if (message.contains("t") && jf::stringField(message, "t") != "lease")
        return std::nullopt;
    std::optional<std::int64_t> gen;
    if (const auto flag = jf::boolField(message, "gen"))
        gen = *flag ? 1 : 0;
    else
        gen = jf::intField(message, "gen");
    if (!gen)
        return std::nullopt;
    Lease lease;
    lease.gen = *gen;
    lease.dev = jf::stringField(message, "dev");
    lease.name = jf::stringField(message, "name").value_or("");
    lease.seat = jf::stringField(message, "seat");
    lease.did = jf::stringField(message, "did");
    return lease;
}

std::string LeasePresentation::word() const
{
    switch (kind) {
    case Kind::notGoverned:
        return "not governed";
    case Kind::live:
        return "live";
    case Kind::ready:
        return "ready (lease free)";
    case Kind::dark:
        return "dark (live on " + holder + ")";
    }
    return "?";
}

LeasePresentation LeasePresentation::of(bool failedOpen, bool hostHasLease, const std::optional<Lease>& lease,
    const std::string& myIdentity, const std::string& myDeviceId)
{
    using K = Kind;
    if (failedOpen || !hostHasLease)
        return { K::notGoverned, {} };
    if (!lease)
        return { K::live, {} };
    if (!lease->dev || !lease->seat)
        return { K::ready, {} };
    if (*lease->seat == myIdentity && (!lease->did || *lease->did == myDeviceId))
        return { K::live, {} };
    return { K::dark, lease->name.empty() ? std::string("your other device") : lease->name };
}

std::optional<LeaseShade> LeaseShade::of(bool hostHasLease, Driven driven,
    const std::optional<std::string>& drivenFromName, const LeasePresentation& presentation,
    bool claimOutstanding)
{
    if (!hostHasLease)
        return std::nullopt;
    if (driven != Driven::normal)
        return LeaseShade { Kind::driven, driven == Driven::kovra ? drivenFromName : std::nullopt };
    switch (presentation.kind) {
    case LeasePresentation::Kind::notGoverned:
    case LeasePresentation::Kind::live:
        return std::nullopt;
    case LeasePresentation::Kind::ready:
        return LeaseShade { claimOutstanding ? Kind::pending : Kind::ready, std::nullopt };
    case LeasePresentation::Kind::dark:
        if (claimOutstanding)
            return LeaseShade { Kind::pending, std::nullopt };
        return LeaseShade { Kind::dark, presentation.holder };
    }
    return std::nullopt;
}

int64_t nextClaimSeq(int64_t last, int64_t wallMs)
{
    return std::max(last + 1, wallMs);
}

int64_t ClickRegister::take(double uptime)
{
    ++last_;
    sent_.emplace_back(last_, uptime);
    while (sent_.size() > kept)
        sent_.pop_front();
    return last_;
}

bool ClickRegister::sentRecently(int64_t n, double now, double window) const
{
    return std::any_of(sent_.begin(), sent_.end(),
        [&](const auto& entry) { return entry.first == n && now - entry.second <= window; });
}

bool plainDeviceId(std::string_view text)
{
    if (text.empty() || text.size() > 128)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'
            || c == '_' || c == '-';
    });
}

bool refusalIsForMe(
    const std::optional<std::string>& to, const std::optional<std::string>& holder, const std::string& me)
{
    if (to)
        return to->empty() || *to == me;
    // A broadcast naming this seat as the holder is meant for the others.
    return !(holder && !holder->empty() && *holder == me);
}

std::optional<std::string> followMeParkedFor(
    bool enabled, const std::optional<std::string>& holder, const std::string& name, const std::string& me)
{
    if (!enabled || !holder || holder->empty() || *holder == me || holder->starts_with("qa-"))
        return std::nullopt;
    return name.empty() ? std::string("your other computer") : name;
}

bool pongAnswers(std::optional<int64_t> nonce, int64_t currentPing, bool& hostEchoesNonce)
{
    if (!nonce)
        return !hostEchoesNonce;
    hostEchoesNonce = true;
    return *nonce == currentPing;
}

bool HostAwayKinds::known(std::string_view kind)
{
    return inList(kind, { "restart", "shutdown", "logout", "sleep", "power" });
}

std::string HostAwayKinds::merge(const std::optional<std::string>& current, const std::string& incoming)
{
    if (incoming == "power" && current && *current != "power" && known(*current))
        return *current;
    return incoming;
}

std::string HostAwayKinds::verb(std::string_view kind)
{
    if (kind == "restart")
        return "is restarting";
    if (kind == "shutdown")
        return "is shutting down";
    if (kind == "logout")
        return "is logging out";
    if (kind == "sleep")
        return "went to sleep";
    return "is going offline";
}

std::vector<AppSwitcherHold::Op> AppSwitcherHold::handle(Event event, double now)
{
    std::vector<Op> ops;
    const bool touches
        = event != Event::open && event != Event::cancel && event != Event::interrupt && event != Event::tick;
    switch (event) {
    case Event::press:
        open_ = true;
        ops.push_back(Op::tab);
        break;
    case Event::next:
        if (open_)
            ops.push_back(Op::tab);
        break;
    case Event::previous:
        if (open_)
            ops.push_back(Op::backTab);
        break;
    case Event::open:
        if (open_) {
            open_ = false;
            ops.push_back(Op::commit);
        }
        break;
    case Event::cancel:
    case Event::interrupt:
        if (open_) {
            open_ = false;
            ops.push_back(Op::cancel);
        }
        break;
    case Event::tick:
        if (open_) {
            if (now - lastTouch_ < idleLimit) {
                ops.push_back(Op::holdCommand);
            } else {
                open_ = false;
                ops.push_back(Op::cancel);
            }
        }
        break;
    }
    if (touches)
        lastTouch_ = now;
    return ops;
}

const char* AppSwitcherHold::name(Event event)
{
    static constexpr std::array<const char*, 7> names { "press", "next", "previous", "open", "cancel",
        "interrupt", "tick" };
    return names[static_cast<size_t>(event)];
}

std::vector<nlohmann::json> AppSwitcherHold::keys(Op op)
{
    constexpr uint64_t cmd = 0x100000;
    constexpr uint64_t shift = 0x20000;
    auto key = [](int code, bool down, uint64_t flags) {
        return nlohmann::json { { "t", "key" }, { "code", code }, { "down", down }, { "flags", flags } };
    };
    switch (op) {
    case Op::tab:
        return { key(48, true, cmd), key(48, false, cmd) };
    case Op::backTab:
        return { key(48, true, cmd | shift), key(48, false, cmd) };
    case Op::holdCommand:
        return { key(55, true, cmd) };
    case Op::commit:
        return { key(55, false, 0) };
    case Op::cancel:
        return { key(53, true, cmd), key(53, false, cmd), key(55, false, 0) };
    }
    return {};
}

std::optional<AppSwitcherHold::Event> AppSwitcherHold::eventForKey(int64_t code, uint64_t flags)
{
    switch (code) {
    case 48:
        return (flags & 0x20000) ? Event::previous : Event::next;
    case 36:
    case 49:
    case 76:
        return Event::open;
    case 53:
        return Event::cancel;
    case 123:
    case 126:
        return Event::previous;
    case 124:
    case 125:
        return Event::next;
    default:
        return std::nullopt;
    }
}

std::optional<std::string> H265Rules::codec(const std::string& occupantsJSON)
{
    auto object = occupantsObject(occupantsJSON);
    if (!object)
        return std::nullopt;
    auto codec = jf::stringField(*object, "codec");
    if (!codec || codec->empty())
        return std::nullopt;
    return codec;
}

H265Rules::Ack H265Rules::ack(const std::string& occupantsJSON, const std::optional<std::string>& me)
{
    if (!me || me->empty())
        return Ack::notListed;
    auto object = occupantsObject(occupantsJSON);
    if (!object)
        return Ack::notListed;
    auto list = object->find("list");
    if (list == object->end() || !list->is_array())
        return Ack::notListed;
    for (const auto& entry : *list) {
        if (!entry.is_object())
            return Ack::notListed;
    }
    for (const auto& entry : *list) {
        if (jf::stringField(entry, "id") != *me)
            continue;
        auto h265 = entry.find("h265");
        const bool yes = h265 != entry.end() && h265->is_boolean() && h265->get<bool>();
        return yes ? Ack::acknowledged : Ack::notAcknowledged;
    }
    return Ack::notListed;
}

bool H265Rules::rearms(ConnState from, ConnState to)
{
    return to == ConnState::connected && from != ConnState::connected;
}

H265Rules::Verdict H265Rules::verdict(const Reading& r)
{
    using K = Verdict::Kind;
    if (!r.connected)
        return { K::unjudged, "not connected" };
    if (!r.framesFlowing)
        return { K::unjudged, "no picture, so no codec is in force to judge" };
    if (r.longEdge < 1)
        return { K::unjudged, "no frame size measured yet" };
    if (!r.codec || r.codec->empty())
        return { K::unjudged, "the host has not broadcast a codec" };
    if (r.longEdge < 1921 || !(r.secondsSinceConnected >= 20.0))
        return { K::fine, {} };
    if (*r.codec != "h264")
        return { K::fine, {} };
    const std::string head = "h264 at " + std::to_string(r.longEdge) + "px long edge after "
        + std::to_string(static_cast<int64_t>(r.secondsSinceConnected)) + "s";
    if (r.declaredH265 && r.acknowledged)
        return { K::fault,
            head
                + "; the host acknowledged this seat's h265 declaration and is publishing h264 anyway (host "
                  "pinned to h264, or a negotiation that did not re-run)" };
    if (r.declaredH265)
        return { K::fault,
            head
                + "; this seat declared h265 and the host never acknowledged it (declaration lost, or the "
                  "host is pinned to h264)" };
    if (r.declaresUnconditionally)
        return { K::fault,
            head
                + "; this seat declares h265 unconditionally and yet sent NO declaration on this connection "
                  "— "
                  "the re-arm wiring did not run (the 2026-09-19 shape)" };
    return { K::fine, {} };
}

nlohmann::json occupantsForTelemetry(const nlohmann::json& message, const std::optional<std::string>& me)
{
    nlohmann::json kept = nlohmann::json::array();
    auto list = message.find("list");
    const bool objects = list != message.end() && list->is_array()
        && std::all_of(list->begin(), list->end(), [](const auto& e) { return e.is_object(); });
    if (objects) {
        for (const auto& entry : *list) {
            auto id = jf::stringField(entry, "id");
            if (id && (!me || *id != *me))
                kept.push_back(entry);
        }
    }
    nlohmann::json copy { { "t", "occupants" }, { "list", kept } };
    if (auto codec = jf::stringField(message, "codec"))
        copy["codec"] = *codec;
    return copy;
}

std::string echoFields(const nlohmann::json& message)
{
    std::string out = "[";
    bool first = true;
    for (auto it = message.begin(); it != message.end(); ++it) {
        if (it.key() == "t")
            continue;
        if (!first)
            out += ", ";
        first = false;
        out += nlohmann::json(it.key()).dump() + ": " + it.value().dump();
    }
    return first ? "[:]" : out + "]";
}

std::string evictedWords(const nlohmann::json& message, const std::string& hostName)
{
    // Without a message the person at the host ended it (from its menu): the words name that host,
    // never "this computer", which on the viewer reads as the viewer itself.
    if (const auto said = jf::stringField(message, "message"))
        return *said;
    return (hostName.empty() ? std::string("The other computer") : hostName) + " disconnected this session.";
}

} // namespace kovra::viewer::control
