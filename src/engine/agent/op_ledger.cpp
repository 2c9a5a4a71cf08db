#include "engine/agent/op_ledger.h"

#include "engine/agent/agent_ids.h"
#include "platform/crypto.h"

#include <algorithm>

namespace kovra {

OpLedger::OpLedger(double ttlSeconds, std::size_t cap, double minKeepSeconds)
    : ttl_(std::max(ttlSeconds, minKeepSeconds))
    , cap_(cap)
    , minKeep_(minKeepSeconds)
{
}

bool OpLedger::valid(const std::string& opId)
{
    if (opId.size() < 8 || opId.size() > 64)
        return false;
    return std::all_of(opId.begin(), opId.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
    });
}

std::string OpLedger::fingerprint(const std::string& verb, const nlohmann::json& args)
{
    std::string body;
    if (args.is_object()) {
        nlohmann::json rest = args;
        for (const char* key : { "opId", "opLaunch", "opNotAfter" })
            rest.erase(key);
        try {
            body = rest.dump(); // object keys sorted at every depth
        } catch (const std::exception&) {
            body.clear();
        }
    }
    return AgentIds::hex(platform::crypto::sha256(verb + "\n" + body));
}

bool OpLedger::didNothing(int status)
{
    return (status >= 400 && status <= 499) || status == 503;
}

double OpLedger::age(const Entry& entry, Clock::time_point now) const
{
    return std::chrono::duration<double>(now - entry.at).count();
}

OpLedger::Begin OpLedger::begin(
    const std::string& opId, const std::string& fingerprint, Clock::time_point now)
{
    std::lock_guard guard(lock_);
    prune(now);
    if (const auto it = entries_.find(opId); it != entries_.end()) {
        if (it->second.print != fingerprint)
            return { Begin::Kind::mismatch, 0, {} };
        if (it->second.done)
            return { Begin::Kind::done, it->second.status, it->second.json };
        return { Begin::Kind::running, 0, {} };
    }
    entries_[opId] = Entry { false, 0, {}, now, fingerprint };
    order_.push_back(opId);
    enforceCap(now);
    return { Begin::Kind::run, 0, {} };
}

void OpLedger::finish(const std::string& opId, int status, const std::string& json, Clock::time_point now)
{
    std::lock_guard guard(lock_);
    if (didNothing(status)) {
        entries_.erase(opId);
        order_.erase(std::remove(order_.begin(), order_.end(), opId), order_.end());
        return;
    }
    const auto it = entries_.find(opId);
    if (it == entries_.end())
        return;
    it->second.done = true;
    it->second.status = status;
    it->second.json = json;
    it->second.at = now;
}

std::size_t OpLedger::size() const
{
    std::lock_guard guard(lock_);
    return entries_.size();
}

void OpLedger::prune(Clock::time_point now)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        const double a = age(it->second, now);
        // A running entry whose answer never came goes after four times the replay time.
        if ((it->second.done && a > ttl_) || (!it->second.done && a > 4 * ttl_))
            it = entries_.erase(it);
        else
            ++it;
    }
    order_.erase(std::remove_if(order_.begin(), order_.end(),
                     [&](const std::string& id) { return !entries_.count(id); }),
        order_.end());
    enforceCap(now);
}

void OpLedger::enforceCap(Clock::time_point now)
{
    std::size_t i = 0;
    while (order_.size() > cap_ && i < order_.size()) {
        const auto it = entries_.find(order_[i]);
        if (it != entries_.end() && it->second.done && age(it->second, now) >= minKeep_) {
            entries_.erase(it);
            order_.erase(order_.begin() + std::ptrdiff_t(i));
            continue;
        }
        ++i;
    }
}

} // namespace kovra
