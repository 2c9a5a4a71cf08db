// The privacy curtain over the host's own screens while a viewer drives on a screen of its own:
// up or down, who drives (shown on it), and the readable name of a participant. The windows are
// the app's (a presenter it installs); without one the curtain is state and log lines only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kovra {

class Curtain {
public:
    static Curtain& shared();

    /// Shows and hides the covering windows; `show` answers how many screens it covered.
    struct Presenter {
        std::function<int(const std::string& operatorName)> show;
        std::function<void()> hide;
    };
    void setPresenter(Presenter presenter);
    /// Where the up and down lines go (default: the engine log).
    void setLog(std::function<void(const std::string&)> log);

    bool isUp() const;
    void setOperatorName(std::string name);
    /// Covers the screens afresh (again when up); the up line once per raise from down.
    void raise();
    /// Uncovers them; the reason is logged when it was up, nothing happens when it was down.
    void drop(const std::string& reason);

    /// Told after each change between down and up (with the new state), on the thread that made
    /// it; the observation ends when the returned token is dropped.
    using Token = std::shared_ptr<void>;
    [[nodiscard]] Token observe(std::function<void(bool up)> onChange);

    /// Readable words for a participant identity ("Another computer", "jane macbook", "Someone").
    static std::string humanize(const std::string& identity);

private:
    mutable std::mutex lock_;
    Presenter presenter_;
    std::function<void(const std::string&)> log_;
    bool up_ = false;
    std::string operatorName_;
    std::vector<std::weak_ptr<std::function<void(bool)>>> observers_;

    void tell(bool up);
};

} // namespace kovra
