#include "engine/admission/deaf_bracket.h"

#include <algorithm>

namespace kovra {

void DeafBracket::enter(const std::string& name, double now)
{
    std::lock_guard guard(lock_);
    if (depth_ == 0) {
        since_ = now;
        name_ = name;
    }
    ++depth_;
}

void DeafBracket::exit()
{
    std::lock_guard guard(lock_);
    depth_ = std::max(0, depth_ - 1);
    if (depth_ == 0) {
        since_.reset();
        name_.reset();
    }
}

std::optional<std::pair<double, std::string>> DeafBracket::current() const
{
    std::lock_guard guard(lock_);
    if (!since_)
        return std::nullopt;
    return std::make_pair(*since_, name_.value_or("a callback"));
}

} // namespace kovra
