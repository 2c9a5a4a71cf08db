#include "cable/cable_audit.h"

#include "cable/cable_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kovra::cable {
namespace {

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

} // namespace

CableAudit::CableAudit(std::function<void(const std::string&)> log)
    : log_(std::move(log))
{
}

CableAudit::~CableAudit()
{
    std::free(shadow_);
}

void CableAudit::ensure(size_t bytes)
{
    if (shadow_ && shadowBytes_ == bytes)
        return;
    std::free(shadow_);
    shadow_ = static_cast<unsigned char*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
    shadowBytes_ = bytes;
    shadowValid_ = false;
}

uint64_t CableAudit::audit(const platform::PixelBuffer::Ptr& pb, uint64_t mask, bool keyframe, uint64_t id,
    const CableConfig& c, const std::vector<std::string>& reports)
{
    const unsigned char* p = pb->planeData(0);
    ensure(size_t(c.bytesPerRow) * c.height);
    uint64_t result = mask;
    if (!keyframe && shadowValid_) {
        bool prevChanged = false;
        if (prev_ && prev_ != pb && prev_->planeData(0) && uint32_t(prev_->planeStride(0)) == c.bytesPerRow
            && uint32_t(prev_->height()) == c.height)
            prevChanged = CableHost::changedStrips(prev_->planeData(0), shadow_, c, nullptr) != 0;
        const uint64_t truth = CableHost::changedStrips(shadow_, p, c, nullptr);
        std::vector<int> missed;
        for (uint32_t i = 0; i < c.stripCount() && i < 64; ++i)
            if (!(mask & (uint64_t(1) << i)) && (truth & (uint64_t(1) << i))) {
                missed.push_back(int(i));
                result |= uint64_t(1) << i;
            }
        std::string text;
        if (!missed.empty()) {
            uint64_t pixels = 0;
            uint32_t minX = UINT32_MAX, maxX = 0, minY = UINT32_MAX, maxY = 0, before = 0, now = 0;
            for (const int s : missed)
                for (uint32_t y = uint32_t(s) * c.stripRows;
                     y < std::min(c.height, uint32_t(s + 1) * c.stripRows); ++y)
                    for (uint32_t x = 0; x < c.width; ++x) {
                        uint32_t a, b;
                        std::memcpy(&a, shadow_ + size_t(y) * c.bytesPerRow + x * 4, 4);
                        std::memcpy(&b, p + size_t(y) * c.bytesPerRow + x * 4, 4);
                        if (a == b)
                            continue;
                        if (pixels++ == 0) {
                            before = a;
                            now = b;
                        }
                        minX = std::min(minX, x), maxX = std::max(maxX, x);
                        minY = std::min(minY, y), maxY = std::max(maxY, y);
                    }
            std::string strips, joined;
            for (size_t i = 0; i < missed.size() && i < 8; ++i)
                strips += (i ? "," : "") + std::to_string(missed[i]);
            for (size_t i = 0; i < reports.size(); ++i)
                joined += (i ? " ; " : "") + reports[i];
            // The pointer is not read here (X11 gives it only to a client of the display).
            text = "audit: frame " + std::to_string(id) + ": " + std::to_string(missed.size())
                + " strip(s) changed that this frame was not going to carry (strips " + strips
                + "): " + std::to_string(pixels) + " pixel(s) in x " + std::to_string(minX) + "..."
                + std::to_string(maxX) + ", y " + std::to_string(minY) + "..." + std::to_string(maxY)
                + "; first was " + hex(before) + " now " + hex(now)
                + "; pointer at 0,0 (points); reports since the last frame: " + joined;
        }
        std::map<int, uint64_t> statuses;
        {
            std::lock_guard g(lock_);
            ++counts_.checked;
            if (!missed.empty()) {
                ++counts_.missFrames;
                counts_.missStrips += missed.size();
            }
            counts_.prevChanged += prevChanged;
            statuses.swap(statuses_);
        }
        if (logs_ < 60) {
            if (!text.empty()) {
                ++logs_;
                if (!statuses.empty()) {
                    std::string counted;
                    for (const auto& [status, n] : statuses)
                        counted += (counted.empty() ? "" : ", ") + std::to_string(status) + ": "
                            + std::to_string(n);
                    text += "; frames not marked complete since the last check, by status: [" + counted + "]";
                }
                log_("host: " + text);
            }
            if (prevChanged) {
                ++logs_;
                log_("host: audit: frame " + std::to_string(id)
                    + ": the captured frame sent before this one no longer matches what was sent");
            }
        }
    }
    for (uint32_t i = 0; i < c.stripCount() && i < 64; ++i) {
        if (!(result & (uint64_t(1) << i)))
            continue;
        const size_t from = size_t(i) * c.stripRows * c.bytesPerRow;
        const size_t rows = std::min<size_t>(c.stripRows, c.height - i * c.stripRows);
        std::memcpy(shadow_ + from, p + from, rows * c.bytesPerRow);
    }
    if (keyframe)
        shadowValid_ = true;
    prev_ = pb;
    return result;
}

void CableAudit::noteStatus(int status)
{
    std::lock_guard g(lock_);
    ++statuses_[status];
}

std::string CableAudit::describeReport(const std::vector<platform::CaptureRect>& rects)
{
    if (rects.empty())
        return "none";
    const auto whole = [](double v) { return std::to_string(int64_t(std::clamp(v, -9e18, 9e18))); };
    std::string out;
    for (size_t i = 0; i < rects.size() && i < 4; ++i)
        out += (i ? " | " : "") + whole(rects[i].x) + "," + whole(rects[i].y) + " " + whole(rects[i].width)
            + "x" + whole(rects[i].height);
    if (rects.size() > 4)
        out += " (+" + std::to_string(rects.size() - 4) + " more)";
    return out;
}

void CableAudit::refresh(const platform::PixelBuffer& pb, const CableConfig& c)
{
    ensure(size_t(c.bytesPerRow) * c.height);
    std::memcpy(shadow_, pb.planeData(0), shadowBytes_);
    shadowValid_ = true;
}

void CableAudit::connectionEnded()
{
    prev_.reset();
}

CableAudit::Counts CableAudit::counts() const
{
    std::lock_guard g(lock_);
    return counts_;
}

} // namespace kovra::cable
