// The Kovra Lock block: when the host lock engages by itself (always, never, or away from trusted
// networks), after how many idle minutes ("kovra.lock.idleMinutes"), the trusted networks with
// what this computer sees of its network right now, and Lock Now. It writes the mode and the
// networks only through the lock's policy store, re-arms the lock controller when the minutes
// change, and asks the network watch for a fresh reading each time it comes on screen.
// Main thread.
#pragma once

#include "app/lock/lock_policy.h"
#include "app/settings/blocks/block_draw.h"

namespace kovra::settings {

class KovraLockBlock : public RowsBlockView {
    Q_OBJECT
public:
    static constexpr const char* idleMinutesKey = "kovra.lock.idleMinutes";
    /// What the block reads and calls of the host lock (default: the shared controller, policy
    /// store and network watch).
    struct Parts {
        std::function<KovraLockPolicy()> policy;
        std::function<void(KovraLockMode)> setMode;
        std::function<void(const KovraLockTrustedNetwork&)> trust;
        std::function<void(const std::string& id)> remove;
        std::function<std::optional<KovraLockNetReading>()> reading;
        std::function<KovraLockTrust()> verdict;
        std::function<void(const std::string& why)> reevaluate;
        std::function<void()> applySettings;
        std::function<void(const std::string& by, bool fromViewer, bool force)> engage;
        /// Registers a call for each new network verdict; the block lives shorter than the watch.
        std::function<void(QObject* owner, std::function<void()> published)> onPublished;
        static Parts standard();
    };
    KovraLockBlock(const SettingsBlockInputs& inputs, Parts parts, QWidget* parent = nullptr);
    std::vector<BlockGroup> groups() const override;
    long long idleMinutes() const;
    void chooseMode(const QString& tag);
    void chooseMinutes(const QString& tag);
    /// What "Trust This Network" would add now.
    std::optional<KovraLockTrustedNetwork> trustable() const;

protected:
    RowControl control(const BlockRow& row) override;
    QString shownWords() const override;
    void appeared() override;

private:
    Parts parts_;
};

} // namespace kovra::settings
