#pragma once

// Video codec descriptors: five shared descriptors for the codecs the client knows, and lookups by the names
// and mime types the media server sends.

#include <cstddef>
#include <string>
#include <vector>

namespace parlane {

class VideoCodec {
public:
    // The name is stored as given (no case change); the media type is always "video".
    VideoCodec(std::string name, bool isBackup, bool isSVC);

    const std::string& mediaType() const { return mediaType_; }
    const std::string& name() const { return name_; }
    bool isBackup() const { return isBackup_; }
    bool isSVC() const { return isSVC_; }
    // "video/" + name; also the descriptor's identity.
    std::string mimeType() const { return mediaType_ + "/" + name_; }
    std::string id() const { return mimeType(); }
    // "VideoCodec(name: vp9)".
    std::string description() const;

    // Equal by name alone; flags and media type take no part.
    bool operator==(const VideoCodec& other) const { return name_ == other.name_; }
    std::size_t hash() const;

    // The shared descriptors, created once on first use; lookups return these very objects.
    static const VideoCodec& h264();
    static const VideoCodec& h265();
    static const VideoCodec& vp8();
    static const VideoCodec& vp9();
    static const VideoCodec& av1();
    // h264, h265, vp8, vp9, av1: the search order of the lookups.
    static const std::vector<const VideoCodec*>& all();
    // h264, vp8.
    static const std::vector<const VideoCodec*>& allBackup();

    // Case-insensitive exact match on a shared descriptor's name, or null.
    static const VideoCodec* from(const std::string& name);
    // "video/<name>" (case-insensitive, empty pieces dropped), or null.
    static const VideoCodec* fromMimeType(const std::string& mimeType);

private:
    std::string mediaType_;
    std::string name_;
    bool isBackup_;
    bool isSVC_;
};

} // namespace parlane

template <> struct std::hash<parlane::VideoCodec> {
    std::size_t operator()(const parlane::VideoCodec& codec) const { return codec.hash(); }
};
