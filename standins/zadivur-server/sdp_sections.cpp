#include "sdp_sections.h"

#include <gst/sdp/gstsdpmessage.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace kovra::zadivur_server {
namespace {

struct SdpMessageFree {
    void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
using SdpMessage = std::unique_ptr<GstSDPMessage, SdpMessageFree>;

SdpMessage parse(const std::string& sdp)
{
    GstSDPMessage* m = nullptr;
    // Empty text is no SDP, nor is text holding a zero byte (the SDP library would read it only up
    // to that byte, and complains aloud on an empty text).
    if (sdp.empty() || sdp.find('\0') != std::string::npos
        || gst_sdp_message_new_from_text(sdp.c_str(), &m) != GST_SDP_OK)
        return nullptr;
    return SdpMessage(m);
}

std::string text(const char* s)
{
    return s ? std::string(s) : std::string();
}

std::string upper(std::string s)
{
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

SdpDirection directionOf(const GstSDPMedia* m)
{
    for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i) {
        const std::string key = text(gst_sdp_media_get_attribute(m, i)->key);
        if (key == "sendrecv")
            return SdpDirection::SendRecv;
        if (key == "sendonly")
            return SdpDirection::SendOnly;
        if (key == "recvonly")
            return SdpDirection::RecvOnly;
        if (key == "inactive")
            return SdpDirection::Inactive;
    }
    return SdpDirection::SendRecv;
}

} // namespace

bool SdpSection::sending() const
{
    return !rejected() && kind != "application"
        && (direction == SdpDirection::SendRecv || direction == SdpDirection::SendOnly);
}

std::string sdpIceUfrag(const std::string& sdp)
{
    const SdpMessage m = parse(sdp);
    if (!m)
        return {};
    if (const char* ufrag = gst_sdp_message_get_attribute_val(m.get(), "ice-ufrag"))
        return ufrag;
    for (guint i = 0; i < gst_sdp_message_medias_len(m.get()); ++i)
        if (const char* ufrag
            = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(m.get(), i), "ice-ufrag"))
            return ufrag;
    return {};
}

std::vector<SdpSection> parseSdpSections(const std::string& sdp)
{
    std::vector<SdpSection> sections;
    const SdpMessage m = parse(sdp);
    if (!m)
        return sections;
    for (guint i = 0; i < gst_sdp_message_medias_len(m.get()); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(m.get(), i);
        SdpSection s;
        s.kind = text(gst_sdp_media_get_media(media));
        s.port = int(gst_sdp_media_get_port(media));
        s.bundleOnly = gst_sdp_media_get_attribute_val(media, "bundle-only") != nullptr;
        s.mid = text(gst_sdp_media_get_attribute_val(media, "mid"));
        s.direction = directionOf(media);
        if (const char* msid = gst_sdp_media_get_attribute_val(media, "msid")) {
            std::istringstream words(msid);
            words >> s.msidStream >> s.msidTrack;
        }
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            const std::string key = text(attribute->key), value = text(attribute->value);
            std::istringstream words(value);
            std::string first, second;
            words >> first >> second;
            if (key == "rtpmap" && !second.empty())
                s.codecs.push_back(upper(second.substr(0, second.find('/'))));
            else if (key == "extmap" && !second.empty())
                s.extensions.push_back(second);
            else if (key == "rtcp-fb" && !second.empty())
                s.feedback.push_back(value.substr(value.find(second)));
        }
        sections.push_back(std::move(s));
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

std::vector<std::string> rejectedTrackIds(
    const std::vector<SdpSection>& offer, const std::vector<SdpSection>& answer)
{
    std::vector<std::string> ids;
    for (const auto& a : answer) {
        if (!a.rejected() || a.mid.empty())
            continue;
        for (const auto& o : offer)
            if (o.mid == a.mid && o.sending() && !o.msidTrack.empty())
                ids.push_back(o.msidTrack);
    }
    return ids;
}

std::string withAnsweredFeedback(const std::string& offer, const std::string& answer)
{
    const SdpMessage o = parse(offer), a = parse(answer);
    if (!o || !a)
        return answer;
    std::map<std::string, std::string> twccIdByMid;
    for (guint i = 0; i < gst_sdp_message_medias_len(o.get()); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(o.get(), i);
        for (guint n = 0; const char* extmap = gst_sdp_media_get_attribute_val_n(media, "extmap", n); ++n) {
            std::istringstream words(extmap);
            std::string id, uri;
            words >> id >> uri;
            if (uri == kTransportWideCcUri)
                twccIdByMid[text(gst_sdp_media_get_attribute_val(media, "mid"))] = id;
        }
    }
    bool changed = false;
    for (guint i = 0; i < gst_sdp_message_medias_len(a.get()); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(a.get(), i));
        const std::string kind = text(gst_sdp_media_get_media(media));
        const bool rejected
            = gst_sdp_media_get_port(media) == 0 && !gst_sdp_media_get_attribute_val(media, "bundle-only");
        if ((kind != "audio" && kind != "video") || rejected)
            continue;
        for (guint n = gst_sdp_media_attributes_len(media); n-- > 0;) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, n);
            if (text(attribute->key) == "rtcp-fb"
                && text(attribute->value).find(" goog-remb") != std::string::npos) {
                gst_sdp_media_remove_attribute(media, n);
                changed = true;
            }
        }
        const auto twcc = twccIdByMid.find(text(gst_sdp_media_get_attribute_val(media, "mid")));
        if (twcc == twccIdByMid.end())
            continue;
        bool answered = false;
        for (guint n = 0; const char* extmap = gst_sdp_media_get_attribute_val_n(media, "extmap", n); ++n)
            answered = answered || std::string(extmap).find(kTransportWideCcUri) != std::string::npos;
        if (!answered) {
            gst_sdp_media_add_attribute(media, "extmap", (twcc->second + " " + kTransportWideCcUri).c_str());
            changed = true;
        }
    }
    if (!changed)
        return answer;
    gchar* out = gst_sdp_message_as_text(a.get());
    std::string result = out ? out : answer;
    g_free(out);
    return result;
}

std::string rewriteMsids(const std::string& sdp, const std::map<std::string, std::string>& msidByMid)
{
    const SdpMessage m = parse(sdp);
    if (!m || msidByMid.empty())
        return sdp;
    for (guint i = 0; i < gst_sdp_message_medias_len(m.get()); ++i) {
        GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(m.get(), i));
        const auto it = msidByMid.find(text(gst_sdp_media_get_attribute_val(media, "mid")));
        if (it == msidByMid.end())
            continue;
        int midAt = -1;
        for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            const std::string key = text(attribute->key), value = text(attribute->value);
            const auto msidAt = value.find(" msid:");
            if (key == "msid") {
                gst_sdp_media_remove_attribute(media, a);
                if (midAt > int(a))
                    --midAt;
            } else if (key == "ssrc" && msidAt != std::string::npos) {
                GstSDPAttribute replaced;
                gst_sdp_attribute_set(
                    &replaced, "ssrc", (value.substr(0, msidAt) + " msid:" + it->second).c_str());
                gst_sdp_media_replace_attribute(media, a, &replaced);
            } else if (key == "mid") {
                midAt = int(a);
            }
        }
        // Right after the mid; appended when there is none or it is the section's last line
        // (the SDP library inserts only before an existing attribute).
        const int after = midAt + 1;
        GstSDPAttribute msid;
        gst_sdp_attribute_set(&msid, "msid", it->second.c_str());
        gst_sdp_media_insert_attribute(
            media, midAt < 0 || after >= int(gst_sdp_media_attributes_len(media)) ? -1 : after, &msid);
    }
    gchar* out = gst_sdp_message_as_text(m.get());
    std::string result = out ? out : sdp;
    g_free(out);
    return result;
}

std::string withOneFingerprint(const std::string& sdp)
{
    if (sdp.find("a=group:BUNDLE") == std::string::npos)
        return sdp;
    std::string out;
    std::string first;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        const size_t next = end == std::string::npos ? sdp.size() : end + 1;
        std::string line = sdp.substr(start, next - start);
        if (line.rfind("a=fingerprint:", 0) == 0) {
            if (first.empty())
                first = line;
            else
                line = first;
        }
        out += line;
        start = next;
    }
    return out;
}

} // namespace kovra::zadivur_server
