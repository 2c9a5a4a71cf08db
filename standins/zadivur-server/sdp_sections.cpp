#include "sdp_sections.h"

#include <sstream>

namespace kovra::zadivur_server {

bool SdpSection::sending() const
{
    return port != 0 && kind != "application"
        && (direction == SdpDirection::SendRecv || direction == SdpDirection::SendOnly);
}

std::string sdpIceUfrag(const std::string& sdp)
{
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("a=ice-ufrag:", 0) == 0)
            return line.substr(12);
    }
    return {};
}

std::vector<SdpSection> parseSdpSections(const std::string& sdp)
{
    std::vector<SdpSection> sections;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            SdpSection s;
            std::istringstream m(line.substr(2));
            std::string port;
            m >> s.kind >> port;
            s.port = std::atoi(port.c_str());
            sections.push_back(s);
            continue;
        }
        if (sections.empty())
            continue;
        SdpSection& s = sections.back();
        if (line.rfind("a=mid:", 0) == 0) {
            s.mid = line.substr(6);
        } else if (line == "a=sendrecv") {
            s.direction = SdpDirection::SendRecv;
        } else if (line == "a=sendonly") {
            s.direction = SdpDirection::SendOnly;
        } else if (line == "a=recvonly") {
            s.direction = SdpDirection::RecvOnly;
        } else if (line == "a=inactive") {
            s.direction = SdpDirection::Inactive;
        } else if (line.rfind("a=msid:", 0) == 0) {
            std::istringstream ms(line.substr(7));
            ms >> s.msidStream >> s.msidTrack;
        } else if (line.rfind("a=rtpmap:", 0) == 0) {
            auto space = line.find(' ');
            auto slash = line.find('/', space);
            if (space != std::string::npos) {
                std::string name = line.substr(
                    space + 1, slash == std::string::npos ? std::string::npos : slash - space - 1);
                for (char& c : name)
                    c = char(std::toupper(static_cast<unsigned char>(c)));
                s.codecs.push_back(name);
            }
        }
    }
    return sections;
}

std::vector<std::string> sendingTrackIds(const std::vector<SdpSection>& sections)
{
    std::vector<std::string> ids;
    for (const auto& s : sections)
        if (s.sending() && !s.msidTrack.empty())
            ids.push_back(s.msidTrack);
    return ids;
}

std::string rewriteMsids(const std::string& sdp, const std::map<std::string, std::string>& msidByMid)
{
    // Split into sections, then rewrite each section whose mid is listed.
    std::vector<std::vector<std::string>> blocks(1);
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("m=", 0) == 0)
            blocks.emplace_back();
        blocks.back().push_back(line);
    }
    std::string out;
    for (auto& block : blocks) {
        std::string mid;
        for (const auto& l : block)
            if (l.rfind("a=mid:", 0) == 0)
                mid = l.substr(6);
        auto it = block.empty() || block[0].rfind("m=", 0) != 0 ? msidByMid.end() : msidByMid.find(mid);
        std::vector<std::string> lines;
        for (const auto& l : block) {
            if (it != msidByMid.end() && l.rfind("a=msid:", 0) == 0)
                continue;
            if (it != msidByMid.end() && l.rfind("a=ssrc:", 0) == 0
                && l.find(" msid:") != std::string::npos) {
                lines.push_back(l.substr(0, l.find(" msid:")) + " msid:" + it->second);
                continue;
            }
            lines.push_back(l);
            if (it != msidByMid.end() && l.rfind("a=mid:", 0) == 0)
                lines.push_back("a=msid:" + it->second);
        }
        for (const auto& l : lines)
            out += l + "\r\n";
    }
    return out;
}

} // namespace kovra::zadivur_server
