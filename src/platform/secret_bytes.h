// Bytes of a secret (a password, a key, a shared secret): one owner, never copied or shared,
// never turned into text, and overwritten in a way the compiler keeps on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovra::platform {

/// Overwrites `size` bytes at `data` with zeros; the store is never optimised away.
void secureWipe(void* data, std::size_t size);

class SecretBytes {
public:
    SecretBytes() = default;
    /// `size` zero bytes.
    explicit SecretBytes(std::size_t size);
    /// A copy of `bytes` (the caller wipes its own).
    static SecretBytes copyOf(const void* bytes, std::size_t size);
    ~SecretBytes();
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }
    /// A view for a call that reads the bytes at once (a digest, a cipher); never keep it.
    std::string_view view() const { return { reinterpret_cast<const char*>(data_), size_ }; }
    /// Sets every byte to zero, keeping the size.
    void zero();
    /// Wipes and frees the buffer; the size becomes 0.
    void clear();

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace kovra::platform
