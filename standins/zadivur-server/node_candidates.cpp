#include "node_candidates.h"

#include <sstream>
#include <vector>

namespace kovra::zadivur_server {
namespace {

bool isIpv6(const std::string& address)
{
    return address.find(':') != std::string::npos;
}

} // namespace

std::optional<std::string> candidateForNodeIp(
    const std::string& candidate, const std::string& nodeIp, bool nodeIpIsLocal)
{
    // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> …
    std::istringstream in(candidate);
    std::vector<std::string> fields;
    for (std::string f; in >> f;)
        fields.push_back(f);
    if (fields.size() < 8 || fields[0].rfind("candidate:", 0) != 0 || fields[6] != "typ")
        return std::nullopt;
    const std::string& address = fields[4];
    if (fields[7] != "host" || address == nodeIp)
        return candidate;
    if (nodeIpIsLocal || isIpv6(address) != isIpv6(nodeIp))
        return std::nullopt;
    fields[4] = nodeIp;
    std::string out = fields[0];
    for (size_t i = 1; i < fields.size(); ++i)
        out += " " + fields[i];
    return out;
}

} // namespace kovra::zadivur_server
