#include "engine/agent/agent_ids.h"

#include "platform/crypto.h"

namespace kovra::AgentIds {

std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string randomHex(std::size_t bytes)
{
    return hex(platform::crypto::randomBytes(bytes));
}

} // namespace kovra::AgentIds
