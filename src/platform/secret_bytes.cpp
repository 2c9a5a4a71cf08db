#include "platform/secret_bytes.h"

#include <cstring>
#include <new>
#include <string.h>
#include <utility>

namespace kovra::platform {

void secureWipe(void* data, std::size_t size)
{
    if (data && size > 0)
        explicit_bzero(data, size);
}

SecretBytes::SecretBytes(std::size_t size)
    : data_(size ? new std::uint8_t[size]() : nullptr)
    , size_(size)
{
}

SecretBytes SecretBytes::copyOf(const void* bytes, std::size_t size)
{
    SecretBytes out(size);
    if (size)
        std::memcpy(out.data_, bytes, size);
    return out;
}

SecretBytes::~SecretBytes()
{
    clear();
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr))
    , size_(std::exchange(other.size_, 0))
{
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        clear();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SecretBytes::zero()
{
    secureWipe(data_, size_);
}

void SecretBytes::clear()
{
    secureWipe(data_, size_);
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
}

} // namespace kovra::platform
