// The control message a viewer sends on the data channel, decoded strictly: a value of the wrong
// JSON type rejects the whole message, unknown keys are ignored, null counts as absent, nothing
// is converted or defaulted. Also the cheap readers that look at the verb ("t") alone.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

struct ControlMsg {
    std::string t;
    std::optional<uint32_t> id;
    std::optional<bool> on;
    std::optional<std::string> did;
    std::optional<int64_t> seq;
    std::optional<double> ago;
    std::optional<std::string> box;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> w;
    std::optional<double> h;
    std::optional<int64_t> v;
    std::optional<std::string> via;
    std::optional<bool> ss;
    std::optional<double> idle;
    std::optional<int64_t> f;
    std::optional<std::string> app;
    std::optional<std::vector<std::string>> names;
    std::optional<std::string> bundle;
    std::optional<std::string> token;
    std::optional<std::string> env;
    std::optional<std::string> topic;
    std::optional<int64_t> takeover;
    std::optional<std::string> shape;
    std::optional<double> aspect;
    std::optional<int64_t> target;
    std::optional<int64_t> maxDim;
    std::optional<int64_t> cropDim;
    std::optional<bool> h265;
    std::optional<bool> chroma444;
    std::optional<bool> tenBit;
    std::optional<int64_t> mbps;
    std::optional<std::string> who;
    std::optional<std::string> sid;
    std::optional<int64_t> from;
    std::optional<int64_t> pxW;
    std::optional<int64_t> pxH;
    std::optional<double> scale;
    std::optional<int64_t> hz;
    std::optional<std::string> vid;
    std::optional<double> zoom;
    std::optional<std::string> model;
    std::optional<std::string> idiom;
    std::optional<std::string> disp;
    std::optional<std::string> dispName;
    std::optional<std::string> dev;
    std::optional<std::string> op;

    bool operator==(const ControlMsg&) const = default;

    /// The whole record, or none when the text is no JSON object or any field breaks its type.
    static std::optional<ControlMsg> decode(std::string_view json);
    /// The integer flags `takeover` and `f` count as yes only at exactly 1.
    bool takeoverAsked() const { return takeover == 1; }
    bool frameAsked() const { return f == 1; }
};

/// Readers of the verb alone, under the same rules for "t".
struct VerbPeek {
    static constexpr qsizetype maxPeekBytes = 511;
    /// The verb of a packet of at most 511 bytes; none for a larger or undecodable one.
    static std::optional<std::string> verb(const QByteArray& packet);
    /// A packet of at most 511 bytes whose verb is "watching".
    static bool isWatchingVerb(const QByteArray& packet);
    /// The verb of a packet of any size; the empty verb when it does not decode.
    static std::string unboundedVerb(const QByteArray& packet);
};

} // namespace kovra
