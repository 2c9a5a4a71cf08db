#include "webrtc/internal/payload_type_meanings.h"

#include "webrtc/internal/sdp_sections.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>
#include <vector>

namespace kovra::webrtc::detail {
namespace {

constexpr int kFirstDynamicType = 96;
constexpr int kLastDynamicType = 127;

std::optional<int> payloadNumber(const std::string& token)
{
    char* end = nullptr;
    const long n = std::strtol(token.c_str(), &end, 10);
    if (token.empty() || !end || *end != 0 || n < 0 || n > kLastDynamicType)
        return std::nullopt;
    return int(n);
}

std::string lowered(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool isRepairEncoding(const std::string& encoding)
{
    return encoding.rfind("red/", 0) == 0 || encoding.rfind("ulpfec/", 0) == 0
        || encoding.rfind("rtx/", 0) == 0;
}

bool isResendEncoding(const std::string& encoding)
{
    return encoding.rfind("rtx/", 0) == 0;
}

// A codec's format parameters as one word: "k=v" items with the keys in lower case, in order,
// ";" between them; the SSRC attributes GStreamer leaves among a stream's caps are not parameters.
std::string normalisedParameters(const std::string& parameters)
{
    std::vector<std::string> items;
    std::istringstream in(parameters);
    std::string item;
    while (std::getline(in, item, ';')) {
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        const auto eq = item.find('=');
        std::string key = lowered(item.substr(0, eq));
        if (key.empty() || key.rfind("ssrc-", 0) == 0)
            continue;
        items.push_back(eq == std::string::npos ? key : key + item.substr(eq));
    }
    std::sort(items.begin(), items.end());
    std::string out;
    for (const auto& i : items)
        out += (out.empty() ? "" : ";") + i;
    return out;
}

// What a codec's number stands for: its encoding, and its parameters when it has any.
std::string codecMeaning(const std::string& encoding, const std::string& parameters)
{
    const std::string p = normalisedParameters(parameters);
    return p.empty() ? encoding : encoding + " " + p;
}

// A media section's formats: the m-line's numbers and what "a=rtpmap:" and "a=fmtp:" say of them.
struct SectionFormats {
    bool media = false; // audio or video
    std::vector<int> order;
    std::map<int, std::string> encoding; // "h264/90000", lower case
    std::map<int, int> associated; // an RTX format's "apt="
    std::map<int, std::string> parameters; // a codec's "a=fmtp:" (RTX's "apt=" is kept apart)

    std::string meaning(int pt) const
    {
        const auto it = encoding.find(pt);
        if (it == encoding.end())
            return {};
        const auto apt = associated.find(pt);
        if (apt != associated.end())
            return it->second + " apt=" + std::to_string(apt->second);
        const auto p = parameters.find(pt);
        return isRepairEncoding(it->second) || p == parameters.end() ? it->second
                                                                     : codecMeaning(it->second, p->second);
    }
};

// The number after "a=<key>:" and the rest of the line.
std::optional<std::pair<int, std::string>> attributeOfFormat(const std::string& line, const std::string& key)
{
    const std::string prefix = "a=" + key + ":";
    if (line.rfind(prefix, 0) != 0)
        return std::nullopt;
    const auto space = line.find(' ', prefix.size());
    const auto pt = payloadNumber(line.substr(prefix.size(), space - prefix.size()));
    if (!pt)
        return std::nullopt;
    return std::make_pair(*pt, space == std::string::npos ? std::string() : line.substr(space + 1));
}

std::optional<int> associatedType(const std::string& parameters)
{
    std::istringstream in(parameters);
    std::string item;
    while (std::getline(in, item, ';')) {
        item.erase(0, item.find_first_not_of(' '));
        if (item.rfind("apt=", 0) == 0)
            return payloadNumber(item.substr(4));
    }
    return std::nullopt;
}

SectionFormats formatsOf(const std::vector<std::string>& block)
{
    SectionFormats f;
    if (block.empty())
        return f;
    std::istringstream m(block.front().substr(2));
    std::string kind, port, proto, token;
    m >> kind >> port >> proto;
    f.media = kind == "audio" || kind == "video";
    while (m >> token)
        if (auto pt = payloadNumber(token))
            f.order.push_back(*pt);
    for (const std::string& line : block) {
        if (auto map = attributeOfFormat(line, "rtpmap")) {
            std::istringstream rest(map->second);
            std::string encoding;
            rest >> encoding;
            f.encoding[map->first] = lowered(encoding);
        } else if (auto fmtp = attributeOfFormat(line, "fmtp")) {
            if (auto apt = associatedType(fmtp->second))
                f.associated[fmtp->first] = *apt;
            f.parameters[fmtp->first] = fmtp->second;
        }
    }
    for (auto it = f.associated.begin(); it != f.associated.end();) {
        const auto encoding = f.encoding.find(it->first);
        it = encoding == f.encoding.end() || !isResendEncoding(encoding->second) ? f.associated.erase(it)
                                                                                 : ++it;
    }
    return f;
}

std::string renumberedLine(const std::string& line, const std::map<int, int>& renumber)
{
    auto mapped = [&](int pt) {
        const auto it = renumber.find(pt);
        return it == renumber.end() ? pt : it->second;
    };
    if (line.rfind("m=", 0) == 0) {
        std::istringstream in(line.substr(2));
        std::string kind, port, proto, token;
        in >> kind >> port >> proto;
        std::string out = "m=" + kind + " " + port + " " + proto;
        while (in >> token) {
            const auto pt = payloadNumber(token);
            out += " " + (pt ? std::to_string(mapped(*pt)) : token);
        }
        return out;
    }
    for (const char* key : { "rtpmap", "fmtp", "rtcp-fb" }) {
        const auto attribute = attributeOfFormat(line, key);
        if (!attribute)
            continue;
        std::string rest = attribute->second;
        if (std::string(key) == "fmtp") {
            if (const auto at = rest.find("apt="); at != std::string::npos) {
                const auto end = rest.find(';', at);
                if (auto apt
                    = payloadNumber(rest.substr(at + 4, end == std::string::npos ? end : end - at - 4)))
                    rest.replace(at + 4, std::to_string(*apt).size(), std::to_string(mapped(*apt)));
            }
        }
        return "a=" + std::string(key) + ":" + std::to_string(mapped(attribute->first))
            + (rest.empty() ? std::string() : " " + rest);
    }
    return line;
}

} // namespace

void PayloadTypeMeanings::learn(const std::string& sdp)
{
    const auto blocks = sdpBlocks(sdp);
    for (size_t b = 1; b < blocks.size(); ++b) {
        const SectionFormats f = formatsOf(blocks[b]);
        if (!f.media)
            continue;
        for (int pt : f.order)
            if (pt >= kFirstDynamicType && f.encoding.contains(pt))
                meaning_[pt] = f.meaning(pt);
    }
}

std::optional<std::string> PayloadTypeMeanings::stabilised(const std::string& offer)
{
    const auto blocks = sdpBlocks(offer);
    std::vector<SectionFormats> sections;
    std::set<int> codecs; // numbers the offer's codecs take: never moved
    for (size_t b = 1; b < blocks.size(); ++b) {
        sections.push_back(formatsOf(blocks[b]));
        const SectionFormats& f = sections.back();
        if (!f.media)
            continue;
        for (int pt : f.order)
            if (!isRepairEncoding(f.encoding.contains(pt) ? f.encoding.at(pt) : std::string()))
                codecs.insert(pt);
    }
    auto known = meaning_;
    for (int pt : codecs)
        if (auto it = known.find(pt); it != known.end() && isRepairEncoding(it->second))
            known.erase(it); // the codec wins the number; the repair format moves
    auto numberFor = [&](const std::string& meaning) -> std::optional<int> {
        for (const auto& [pt, m] : known)
            if (m == meaning && !codecs.contains(pt))
                return pt;
        for (int pt = kLastDynamicType; pt >= kFirstDynamicType; --pt)
            if (!codecs.contains(pt) && !known.contains(pt)) {
                known[pt] = meaning;
                return pt;
            }
        return std::nullopt;
    };
    std::string out;
    for (const std::string& line : blocks[0])
        out += line + "\r\n";
    for (size_t s = 0; s < sections.size(); ++s) {
        const SectionFormats& f = sections[s];
        std::map<int, int> renumber;
        if (f.media) {
            // RED and ULPFEC first: an RTX format's meaning names the number of what it resends.
            for (const bool resends : { false, true })
                for (int pt : f.order) {
                    const auto encoding = f.encoding.find(pt);
                    if (encoding == f.encoding.end() || !isRepairEncoding(encoding->second)
                        || isResendEncoding(encoding->second) != resends)
                        continue;
                    std::string meaning = encoding->second;
                    if (const auto apt = f.associated.find(pt); apt != f.associated.end()) {
                        const auto moved = renumber.find(apt->second);
                        meaning += " apt="
                            + std::to_string(moved == renumber.end() ? apt->second : moved->second);
                    }
                    const auto number = numberFor(meaning);
                    if (!number)
                        return std::nullopt;
                    renumber[pt] = *number;
                }
        }
        for (const std::string& line : blocks[s + 1])
            out += (renumber.empty() ? line : renumberedLine(line, renumber)) + "\r\n";
    }
    meaning_ = std::move(known);
    learn(out);
    return out;
}

std::optional<int> PayloadTypeMeanings::codecNumber(
    const std::string& encoding, const std::string& parameters, int preferred)
{
    const std::string meaning = codecMeaning(lowered(encoding), parameters);
    for (const auto& [pt, m] : meaning_)
        if (m == meaning)
            return pt;
    auto take = [&](int pt) {
        meaning_[pt] = meaning;
        return pt;
    };
    if (preferred >= kFirstDynamicType && preferred <= kLastDynamicType && !meaning_.contains(preferred))
        return take(preferred);
    for (int pt = kFirstDynamicType; pt <= kLastDynamicType; ++pt)
        if (!meaning_.contains(pt))
            return take(pt);
    return std::nullopt;
}

std::string withOneConfigurationPerNumber(const std::string& answer, const std::string& offer)
{
    const auto blocks = sdpBlocks(answer);
    std::vector<SectionFormats> sections;
    std::map<int, std::set<std::string>> configurations; // "encoding|parameters" per number
    std::map<int, std::optional<std::string>> firstSaid; // the first answer section's parameters
    for (size_t b = 1; b < blocks.size(); ++b) {
        sections.push_back(formatsOf(blocks[b]));
        const SectionFormats& f = sections.back();
        if (!f.media)
            continue;
        for (int pt : f.order) {
            const auto encoding = f.encoding.find(pt);
            if (encoding == f.encoding.end())
                continue;
            const auto p = f.parameters.find(pt);
            const std::optional<std::string> said
                = p == f.parameters.end() ? std::nullopt : std::optional<std::string>(p->second);
            configurations[pt].insert(encoding->second + "|" + (said ? normalisedParameters(*said) : ""));
            firstSaid.try_emplace(pt, said);
        }
    }
    std::map<int, std::optional<std::string>> chosen;
    for (const auto& [pt, seen] : configurations)
        if (seen.size() > 1 && firstSaid.contains(pt))
            chosen[pt] = firstSaid[pt];
    if (chosen.empty())
        return answer;
    const auto offered = sdpBlocks(offer);
    std::set<int> fromOffer;
    for (size_t b = 1; b < offered.size(); ++b) {
        const SectionFormats f = formatsOf(offered[b]);
        if (!f.media)
            continue;
        for (auto& [pt, parameters] : chosen) {
            const auto encoding = f.encoding.find(pt);
            const auto p = f.parameters.find(pt);
            if (fromOffer.contains(pt) || encoding == f.encoding.end() || p == f.parameters.end())
                continue;
            // Only where the answer's first section has the same encoding under that number.
            for (const SectionFormats& a : sections)
                if (const auto e = a.encoding.find(pt); a.media && e != a.encoding.end()) {
                    if (e->second == encoding->second) {
                        parameters = p->second;
                        fromOffer.insert(pt);
                    }
                    break;
                }
        }
    }
    std::string out;
    for (const std::string& line : blocks[0])
        out += line + "\r\n";
    for (size_t s = 0; s < sections.size(); ++s) {
        const SectionFormats& f = sections[s];
        for (const std::string& line : blocks[s + 1]) {
            if (f.media) {
                if (const auto fmtp = attributeOfFormat(line, "fmtp"); fmtp && chosen.contains(fmtp->first))
                    continue; // written after its rtpmap line
            }
            out += line + "\r\n";
            if (!f.media)
                continue;
            if (const auto map = attributeOfFormat(line, "rtpmap"); map && chosen.contains(map->first))
                if (const auto& parameters = chosen.at(map->first))
                    out += "a=fmtp:" + std::to_string(map->first) + " " + *parameters + "\r\n";
        }
    }
    return out;
}

std::optional<std::string> PayloadTypeMeanings::meaningOf(int payloadType) const
{
    const auto it = meaning_.find(payloadType);
    if (it == meaning_.end())
        return std::nullopt;
    return it->second;
}

} // namespace kovra::webrtc::detail
