// One blocking IPv4 TCP connection to a screen-sharing server: reads and writes bounded by a
// time-out, no SIGPIPE, and a drain thread that discards what the server sends once nothing more
// is read. The drain thread shares the descriptor's state, so it never outlives what it reads;
// close() shuts the socket down (which wakes it) and waits for it a bounded time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra {

class RFBSocket {
public:
    struct Failure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    /// Connects to `host` (dotted IPv4) with send and receive time-outs of the whole seconds of
    /// `timeout`; none on any failure.
    static std::shared_ptr<RFBSocket> connect(const std::string& host, uint16_t port, double timeout);
    ~RFBSocket();
    RFBSocket(const RFBSocket&) = delete;
    RFBSocket& operator=(const RFBSocket&) = delete;

    uint16_t localPort() const { return localPort_; }
    bool isOpen() const;
    /// Exactly `n` bytes; throws "read error <errno>" or "connection closed after <got> of <n> bytes".
    std::vector<uint8_t> read(std::size_t n);
    /// Reads into `out` (a secret's own buffer), with the same failures.
    void readInto(uint8_t* out, std::size_t n);
    /// Throws "write error <errno>".
    void writeAll(const uint8_t* bytes, std::size_t size);
    void writeAll(const std::vector<uint8_t>& bytes) { writeAll(bytes.data(), bytes.size()); }
    void setReceiveTimeout(int seconds);
    /// Starts the drain thread once.
    void startDraining();
    /// Shuts down, waits up to 3 s for the drain thread, closes. A second call does nothing.
    void close();

private:
    struct State;
    explicit RFBSocket(int fd, uint16_t localPort);
    std::shared_ptr<State> state_;
    uint16_t localPort_ = 0;
};

} // namespace kovra
