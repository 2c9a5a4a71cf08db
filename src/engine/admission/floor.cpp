#include "engine/admission/floor.h"

#include "engine/admission/occupants.h"
#include "engine/admission/session_admission.h"

#include <QString>
#include <nlohmann/json.hpp>

namespace kovra {

namespace {
constexpr double activeWindow = 10.0;
constexpr char unitSeparator = '\x1f';
} // namespace

const std::set<std::string, std::less<>>& Floor::gatedVerbs()
{
    static const std::set<std::string, std::less<>> verbs { "constantFps", "budget", "display", "viewAll",
        "focus", "audio", "cursor", "viewport", "openApp", "captureApp", "captureDisplay", "quality", "fps",
        "roadMode", "curtain", "clientScreen", "extendScreen", "dmode", "fitScreen", "dropViewer",
        "kovraLock", "unlock" };
    return verbs;
}

Floor& Floor::shared()
{
    static Floor* floor = new Floor();
    return *floor;
}

bool Floor::armed() const
{
    std::lock_guard guard(lock_);
    return armed_;
}

std::optional<std::string> Floor::holder() const
{
    std::lock_guard guard(lock_);
    return holder_;
}

std::string Floor::holderLabel() const
{
    std::lock_guard guard(lock_);
    return holderName_;
}

bool Floor::isActiveHolder(const std::string& who, std::optional<double> now) const
{
    const double at = now.value_or(uptimeNow());
    std::lock_guard guard(lock_);
    return armed_ && holder_ == who && lastInput_ && at - *lastInput_ < activeWindow;
}

std::uint64_t Floor::droppedFor(const std::string& who) const
{
    std::lock_guard guard(lock_);
    auto it = dropped_.find(who);
    return it == dropped_.end() ? 0 : it->second;
}

Floor::Admit Floor::admit(const std::optional<std::string>& who, const std::string& name,
    const std::function<bool()>& mayTake, double now, const std::function<int64_t()>& epoch)
{
    std::lock_guard guard(lock_);
    if (!armed_)
        return Admit::execute;
    // A packet the room cannot attribute is view-only: it neither drives nor takes the floor.
    if (!who || who->empty())
        return Admit::drop;
    if (holder_ == *who) {
        lastInput_ = now;
        return Admit::execute;
    }
    if (holder_ && holderPrimary_ && mayTake()) {
        holder_ = *who;
        holderName_ = name;
        since_ = epoch();
        lastInput_ = now;
        return Admit::executeTook;
    }
    if (!holder_ && mayTake()) {
        holder_ = *who;
        holderPrimary_ = true;
        holderName_ = name;
        since_ = epoch();
        lastInput_ = now;
        return Admit::executeTook;
    }
    ++dropped_[*who];
    return Admit::drop;
}

Floor::Outcome Floor::handle(const std::string& who, const std::string& name, const std::string& action,
    double now, int64_t epoch, bool primary)
{
    std::lock_guard guard(lock_);
    armed_ = true;
    if (action == "take") {
        if (holder_ == who)
            return Outcome::unchanged;
        const bool takes
            = !holder_ || !lastInput_ || now - *lastInput_ >= activeWindow || (primary && holderPrimary_);
        if (!takes)
            return Outcome::refused;
        holder_ = who;
        holderPrimary_ = primary;
        holderName_ = name;
        since_ = epoch;
        lastInput_.reset();
        return Outcome::changed;
    }
    if (action == "status")
        return Outcome::announce;
    if (action == "release") {
        if (holder_ != who)
            return Outcome::unchanged;
        holder_.reset();
        holderName_.clear();
        lastInput_.reset();
        return Outcome::changed;
    }
    return Outcome::unchanged;
}

bool Floor::followLease(const std::string& seat, const std::string& name, double now, int64_t epoch)
{
    std::lock_guard guard(lock_);
    armed_ = true;
    if (holder_ == seat)
        return false;
    if (holder_ && lastInput_ && now - *lastInput_ < activeWindow && !holderPrimary_)
        return false;
    holder_ = seat;
    holderName_ = name;
    holderPrimary_ = true;
    since_ = epoch;
    lastInput_.reset();
    return true;
}

void Floor::resetForEmptyRoom()
{
    std::lock_guard guard(lock_);
    holder_.reset();
    holderName_.clear();
    since_ = 0;
    lastInput_.reset();
    dropped_.clear();
}

Floor::Outcome Floor::onDisconnect(const std::string& who)
{
    std::lock_guard guard(lock_);
    dropped_.erase(who);
    if (holder_ != who)
        return Outcome::unchanged;
    holder_.reset();
    holderName_.clear();
    lastInput_.reset();
    return Outcome::changed;
}

Floor::Outcome Floor::onLegShutdown(const std::string& who)
{
    std::lock_guard guard(lock_);
    dropped_.erase(who);
    if (holder_ != who)
        return Outcome::unchanged;
    holder_.reset();
    holderName_.clear();
    lastInput_.reset();
    armed_ = false;
    return Outcome::changed;
}

std::string Floor::stateJSON() const
{
    std::lock_guard guard(lock_);
    if (!holder_)
        return "{\"t\":\"floor\",\"holder\":null}";
    return "{\"t\":\"floor\",\"holder\":" + Occupants::jsonStr(*holder_)
        + ",\"name\":" + Occupants::jsonStr(holderName_) + ",\"since\":" + std::to_string(since_) + "}";
}

std::string Floor::effectiveAction(
    const std::string& action, const QByteArray& payload, int devicesAcrossLegs)
{
    if (action != "take" || devicesAcrossLegs <= 1)
        return action;
    auto parsed = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return action;
    auto hello = parsed.find("hello");
    if (hello != parsed.end() && hello->is_boolean() && hello->get<bool>())
        return "status";
    return action;
}

std::optional<std::string> Floor::parseAction(const QByteArray& data)
{
    const QString text = QString::fromUtf8(data);
    if (text.toUtf8() != data) // not valid UTF-8
        return std::nullopt;
    if (!data.contains("\"floor\""))
        return std::nullopt;
    auto parsed = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    auto t = parsed.find("t");
    if (t == parsed.end() || !t->is_string() || t->get_ref<const std::string&>() != "floor")
        return std::nullopt;
    auto a = parsed.find("a");
    if (a == parsed.end() || a->is_null())
        return std::string();
    if (!a->is_string())
        return std::nullopt;
    return a->get<std::string>();
}

const std::set<std::string, std::less<>>& FloorRefusalLatch::alwaysTold()
{
    static const std::set<std::string, std::less<>> verbs { "fitScreen" };
    return verbs;
}

bool FloorRefusalLatch::shouldTell(
    const std::string& who, const std::string& verb, const std::optional<std::string>& holder)
{
    if (alwaysTold().contains(verb))
        return true;
    const std::string key = who + unitSeparator + (verb == "input" ? "input" : "other");
    const std::string value = holder.value_or("");
    std::lock_guard guard(lock_);
    auto it = told_.find(key);
    if (it != told_.end() && it->second == value)
        return false;
    told_[key] = value;
    return true;
}

void FloorRefusalLatch::admitted(const std::string& who)
{
    std::lock_guard guard(lock_);
    if (told_.empty())
        return;
    told_.erase(who + unitSeparator + "input");
    told_.erase(who + unitSeparator + "other");
}

} // namespace kovra
