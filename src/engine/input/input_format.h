// Number texts of the injector's log lines.
#pragma once

#include <cstdint>
#include <string>

namespace kovra::input_format {

/// Shortest text that reads back as `v`, with ".0" on whole numbers (0.5 → "0.5", 2 → "2.0").
std::string decimal(double v);
/// Lower-case hexadecimal without a prefix.
std::string hex(uint64_t v);
/// Truncated toward zero and clamped to the 64-bit range.
int64_t whole(double v);
/// printf-style "%.Nf".
std::string fixed(double v, int places);

} // namespace kovra::input_format
