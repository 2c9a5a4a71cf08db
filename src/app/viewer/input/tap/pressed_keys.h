// Keys the tap sent down to a seat and whose up it has not sent yet. When the tap stops sending
// to a seat (the gate closes, the level drops, the session or its leg ends) the ups still owed
// must be sent, or those keys stay held on the viewed Mac.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kovra::viewer {

class PressedKeys {
public:
    struct Up {
        uint16_t code = 0;
        uint64_t flags = 0; ///< the modifiers still held when this up is sent
        bool operator==(const Up&) const = default;
    };

    /// The modifier flag of a modifier key code (shift, control, option, command, either side);
    /// 0 for other keys.
    static uint64_t modifierBit(uint16_t code);

    /// Notes a key the tap sent to `seat` (a modifier key's down is its flag turning on).
    void note(const std::string& seat, uint16_t code, bool down);
    /// The ups owed to `seat`, ordinary keys first (in the order they went down), then the
    /// modifiers; the seat then owes nothing.
    std::vector<Up> takeOwed(const std::string& seat);
    /// Seats that are owed an up.
    std::vector<std::string> seatsOwed() const;

private:
    struct Held {
        std::vector<uint16_t> keys;
        std::vector<uint16_t> modifiers;
    };
    std::map<std::string, Held> seats_;
};

} // namespace kovra::viewer
