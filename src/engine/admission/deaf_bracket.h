// The bracket a leg's room callbacks put around their bodies, read by the host-deaf watch: the
// depth, entry time and name of the outermost callback running.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kovra {

/// Thread-safe; an unbalanced exit never takes the depth below 0.
class DeafBracket {
public:
    void enter(const std::string& name, double now);
    void exit();
    /// Since when and in which callback the outermost entry runs; none outside one.
    std::optional<std::pair<double, std::string>> current() const;

private:
    mutable std::mutex lock_;
    int depth_ = 0;
    std::optional<double> since_;
    std::optional<std::string> name_;
};

} // namespace kovra
