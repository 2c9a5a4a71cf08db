#include "parlane/types/json_text.h"

#include "parlane/types/coding_error.h"

#include <nlohmann/json.hpp>

namespace parlane {

std::optional<std::string> optionalJsonText(const nlohmann::json& json, const char* key)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw DecodingError(std::string("\"") + key + "\" is not a string");
    return it->get<std::string>();
}

} // namespace parlane
