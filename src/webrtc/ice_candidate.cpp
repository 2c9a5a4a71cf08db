#include "webrtc/ice_candidate.h"

#include <sstream>
#include <vector>

namespace kovra::webrtc {
namespace {

bool allDigits(const std::string& s)
{
    if (s.empty() || s.size() > 10)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

std::string IceCandidate::validationError() const
{
    if (sdpMLineIndex_ < 0)
        return "negative media line index";
    if (sdp_.empty())
        return {};
    std::string line = sdp_;
    if (line.rfind("a=", 0) == 0)
        line = line.substr(2);
    if (line.find_first_of("\r\n") != std::string::npos)
        return "candidate contains a line break";
    if (line.rfind("candidate:", 0) != 0)
        return "candidate does not start with \"candidate:\"";
    std::istringstream in(line.substr(10));
    std::vector<std::string> f;
    for (std::string w; in >> w && f.size() < 64;)
        f.push_back(w);
    if (f.size() < 8)
        return "candidate has too few fields";
    if (!allDigits(f[1]) || std::stoul(f[1]) < 1 || std::stoul(f[1]) > 256)
        return "candidate component is not a number from 1 to 256";
    std::string transport = f[2];
    for (char& c : transport)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (transport != "udp" && transport != "tcp")
        return "candidate transport is neither UDP nor TCP";
    if (!allDigits(f[3]))
        return "candidate priority is not a number";
    if (f[4].empty())
        return "candidate has no address";
    if (!allDigits(f[5]) || std::stoul(f[5]) > 65535)
        return "candidate port is not a number from 0 to 65535";
    if (f[6] != "typ")
        return "candidate has no \"typ\"";
    if (f[7] != "host" && f[7] != "srflx" && f[7] != "prflx" && f[7] != "relay")
        return "candidate type \"" + f[7] + "\" is unknown";
    return {};
}

} // namespace kovra::webrtc
