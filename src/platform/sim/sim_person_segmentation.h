#pragma once
// Simulated person segmentation: masks of a scripted shape (by default an upright ellipse in the
// middle of the picture) at a resolution that follows the quality level, with controls to fail and
// a record of what was asked.

#include "platform/person_segmentation.h"

#include <functional>
#include <mutex>

namespace kovra::platform {

class SimPersonSegmentation : public PersonSegmentation {
public:
    // Mask value at a point given in picture-relative coordinates (0..1 across, 0..1 down).
    using Shape = std::function<uint8_t(double u, double v)>;

    SimPersonSegmentation();
    std::string backendName() const override { return "sim"; }
    // Mask side lengths: the picture's own size for accurate; the longer side 512 (balanced) or
    // 256 (fast), never larger than the picture, the other side in proportion.
    std::optional<PersonMask> segment(const PixelBuffer& picture, SegmentationQuality quality) override;

    // --- test controls ---
    void setShape(Shape shape);
    // While set, every segmentation fails.
    void setFailing(bool failing);
    std::vector<SegmentationQuality> requestedQualities() const;
    int completedCount() const;

private:
    mutable std::mutex mutex_;
    Shape shape_;
    bool failing_ = false;
    std::vector<SegmentationQuality> requested_;
    int completed_ = 0;
};

} // namespace kovra::platform
