// One leg's codec state: the viewers' declarations and join times, the codec its track was last
// published with, and the swap and deferred re-check in progress. Every field lives under one
// lock, so the check that starts a swap and the swap's own mark are one step. Thread-safe.
#pragma once

#include "engine/control/codec_declarations.h"
#include "engine/publisher/codec_negotiation.h"

#include <map>
#include <mutex>
#include <string>

namespace kovra {

class LegCodec {
public:
    struct Published {
        std::string codec = "h264";
        bool c444 = false;
        bool ten = false;
    };

    CodecDeclarations& declarations() { return declarations_; }
    void noteJoined(const std::string& identity, double uptime);
    /// A leaver's declarations and join time go.
    void forget(const std::string& identity);

    Published current() const;
    bool swapping() const;
    /// Fills the leg's own fields of `facts` (declarations, current codec, swap, re-check, join
    /// times), decides, and marks a swap or a deferred re-check as started.
    CodecNegotiation::ReconcilePlan reconcile(CodecNegotiation::ReconcileFacts facts);
    /// The deferred re-check is running now.
    void recheckDue();
    /// The track was published with the leg's own wishes.
    void published(const Published& what);
    /// The swapped-out track is gone: "none" until the next publish.
    void swapSettled();
    /// A room reconnect: declarations emptied, back to H.264 without 4:4:4 or 10-bit.
    void reset();

private:
    CodecDeclarations declarations_;
    mutable std::mutex lock_;
    Published current_;
    bool swapping_ = false;
    bool recheckPending_ = false;
    std::map<std::string, double> joinedAt_;
};

} // namespace kovra
