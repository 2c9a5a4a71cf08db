#include "engine/input/message_fields.h"

#include <nlohmann/json.hpp>

namespace kovra {

bool readOptionalString(const nlohmann::json& o, const char* key, std::optional<std::string>& out)
{
    const auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return true;
    if (!it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

} // namespace kovra
