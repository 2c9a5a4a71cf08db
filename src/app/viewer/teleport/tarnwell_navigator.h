// Which sessions show their window navigator (the panel with the window picker over the picture),
// by session key. The ribbon's window button toggles it; the panel's close button and Escape close it.
// Main thread only.
#pragma once

#include <QObject>

#include <set>
#include <string>

namespace kovra::viewer::teleport {

class TarnwellNavigator : public QObject {
    Q_OBJECT
public:
    static TarnwellNavigator& shared();
    bool isOpen(const std::string& sessionKey) const { return open_.contains(sessionKey); }
    /// Shows the session's navigator when hidden, hides it when shown.
    void toggle(const std::string& sessionKey);
    void close(const std::string& sessionKey);
    const std::set<std::string>& open() const { return open_; }

signals:
    void changed();

private:
    std::set<std::string> open_;
};

} // namespace kovra::viewer::teleport
