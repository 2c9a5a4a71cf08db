// Cutting UTF-8 text to a byte budget: the one cut for any text from outside that goes into a
// JSON document, a stored file or a log line (a cut inside a character makes invalid UTF-8,
// which a JSON writer refuses).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::platform {

/// The longest prefix of `text` of at most `bytes` bytes that ends on a character boundary
/// (the text whole when it fits). Bytes that are not UTF-8 are kept as they are.
std::string cutUtf8(std::string_view text, std::size_t bytes);

} // namespace kovra::platform
