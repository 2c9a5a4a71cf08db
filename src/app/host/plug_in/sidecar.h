// The extra-screen bridge: which tablets could be an extra screen of this computer, whether each
// is one now, and a connect request with its outcome. Linux has no such service, so the only
// backend is SimSidecar: unavailable unless a test or the self-test scripts its devices.
#pragma once

#include "app/host/plug_in/display_modes.h"
#include "app/host/plug_in/plug_in_screen.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct SidecarOutcome {
    enum class Kind { failed, ok, notFound, unavailable };
    Kind kind = Kind::ok;
    std::string reason; ///< failed
    bool operator==(const SidecarOutcome&) const = default;
};

class Sidecar {
public:
    using Done = std::function<void(const SidecarOutcome&)>;
    virtual ~Sidecar() = default;
    virtual bool available() const = 0;
    virtual std::vector<SidecarScreen> screens() const = 0;
    virtual std::optional<std::uint64_t> statusBits(const std::string& id) const = 0;
    /// Asks for the device with that id to become (verb "connect…") a screen; `done` runs once, on
    /// the main thread, after this returns (never, when the service never answers).
    virtual void act(const std::string& selector, const std::string& wanted, Done done) = 0;

    /// An error's text; errors of the extra-screen and nearby-device services get a hint.
    static std::string describe(const std::string& domain, const std::string& description);
    /// The line sink of every bridge (the diagnostics log once the shell set it).
    static void setLog(std::function<void(const std::string&)> log);
    static void log(const std::string& line);
    /// The app's bridge.
    static std::shared_ptr<Sidecar> shared();
};

/// The bridge without a platform service: scripted devices that become screens when asked.
/// Held by a shared pointer (an answer in flight for a sim that is gone is dropped).
class SimSidecar final : public Sidecar, public std::enable_shared_from_this<SimSidecar> {
public:
    struct Device {
        SidecarScreen screen;
        std::optional<std::uint64_t> status;
    };
    /// `displays`: whose modes are kept around a connect (none: not kept).
    explicit SimSidecar(std::shared_ptr<platform::DisplayConfiguration> displays = nullptr);

    void setAvailable(bool available);
    void setDevices(std::vector<Device> devices);
    /// The answer to the next connects: ok by default; a failure carries (domain, description).
    void setAnswer(SidecarOutcome::Kind kind, std::string domain = {}, std::string description = {});
    /// Whether an accepted connect shows the device as connected afterwards.
    void setShowsConnect(bool shows);
    void setNeverAnswers(bool never);
    /// The ids asked to connect, in order.
    std::vector<std::string> asked() const;

    bool available() const override;
    std::vector<SidecarScreen> screens() const override;
    std::optional<std::uint64_t> statusBits(const std::string& id) const override;
    void act(const std::string& selector, const std::string& wanted, Done done) override;

private:
    mutable std::mutex lock_;
    std::shared_ptr<platform::DisplayConfiguration> displays_;
    bool available_ = false;
    std::vector<Device> devices_;
    SidecarOutcome::Kind answer_ = SidecarOutcome::Kind::ok;
    std::string domain_, description_;
    bool showsConnect_ = true;
    bool neverAnswers_ = false;
    std::vector<std::string> asked_;
};

} // namespace kovra
