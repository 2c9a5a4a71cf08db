#include "platform/real_fft.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

namespace kovra::platform {

std::unique_ptr<RealFft> RealFft::create(std::size_t size)
{
    if (size < 2 || (size & (size - 1)) != 0 || size > (std::size_t(1) << 24))
        return nullptr;
    std::unique_ptr<RealFft> fft(new RealFft());
    AVTXContext* context = nullptr;
    av_tx_fn function = nullptr;
    const float scale = 1.0f;
    if (av_tx_init(&context, &function, AV_TX_FLOAT_RDFT, 0, int(size), &scale, 0) < 0 || !context)
        return nullptr;
    fft->m_size = size;
    fft->m_context = context;
    fft->m_function = reinterpret_cast<void*>(function);
    // The transform's vector code needs aligned buffers (av_malloc) and may touch N + 2 floats.
    fft->m_input = static_cast<float*>(av_mallocz((size + 2) * sizeof(float)));
    fft->m_spectrum
        = static_cast<std::complex<float>*>(av_mallocz((size / 2 + 1) * sizeof(std::complex<float>)));
    fft->m_output.assign(size / 2 + 1, {});
    if (!fft->m_input || !fft->m_spectrum)
        return nullptr;
    return fft;
}

RealFft::~RealFft()
{
    auto* context = static_cast<AVTXContext*>(m_context);
    av_tx_uninit(&context);
    av_free(m_input);
    av_free(m_spectrum);
}

const std::vector<std::complex<float>>& RealFft::forward(const float* input)
{
    std::memcpy(m_input, input, m_size * sizeof(float));
    auto function = reinterpret_cast<av_tx_fn>(m_function);
    // Forward real transforms take the input's sample stride in bytes.
    function(static_cast<AVTXContext*>(m_context), m_spectrum, m_input, sizeof(float));
    std::copy(m_spectrum, m_spectrum + m_size / 2 + 1, m_output.begin());
    return m_output;
}

} // namespace kovra::platform
