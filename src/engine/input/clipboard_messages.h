#pragma once
// The host's clipboard control messages to the viewers: "clip" with a text or a one-packet
// PNG, "chunk" slices of a larger PNG, and the "clipnote" change notice.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kovra::ClipMessages {

nlohmann::json text(const std::string& s);
// One "clip" when the PNG fits one packet, else its "chunk" slices under `id`.
std::vector<nlohmann::json> image(const std::string& png, const std::string& id);
nlohmann::json note(bool person, bool concealed, std::int64_t n, bool push);
// A fresh transfer id: the first 12 characters of a new UUID without hyphens, lower case.
std::string newChunkId();

} // namespace kovra::ClipMessages
