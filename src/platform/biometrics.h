// A fingerprint read that unlocks (Touch ID's place): fprintd's reader on Linux
// (linux/fprintd_biometrics.h), or the simulated one that tests script.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra::platform {

class Biometrics {
public:
    /// (success, the error's words, empty when there was none); may come on any thread.
    using Reply = std::function<void(bool ok, const std::string& error)>;
    virtual ~Biometrics() = default;
    /// Why no read can start now; none when one can.
    virtual std::optional<std::string> unavailable() = 0;
    /// Starts one read asking with `reason`; its id, or 0 (with `whyNot`) when none started.
    virtual uint64_t start(const std::string& reason, Reply reply, std::string* whyNot) = 0;
    /// Ends a read; its reply never comes.
    virtual void cancel(uint64_t id) = 0;
};

/// The simulated reader ("SimBiometrics"): no reader unless a test makes one, and reads that end
/// when the test says.
class SimBiometrics final : public Biometrics {
public:
    std::optional<std::string> unavailable() override;
    uint64_t start(const std::string& reason, Reply reply, std::string* whyNot) override;
    void cancel(uint64_t id) override;

    void setReader(bool present, std::string whyNot = "no fingerprint reader");
    /// Ends the read listening now; false when none listens.
    bool finish(bool ok, const std::string& error = {});
    uint64_t listening() const;
    int started() const;

private:
    mutable std::mutex mutex_;
    bool present_ = false;
    std::string whyNot_ = "no fingerprint reader";
    uint64_t next_ = 1;
    uint64_t current_ = 0;
    Reply reply_;
    int started_ = 0;
};

/// The reader fprintd offers (unavailable, with the reason, where fprintd runs no reader or this
/// account has no finger enrolled).
std::shared_ptr<Biometrics> createBiometrics();

} // namespace kovra::platform
