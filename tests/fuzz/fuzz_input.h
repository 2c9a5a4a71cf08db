// Shared by the fuzz targets: one input cut into the pieces a target feeds its parser, and the
// Qt application that code on Qt's event loop needs. The same sources build into libFuzzer
// programs (KOVRA_FUZZ) and into the corpus replay the test suite runs.
#pragma once

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovra::fuzz {

/// Inputs past this many bytes are skipped whole: the parsers' own limits are far lower, and
/// a bigger input only slows the run.
inline constexpr size_t kMaxInput = 256 * 1024;

/// Reads an input front to back; past its end every read gives zero or empty.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size)
        : data_(reinterpret_cast<const char*>(data))
        , size_(size)
    {
    }
    bool empty() const { return at_ >= size_; }
    size_t left() const { return size_ - at_; }
    uint8_t byte() { return empty() ? 0 : static_cast<uint8_t>(data_[at_++]); }
    /// The next `n` bytes (fewer at the end).
    std::string take(size_t n)
    {
        n = std::min(n, left());
        std::string out(data_ + at_, n);
        at_ += n;
        return out;
    }
    /// A piece led by one length byte (0..255).
    std::string piece() { return take(byte()); }
    /// A piece led by two length bytes, big-endian (0..65535).
    std::string piece16()
    {
        const size_t high = byte();
        return take(high << 8 | byte());
    }
    /// The bytes up to the next separator (consumed) or the end.
    std::string until(char separator)
    {
        const std::string_view rest(data_ + at_, left());
        const size_t cut = rest.find(separator);
        if (cut == std::string_view::npos)
            return take(left());
        std::string out(rest.substr(0, cut));
        at_ += cut + 1;
        return out;
    }
    std::string rest() { return take(left()); }

private:
    const char* data_;
    size_t size_;
    size_t at_ = 0;
};

inline QByteArray bytes(const std::string& s)
{
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

/// A private folder made once per process (under the system's temporary folder) and set as HOME and
/// every XDG base folder, so that what a target's code writes (audit lines, settings, logs) stays
/// out of the person's own; call before the first use of platform::Paths.
const std::string& privateHome();

/// Makes the process's QCoreApplication once (offscreen platform, no arguments).
void ensureCoreApplication();
/// Runs posted work until none is pending (a bounded number of passes).
void drainEvents();

} // namespace kovra::fuzz
