// The cable host's optional audit ("auditDirty"): a shadow of every strip sent, compared with each
// frame before it goes, so strips the capture's change reports missed (or a surface rewritten
// after it was sent) are added to the frame and counted; a few lines describe what was missed.
#pragma once

#include "cable/cable_wire.h"
#include "platform/pixel_buffer.h"
#include "platform/screen_capture.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kovra::cable {

class CableAudit {
public:
    struct Counts {
        uint64_t checked = 0, missFrames = 0, missStrips = 0, prevChanged = 0;
    };
    explicit CableAudit(std::function<void(const std::string&)> log);
    ~CableAudit();
    CableAudit(const CableAudit&) = delete;
    CableAudit& operator=(const CableAudit&) = delete;

    /// The mask to send for `pb` (frame `id`): `mask` widened by the strips that differ from what
    /// the viewer holds. Updates the shadow with what goes out. `reports` are the capture's change
    /// reports since the last frame, as `describeReport` wrote them.
    uint64_t audit(const platform::PixelBuffer::Ptr& pb, uint64_t mask, bool keyframe, uint64_t id,
        const CableConfig& c, const std::vector<std::string>& reports = {});
    /// A sample the capture delivered without a complete picture, by its frame status (any thread);
    /// a miss line names those counted since the last check.
    void noteStatus(int status);
    /// One change report for the miss line: the first 4 rectangles as "x,y wxh" joined by " | ",
    /// " (+n more)" past them, "none" for an empty report.
    static std::string describeReport(const std::vector<platform::CaptureRect>& rects);
    /// The whole surface went out after all (a delta turned into a keyframe).
    void refresh(const platform::PixelBuffer& pb, const CableConfig& c);
    /// A connection ended: the previous surface is forgotten.
    void connectionEnded();
    Counts counts() const;

private:
    void ensure(size_t bytes);
    std::function<void(const std::string&)> log_;
    unsigned char* shadow_ = nullptr;
    size_t shadowBytes_ = 0;
    bool shadowValid_ = false;
    platform::PixelBuffer::Ptr prev_;
    int logs_ = 0;
    mutable std::mutex lock_;
    Counts counts_;
    std::map<int, uint64_t> statuses_; // under lock_, taken at each check
};

} // namespace kovra::cable
