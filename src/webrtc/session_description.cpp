#include "webrtc/session_description.h"

#include "platform/utf8_cut.h"

#include <sstream>

namespace kovra::webrtc {

const char* sdpTypeName(SdpType type)
{
    switch (type) {
    case SdpType::offer:
        return "offer";
    case SdpType::prAnswer:
        return "pranswer";
    case SdpType::answer:
        return "answer";
    case SdpType::rollback:
        return "rollback";
    }
    return "unknown";
}

std::string SessionDescription::validationError() const
{
    if (type_ == SdpType::rollback)
        return {};
    if (sdp_.empty())
        return "empty SDP";
    std::istringstream in(sdp_);
    std::string line;
    int index = 0;
    bool origin = false, session = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        ++index;
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
            return "malformed SDP line " + std::to_string(index) + ": \"" + platform::cutUtf8(line, 40)
                + "\"";
        if (index == 1 && line != "v=0")
            return "SDP does not start with \"v=0\"";
        if (line[0] == 'o') {
            std::istringstream f(line.substr(2));
            std::string w;
            int n = 0;
            while (f >> w)
                ++n;
            if (n != 6)
                return "malformed SDP origin line";
            origin = true;
        }
        if (line[0] == 's')
            session = true;
        if (line[0] == 'm') {
            std::istringstream f(line.substr(2));
            std::string media, port, proto, fmt;
            if (!(f >> media >> port >> proto >> fmt))
                return "malformed SDP media line: \"" + platform::cutUtf8(line, 40) + "\"";
            for (char c : port.substr(0, port.find('/')))
                if (c < '0' || c > '9')
                    return "malformed SDP media port: \"" + port + "\"";
        }
    }
    if (index == 0)
        return "empty SDP";
    if (!origin)
        return "SDP has no origin line";
    if (!session)
        return "SDP has no session name line";
    return {};
}

} // namespace kovra::webrtc
