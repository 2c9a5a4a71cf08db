// The host-wide 4:4:4 and 10-bit verdict: every leg declares whether it publishes H.265 and
// whether all its viewers decode 4:4:4 and 10-bit; the capture and the encoder are shared, so one
// H.265 leg that cannot take full chroma or depth keeps the whole host on 4:2:0 / 8-bit.
#pragma once

#include <map>
#include <string>

namespace kovra {

namespace ChromaArbiter {

struct Entry {
    bool h265 = false;
    bool c444 = false;
    bool ten = false;
};
struct Verdict {
    bool c444 = false;
    bool ten = false;
    bool operator==(const Verdict&) const = default;
};

/// Records the leg's entry, resolves and sets the encoder policy to the verdict.
Verdict declare(const std::string& leg, bool h265, bool chroma444, bool tenBit);
/// Removes the leg's entry (a missing one is fine), resolves and sets the encoder policy.
Verdict withdraw(const std::string& leg);
/// The verdict of the current entries; changes nothing.
Verdict inForce();
/// Pure: in force when at least one entry wants it and no H.265 entry refuses it.
Verdict resolve(const std::map<std::string, Entry>& entries);
/// Empties the entries without touching the encoder policy.
void resetForTests();

} // namespace ChromaArbiter

} // namespace kovra
