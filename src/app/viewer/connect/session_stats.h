// The front session's figures as display texts (the state line and ten short figures), fed by the
// web page's stats messages and the native seat's stats tick, and the two wordings the session
// bar's transport chip shows of them. Main thread.
#pragma once

#include "app/viewer/support/published.h"

#include <optional>
#include <string>

namespace kovra::viewer {

class SessionStats {
public:
    /// "–" (U+2013): a figure without a value.
    static constexpr const char* kDash = "\u2013";

    /// The eleven texts, in the order a sample's keys are read.
    struct Figures {
        std::string label = "No live session";
        std::string rtt = kDash;
        std::string res = kDash;
        std::string fps = kDash;
        std::string kbps = kDash;
        std::string cal = kDash;
        std::string rec = "0";
        std::string decodeMs = kDash;
        std::string jbufMs = kDash;
        std::string lossPct = kDash;
        std::string codec = kDash;
        bool operator==(const Figures&) const = default;
    };

    static SessionStats& shared();

    /// Copies the texts of one sample (a JSON object whose values are all texts); anything else
    /// is dropped whole and silently.
    void update(const std::string& json);
    /// A new set of figures under `label`: "rec" "0", every other figure "–".
    void reset(const std::string& label);

    Published<Figures> figures;
};

/// The transport chip's wordings of the shared figures.
namespace SessionStatsText {
/// The label, then "Latency … · … fps · … kbps", "Resolution … · reconnects …" and
/// "Pointer check …", each line only when it has something; joined with line feeds.
std::string full(const SessionStats::Figures& figures);
/// "<rtt> · <fps> fps", or none when neither is known.
std::optional<std::string> glance(const SessionStats::Figures& figures);
} // namespace SessionStatsText

} // namespace kovra::viewer
