// In-process notices between the viewer's parts ("kovra.network.changed", "kovraRoadStep" …):
// a name, an optional object (a device name, a JSON text) and user information. Delivered on the
// main thread, in the order observers registered; a post from another thread hops there first.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::viewer {

struct Notification {
    std::string name;
    std::optional<std::string> object;
    nlohmann::json userInfo = nlohmann::json::object();
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    /// Ends its observation when destroyed (or on `reset()`); safe during a delivery.
    class Observation {
    public:
        Observation() = default;
        Observation(Observation&&) noexcept = default;
        Observation& operator=(Observation&&) noexcept = default;
        ~Observation() { reset(); }
        void reset();
        explicit operator bool() const { return static_cast<bool>(entry_); }

    private:
        friend class NotificationCenter;
        std::shared_ptr<struct ObserverEntry> entry_;
    };

    /// The process's centre.
    static NotificationCenter& shared();

    /// Observes `name`; with `object`, only notices carrying that object.
    [[nodiscard]] Observation observe(std::string name, std::optional<std::string> object, Handler handler);
    /// Delivers to the current observers: at once on the main thread, queued to it otherwise.
    void post(Notification notification);
    void post(std::string name, std::optional<std::string> object = std::nullopt,
        nlohmann::json userInfo = nlohmann::json::object());

    NotificationCenter();
    ~NotificationCenter();
    struct State; // the observers, shared with their observations
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

private:
    static void deliver(State& state, const Notification& notification);
    std::shared_ptr<State> state_;
};

} // namespace kovra::viewer
