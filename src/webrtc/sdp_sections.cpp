#include "webrtc/internal/sdp_sections.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <strings.h>

namespace kovra::webrtc::detail {
namespace {

std::vector<std::string> lines(const std::string& sdp)
{
    std::vector<std::string> out;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

bool startsWith(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

std::vector<std::string> words(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

} // namespace

std::vector<std::vector<std::string>> sdpBlocks(const std::string& sdp)
{
    std::vector<std::vector<std::string>> blocks(1);
    for (const std::string& line : lines(sdp)) {
        if (startsWith(line, "m="))
            blocks.emplace_back();
        blocks.back().push_back(line);
    }
    while (!blocks.back().empty() && blocks.back().back().empty())
        blocks.back().pop_back();
    return blocks;
}

bool isValidMsidToken(const std::string& id)
{
    if (id.empty() || id.size() > 256)
        return false;
    for (unsigned char c : id)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    return true;
}

std::vector<MediaSection> parseMediaSections(const std::string& sdp)
{
    std::vector<MediaSection> sections;
    SectionStreams fromSsrc; // of the current section, used when it has no "a=msid:" line
    bool hasMsidLine = false;
    auto finish = [&] {
        if (!sections.empty() && !hasMsidLine)
            sections.back().streams = fromSsrc;
    };
    for (const std::string& line : lines(sdp)) {
        if (startsWith(line, "m=")) {
            finish();
            MediaSection s;
            s.index = int(sections.size());
            const auto w = words(line.substr(2));
            if (!w.empty())
                s.kind = w[0];
            if (w.size() > 1)
                s.port = std::atoi(w[1].c_str());
            sections.push_back(s);
            fromSsrc = {};
            hasMsidLine = false;
            continue;
        }
        if (sections.empty())
            continue;
        MediaSection& s = sections.back();
        if (startsWith(line, "a=mid:")) {
            s.mid = line.substr(6);
        } else if (line == "a=bundle-only") {
            s.bundleOnly = true;
        } else if (line == "a=sendrecv") {
            s.direction = SectionDirection::sendRecv;
        } else if (line == "a=sendonly") {
            s.direction = SectionDirection::sendOnly;
        } else if (line == "a=recvonly") {
            s.direction = SectionDirection::recvOnly;
        } else if (line == "a=inactive") {
            s.direction = SectionDirection::inactive;
        } else if (startsWith(line, "a=msid:")) {
            const auto w = words(line.substr(7));
            if (w.empty())
                continue;
            hasMsidLine = true;
            if (w[0] != "-"
                && std::find(s.streams.streamIds.begin(), s.streams.streamIds.end(), w[0])
                    == s.streams.streamIds.end())
                s.streams.streamIds.push_back(w[0]);
            if (w.size() > 1 && !s.streams.trackId)
                s.streams.trackId = w[1];
        } else if (startsWith(line, "a=ssrc:")) {
            const uint32_t ssrc = uint32_t(std::strtoul(line.c_str() + 7, nullptr, 10));
            if (std::find(s.ssrcs.begin(), s.ssrcs.end(), ssrc) == s.ssrcs.end())
                s.ssrcs.push_back(ssrc);
            const auto at = line.find(" msid:");
            if (at == std::string::npos)
                continue;
            const auto w = words(line.substr(at + 6));
            if (w.empty())
                continue;
            if (w[0] != "-"
                && std::find(fromSsrc.streamIds.begin(), fromSsrc.streamIds.end(), w[0])
                    == fromSsrc.streamIds.end())
                fromSsrc.streamIds.push_back(w[0]);
            if (w.size() > 1 && !fromSsrc.trackId)
                fromSsrc.trackId = w[1];
        } else if (startsWith(line, "a=ssrc-group:FID ")) {
            const auto w = words(line.substr(17));
            if (w.size() == 2)
                s.rtxBySsrc[uint32_t(std::strtoul(w[0].c_str(), nullptr, 10))]
                    = uint32_t(std::strtoul(w[1].c_str(), nullptr, 10));
        } else if (startsWith(line, "a=rtpmap:")) {
            const auto w = words(line.substr(9));
            if (w.size() > 1 && w[1].size() > 7 && strncasecmp(w[1].c_str(), "ulpfec/", 7) == 0) {
                char* end = nullptr;
                const long pt = std::strtol(w[0].c_str(), &end, 10);
                if (end && *end == 0 && pt >= 0 && pt < 128)
                    s.parityPayloadTypes.push_back(int(pt));
            }
        } else if (startsWith(line, "a=rid:")) {
            const auto w = words(line.substr(6));
            if (w.size() > 1 && w[1] == "send")
                s.sendRids.push_back(w[0]);
        }
    }
    finish();
    return sections;
}

std::optional<MediaSection> sectionWithMid(const std::string& sdp, const std::string& mid)
{
    if (mid.empty())
        return std::nullopt;
    for (auto& s : parseMediaSections(sdp))
        if (s.mid == mid)
            return s;
    return std::nullopt;
}

std::optional<MediaSection> sectionWithSsrc(const std::string& sdp, uint32_t ssrc)
{
    for (auto& s : parseMediaSections(sdp))
        if (std::find(s.ssrcs.begin(), s.ssrcs.end(), ssrc) != s.ssrcs.end())
            return s;
    return std::nullopt;
}

std::string withSectionStreams(const std::string& sdp, const std::map<int, SectionStreams>& byIndex)
{
    auto valid = [](const SectionStreams& s) {
        if (!s.trackId || !isValidMsidToken(*s.trackId))
            return false;
        for (const auto& id : s.streamIds)
            if (!isValidMsidToken(id) || id == "-")
                return false;
        return true;
    };
    const auto blocks = sdpBlocks(sdp);
    std::string out;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const auto it = b == 0 ? byIndex.end() : byIndex.find(int(b - 1));
        const bool rewrite = it != byIndex.end() && valid(it->second);
        // The media stack writes ssrc lines of its own for a sending section, under its default
        // CNAME, and for a stream whose SSRC it does not know (a forwarded one) an FID group of SSRC
        // 0 with an RTX stream it never sends: a browser binds the section to that group and
        // decodes nothing. A section whose stream is given is announced by our lines alone, and an
        // FID group of SSRC 0 goes from every section, with the lines of its RTX stream.
        const bool replaceStreams = rewrite && it->second.ssrc.has_value();
        std::set<uint32_t> strays;
        for (const std::string& line : blocks[b])
            if (startsWith(line, "a=ssrc-group:FID ")) {
                const auto w = words(line.substr(17));
                if (w.size() > 1 && std::strtoul(w[0].c_str(), nullptr, 10) == 0)
                    for (size_t i = 1; i < w.size(); ++i)
                        strays.insert(uint32_t(std::strtoul(w[i].c_str(), nullptr, 10)));
            }
        std::vector<std::string> msidLines, ssrcLines;
        if (rewrite) {
            const SectionStreams& s = it->second;
            if (s.streamIds.empty())
                msidLines.push_back("a=msid:- " + *s.trackId);
            for (const auto& id : s.streamIds)
                msidLines.push_back("a=msid:" + id + " " + *s.trackId);
            const std::string msid
                = (s.streamIds.empty() ? std::string("-") : s.streamIds.front()) + " " + *s.trackId;
            auto announce = [&](uint32_t ssrc) {
                const std::string prefix = "a=ssrc:" + std::to_string(ssrc) + " ";
                if (isValidMsidToken(s.cname))
                    ssrcLines.push_back(prefix + "cname:" + s.cname);
                ssrcLines.push_back(prefix + "msid:" + msid);
            };
            const bool resends = std::any_of(blocks[b].begin(), blocks[b].end(),
                [](auto& l) { return startsWith(l, "a=rtpmap:") && l.find(" rtx/") != std::string::npos; });
            if (s.ssrc) {
                const bool withRtx = s.rtxSsrc && resends;
                if (withRtx)
                    ssrcLines.push_back(
                        "a=ssrc-group:FID " + std::to_string(*s.ssrc) + " " + std::to_string(*s.rtxSsrc));
                announce(*s.ssrc);
                if (withRtx)
                    announce(*s.rtxSsrc);
            }
        }
        bool placed = false;
        for (const std::string& line : blocks[b]) {
            if (rewrite && startsWith(line, "a=msid:"))
                continue;
            if (replaceStreams && (startsWith(line, "a=ssrc:") || startsWith(line, "a=ssrc-group:")))
                continue;
            if (startsWith(line, "a=ssrc-group:FID ") && std::strtoul(line.c_str() + 17, nullptr, 10) == 0)
                continue;
            if (startsWith(line, "a=ssrc:")
                && strays.contains(uint32_t(std::strtoul(line.c_str() + 7, nullptr, 10))))
                continue;
            if (rewrite && startsWith(line, "a=ssrc:") && line.find(" msid:") != std::string::npos) {
                const SectionStreams& s = it->second;
                out += line.substr(0, line.find(" msid:"))
                    + " msid:" + (s.streamIds.empty() ? std::string("-") : s.streamIds.front()) + " "
                    + *s.trackId + "\r\n";
                continue;
            }
            out += line + "\r\n";
            // After the mid (or the media line when there is none yet).
            if (rewrite && !placed && startsWith(line, "a=mid:")) {
                for (const auto& l : msidLines)
                    out += l + "\r\n";
                placed = true;
            }
        }
        if (rewrite && !placed)
            for (const auto& l : msidLines)
                out += l + "\r\n";
        for (const auto& l : ssrcLines)
            out += l + "\r\n";
    }
    return out;
}

} // namespace kovra::webrtc::detail
