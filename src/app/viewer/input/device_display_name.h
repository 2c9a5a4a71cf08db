// Device names as the viewer shows them: machine-made names read as words, and a name drops the
// owner's possessive that this computer's own name shares. Lengths count grapheme clusters (what
// a person sees as one character), never UTF-16 units.
#pragma once

#include <optional>
#include <string>

namespace kovra::viewer {

namespace DeviceDisplayName {
/// "lab-mac-mini" → "Lab Mac Mini"; a name without two pieces stays as it is.
std::string humanized(const std::string& name);
/// humanized, and without "<owner>'s " when `localName` has the same owner.
std::string shortName(const std::string& name, const std::optional<std::string>& localName);
} // namespace DeviceDisplayName

namespace LocalMac {
/// This computer's name: the pretty host name of /etc/machine-info, else the host name.
std::optional<std::string> computerName();
/// The short name of a computer name for sentences ("this Mac" when empty or 29+ characters).
std::string shortNameOf(const std::optional<std::string>& computerName);
/// shortNameOf(computerName()), computed once per process.
const std::string& shortName();
} // namespace LocalMac

} // namespace kovra::viewer
