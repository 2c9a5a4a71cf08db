// Numbers written into messages for the host: always "." as the decimal mark, whatever the C or
// Qt locale says (a comma locale would otherwise produce invalid JSON).
#pragma once

#include <string>

namespace kovra::viewer {

/// `value` with exactly `decimals` digits after ".", like printf "%.Nf" in the C locale; "nan",
/// "inf" and "-inf" print as 0 so the text stays a JSON number.
std::string fixedDecimal(double value, int decimals);

} // namespace kovra::viewer
