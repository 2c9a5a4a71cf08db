#include "engine/control/codec_declarations.h"

namespace kovra {

namespace {

void noteCodecFlag(std::set<std::string>& set, const std::string& key, std::optional<bool> flag,
    const char* name, std::vector<std::string>& lines)
{
    if (!flag)
        return;
    const bool changed = *flag ? set.insert(key).second : set.erase(key) > 0;
    if (changed)
        lines.push_back("viewer " + key + " declared " + name + "=" + (*flag ? "true" : "false") + " ("
            + std::to_string(set.size()) + " declared)");
}

} // namespace

CodecDeclarations::Noted CodecDeclarations::declare(
    const std::string& key, std::optional<bool> chroma444, std::optional<bool> tenBit)
{
    std::lock_guard guard(lock_);
    Noted noted;
    noteCodecFlag(c444_, key, chroma444, "chroma444", noted.lines);
    noteCodecFlag(ten_, key, tenBit, "tenBit", noted.lines);
    noted.firstH265 = h265_.insert(key).second;
    return noted;
}

void CodecDeclarations::forget(const std::string& key)
{
    std::lock_guard guard(lock_);
    h265_.erase(key);
    c444_.erase(key);
    ten_.erase(key);
}

void CodecDeclarations::clear()
{
    std::lock_guard guard(lock_);
    h265_.clear();
    c444_.clear();
    ten_.clear();
}

std::set<std::string> CodecDeclarations::h265() const
{
    std::lock_guard guard(lock_);
    return h265_;
}

std::set<std::string> CodecDeclarations::chroma444() const
{
    std::lock_guard guard(lock_);
    return c444_;
}

std::set<std::string> CodecDeclarations::tenBit() const
{
    std::lock_guard guard(lock_);
    return ten_;
}

} // namespace kovra
