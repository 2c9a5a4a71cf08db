// Before the password goes to whatever answers on the screen-sharing port, two proofs: every
// socket listening there belongs to root, and the connection this host opened was accepted by the
// system's own screen-sharing daemon from its fixed path. Nothing in the program, no setting and
// no environment variable loosens them: only a test hands run() other providers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

class ScreenSharingListener {
public:
    struct Row {
        std::string local; ///< "127.0.0.1.5900", "*.5900": the port after the last dot
        std::string foreign;
        std::string state;
        std::int32_t pid = -1;
    };
    struct Verdict {
        enum class Kind { untrusted, unmeasured, trusted, none };
        Kind kind = Kind::none;
        std::string reason;
        bool operator==(const Verdict&) const = default;
    };
    /// Where the facts come from.
    struct Providers {
        std::function<std::optional<std::vector<Row>>()> table;
        std::function<std::optional<std::uint32_t>(std::int32_t pid)> uid;
        std::function<std::optional<std::string>(std::int32_t pid)> path;
        std::function<void(double seconds)> pause;
    };
    static constexpr std::string_view daemonPath
        = "/System/Library/CoreServices/RemoteManagement/screensharingd.bundle/Contents/MacOS/screensharingd";

    /// This machine's own facts (/proc); a socket whose holder cannot be read has pid -1.
    static Providers live();
    /// Rows of a netstat "-anv -p tcp" table (at least 11 fields, first beginning "tcp").
    static std::vector<Row> parse(std::string_view table);

    static Verdict checkListening(const Providers& p, std::uint16_t port);
    /// Up to 5 readings 0.1 s apart until the server's end of our connection shows.
    static Verdict checkPeer(const Providers& p, std::uint16_t localPort, std::uint16_t port);
};

} // namespace kovra
