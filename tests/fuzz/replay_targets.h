// The replay's table of fuzz targets (generated: replay_targets.cpp in the build folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovra::fuzz {

using Entry = int (*)(const uint8_t*, size_t);
/// The entry point of the target with that name; null for none.
Entry entryNamed(std::string_view name);

} // namespace kovra::fuzz
