#include "engine/displays/curtain.h"

#include "engine/log/engine_log.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kovra {
namespace {

bool allHex(const std::string& part)
{
    return std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

} // namespace

Curtain& Curtain::shared()
{
    static Curtain curtain;
    return curtain;
}

void Curtain::setPresenter(Presenter presenter)
{
    std::lock_guard guard(lock_);
    presenter_ = std::move(presenter);
}

void Curtain::setLog(std::function<void(const std::string&)> log)
{
    std::lock_guard guard(lock_);
    log_ = std::move(log);
}

bool Curtain::isUp() const
{
    std::lock_guard guard(lock_);
    return up_;
}

void Curtain::setOperatorName(std::string name)
{
    std::lock_guard guard(lock_);
    operatorName_ = std::move(name);
}

void Curtain::raise()
{
    Presenter presenter;
    std::function<void(const std::string&)> log;
    std::string name;
    bool wasUp = false;
    {
        std::lock_guard guard(lock_);
        presenter = presenter_;
        log = log_;
        name = operatorName_;
        wasUp = std::exchange(up_, true);
    }
    const int screens = presenter.show ? presenter.show(name) : 0;
    if (wasUp)
        return;
    const std::string line
        = "[curtain] up on " + std::to_string(screens) + " screen(s); local escape is Ctrl+Alt+Shift+C";
    log ? log(line) : kovra::log(line);
    tell(true);
}

void Curtain::drop(const std::string& reason)
{
    Presenter presenter;
    std::function<void(const std::string&)> log;
    bool wasUp = false;
    {
        std::lock_guard guard(lock_);
        presenter = presenter_;
        log = log_;
        wasUp = std::exchange(up_, false);
    }
    if (!wasUp)
        return;
    if (presenter.hide)
        presenter.hide();
    const std::string line = "[curtain] down: " + reason;
    log ? log(line) : kovra::log(line);
    tell(false);
}

Curtain::Token Curtain::observe(std::function<void(bool up)> onChange)
{
    auto observer = std::make_shared<std::function<void(bool)>>(std::move(onChange));
    std::lock_guard guard(lock_);
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    observers_.push_back(observer);
    return observer;
}

void Curtain::tell(bool up)
{
    std::vector<std::shared_ptr<std::function<void(bool)>>> live;
    {
        std::lock_guard guard(lock_);
        for (const auto& weak : observers_)
            if (auto observer = weak.lock())
                live.push_back(std::move(observer));
    }
    // Outside the lock: an observer may read the curtain.
    for (const auto& observer : live)
        (*observer)(up);
}

std::string Curtain::humanize(const std::string& identity)
{
    const auto first = identity.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "Someone";
    const std::string trimmed = identity.substr(first, identity.find_last_not_of(" \t") - first + 1);
    std::string lower = trimmed;
    std::transform(
        lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto starts = [&](const char* prefix) { return lower.starts_with(prefix); };
    if (starts("ios-") || starts("ipad-"))
        return "An iPhone or iPad";
    if (starts("mac-"))
        return "Another computer";
    if (starts("win-") || starts("pc-"))
        return "A Windows PC";
    if (starts("web-"))
        return "A web browser";
    std::string words;
    size_t at = 0;
    while (at <= trimmed.size()) {
        const size_t dash = std::min(trimmed.find('-', at), trimmed.size());
        const std::string part = trimmed.substr(at, dash - at);
        if (part.size() >= 4 && allHex(part))
            break;
        if (!part.empty())
            words += (words.empty() ? "" : " ") + part;
        at = dash + 1;
    }
    return words.empty() ? "Someone" : words;
}

} // namespace kovra
