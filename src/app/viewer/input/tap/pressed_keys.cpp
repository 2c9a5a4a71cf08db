#include "app/viewer/input/tap/pressed_keys.h"

#include <algorithm>

namespace kovra::viewer {

uint64_t PressedKeys::modifierBit(uint16_t code)
{
    switch (code) {
    case 56:
    case 60:
        return 0x20000;
    case 59:
    case 62:
        return 0x40000;
    case 58:
    case 61:
        return 0x80000;
    case 55:
    case 54:
        return 0x100000;
    default:
        return 0;
    }
}

void PressedKeys::note(const std::string& seat, uint16_t code, bool down)
{
    Held& held = seats_[seat];
    auto& list = modifierBit(code) ? held.modifiers : held.keys;
    std::erase(list, code);
    if (down)
        list.push_back(code);
    if (held.keys.empty() && held.modifiers.empty())
        seats_.erase(seat);
}

std::vector<PressedKeys::Up> PressedKeys::takeOwed(const std::string& seat)
{
    const auto it = seats_.find(seat);
    if (it == seats_.end())
        return {};
    Held held = std::move(it->second);
    seats_.erase(it);
    uint64_t flags = 0;
    for (uint16_t m : held.modifiers)
        flags |= modifierBit(m);
    std::vector<Up> ups;
    for (uint16_t k : held.keys)
        ups.push_back({ k, flags });
    // Last pressed first, each up carrying the modifiers still held after it.
    for (auto m = held.modifiers.rbegin(); m != held.modifiers.rend(); ++m) {
        uint64_t still = 0;
        for (auto other = held.modifiers.begin(); other != held.modifiers.end() && &*other != &*m; ++other)
            still |= modifierBit(*other);
        ups.push_back({ *m, still });
    }
    return ups;
}

std::vector<std::string> PressedKeys::seatsOwed() const
{
    std::vector<std::string> out;
    for (const auto& [seat, held] : seats_)
        out.push_back(seat);
    return out;
}

} // namespace kovra::viewer
