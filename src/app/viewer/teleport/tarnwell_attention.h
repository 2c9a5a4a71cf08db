// Attention alerts: a dialog the remote app opened over a window that is torn off here. The torn-off
// window shows a banner for it and the app asks for the person's attention (the urgency hint).
// Main thread only.
#pragma once

#include "app/viewer/control/tarn_records.h"

#include <QObject>

#include <string>
#include <vector>

namespace kovra::viewer::teleport {

struct TarnwellAttentionAlert {
    std::string sessionKey;
    std::uint32_t parentWindowID = 0;
    TarnWindow sheet;
    std::string id() const { return sessionKey + "#" + std::to_string(sheet.windowID); }
    std::string message() const;
    bool operator==(const TarnwellAttentionAlert&) const = default;
};

class TarnwellAttentionCenter : public QObject {
    Q_OBJECT
public:
    static TarnwellAttentionCenter& shared();
    /// Adds the alert unless one for the same sheet exists; logs and asks for attention.
    void raise(const TarnwellAttentionAlert& alert);
    void clear(std::uint32_t sheetWindowID, const std::string& sessionKey);
    void forgetParent(std::uint32_t parentWindowID, const std::string& sessionKey);
    std::vector<TarnwellAttentionAlert> alertsFor(
        std::uint32_t parentWindowID, const std::string& sessionKey) const;

signals:
    void changed();
    /// A new alert for the torn-off window of `parentWindowID`: it asks for attention.
    void raised(const QString& sessionKey, quint32 parentWindowID);

private:
    std::vector<TarnwellAttentionAlert> alerts_;
};

} // namespace kovra::viewer::teleport
