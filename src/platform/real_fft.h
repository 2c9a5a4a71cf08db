// A forward real-input FFT of a fixed power-of-two size (FFmpeg's transform API), unscaled.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace kovra::platform {

class RealFft {
public:
    /// nullptr when `size` is not a power of two of at least 2 or the transform cannot be made.
    static std::unique_ptr<RealFft> create(std::size_t size);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::size_t size() const { return m_size; }
    /// X[k] = sum over n of x[n] e^(-2 pi i k n / N), for k = 0 .. N/2 (N/2 + 1 values). `input`
    /// holds size() samples. Not thread-safe: one transform at a time.
    const std::vector<std::complex<float>>& forward(const float* input);

private:
    RealFft() = default;
    std::size_t m_size = 0;
    void* m_context = nullptr;
    void* m_function = nullptr;
    float* m_input = nullptr; // aligned for the transform's vector code
    std::complex<float>* m_spectrum = nullptr;
    std::vector<std::complex<float>> m_output;
};

} // namespace kovra::platform
