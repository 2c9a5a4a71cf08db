// Which viewing device stands behind a shared Mac seat ("lan-viewer", "cable-viewer"): the gateway
// asks for a seat tag per requesting peer when it mints, the publishers note joins and leaves.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kovra {

/// Times are Unix seconds. Thread-safe (one lock held for each whole operation); the process uses
/// shared(), tests make their own.
class MacSeatRegistry {
public:
    static constexpr std::string_view metadataKey = "kovra.seat";
    static constexpr double mintFreshness = 90.0;
    static constexpr double tagLifetime = 21'600.0;
    static constexpr double leftGrace = 60.0;

    static MacSeatRegistry& shared();

    /// Identities beginning "lan-viewer" or "cable-viewer".
    static bool isSharedMacSeat(std::string_view identity);
    /// The seat tag to put into the minted token's metadata; none for other identities or an
    /// empty (after trimming) requester. A requester keeps its tag while its seat is in use or
    /// within six hours of its last mint.
    std::optional<std::string> noteMint(
        const std::string& identity, const std::optional<std::string>& requester, double nowUnix);
    /// `base` metadata JSON with the tag under "kovra.seat" (sorted keys); `base` unchanged when it
    /// is not an object or there is no tag.
    static std::optional<std::string> metadata(
        const std::optional<std::string>& base, const std::optional<std::string>& seatTag);
    /// The non-empty "kovra.seat" string of the metadata, else none.
    static std::optional<std::string> tagFromMetadata(const std::optional<std::string>& metadata);
    void noteJoined(const std::string& identity, const std::string& session,
        const std::optional<std::string>& metadata, double nowUnix);
    void noteLeft(const std::string& identity, const std::string& session, double nowUnix);
    /// "mac-seat@" + tag for a shared seat whose device is known now, else none.
    std::optional<std::string> deviceKey(const std::string& identity, double nowUnix);

private:
    struct Stamp {
        std::string tag;
        double at = 0;
    };
    struct Session {
        std::string session;
        std::string tag;
        bool fromMetadata = false;
        std::optional<double> leftAt;
    };
    static std::string freshTag();

    std::mutex lock_;
    std::unordered_map<std::string, Stamp> tags_;
    std::unordered_map<std::string, Stamp> mints_;
    std::unordered_map<std::string, Session> sessions_;
};

} // namespace kovra
