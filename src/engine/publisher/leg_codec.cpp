#include "engine/publisher/leg_codec.h"

namespace kovra {

void LegCodec::noteJoined(const std::string& identity, double uptime)
{
    std::lock_guard guard(lock_);
    joinedAt_[identity] = uptime;
}

void LegCodec::forget(const std::string& identity)
{
    declarations_.forget(identity);
    std::lock_guard guard(lock_);
    joinedAt_.erase(identity);
}

LegCodec::Published LegCodec::current() const
{
    std::lock_guard guard(lock_);
    return current_;
}

bool LegCodec::swapping() const
{
    std::lock_guard guard(lock_);
    return swapping_;
}

CodecNegotiation::ReconcilePlan LegCodec::reconcile(CodecNegotiation::ReconcileFacts facts)
{
    facts.declaredH265 = declarations_.h265();
    facts.declared444 = declarations_.chroma444();
    facts.declared10 = declarations_.tenBit();
    std::lock_guard guard(lock_);
    facts.swapping = swapping_;
    facts.recheckPending = recheckPending_;
    facts.currentCodec = current_.codec;
    facts.current444 = current_.c444;
    facts.current10 = current_.ten;
    facts.joinedAt = joinedAt_;
    auto plan = CodecNegotiation::reconcile(facts);
    if (plan.kind == CodecNegotiation::ReconcilePlan::Kind::swap)
        swapping_ = true;
    else if (plan.kind == CodecNegotiation::ReconcilePlan::Kind::defer)
        recheckPending_ = true;
    return plan;
}

void LegCodec::recheckDue()
{
    std::lock_guard guard(lock_);
    recheckPending_ = false;
}

void LegCodec::published(const Published& what)
{
    std::lock_guard guard(lock_);
    current_ = what;
}

void LegCodec::swapSettled()
{
    std::lock_guard guard(lock_);
    current_.codec = "none";
    swapping_ = false;
}

void LegCodec::reset()
{
    declarations_.clear();
    std::lock_guard guard(lock_);
    current_ = Published {};
    swapping_ = false;
}

} // namespace kovra
