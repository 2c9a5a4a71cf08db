#pragma once
// Log lines a test collects from the keychain lanes' threads.

#include <mutex>
#include <string>
#include <vector>

namespace kovra::account {

class LogLines {
public:
    void note(const std::string& line)
    {
        std::lock_guard guard(lock_);
        lines_.push_back(line);
    }
    /// How many collected lines contain `text`.
    int with(const std::string& text) const
    {
        std::lock_guard guard(lock_);
        int n = 0;
        for (const auto& line : lines_)
            n += line.find(text) != std::string::npos;
        return n;
    }
    std::size_t size() const
    {
        std::lock_guard guard(lock_);
        return lines_.size();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

} // namespace kovra::account
