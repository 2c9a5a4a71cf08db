#include "app/settings/blocks/lock_blocks.h"

#include "app/lock/lock_controller.h"
#include "app/lock/network_watch.h"
#include "app/settings/blocks/lock_rows.h"
#include "app/settings/controls/brand_controls.h"

namespace kovra::settings {

namespace {

std::vector<SettingsBindings::Option> options(const std::vector<LockOption>& from)
{
    std::vector<SettingsBindings::Option> out;
    for (const auto& o : from)
        out.push_back({ qs(o.tag), qs(o.title), qs(o.detail) });
    return out;
}

// Hands each verdict the network watch publishes to every block on screen (the watch keeps one
// observer).
class WatchRelay : public QObject {
    Q_OBJECT
public:
    static WatchRelay& shared()
    {
        static auto* relay = [] {
            auto* r = new WatchRelay;
            KovraLockNetworkWatch::shared().setOnPublished([r] { emit r->published(); });
            return r;
        }();
        return *relay;
    }

signals:
    void published();
};

} // namespace

KovraLockBlock::Parts KovraLockBlock::Parts::standard()
{
    Parts p;
    p.policy = [] { return KovraLockPolicyStore::shared().policy(); };
    p.setMode = [](KovraLockMode mode) { KovraLockPolicyStore::shared().setMode(mode); };
    p.trust = [](const KovraLockTrustedNetwork& n) { KovraLockPolicyStore::shared().trust(n); };
    p.remove = [](const std::string& id) { KovraLockPolicyStore::shared().remove(id); };
    p.reading = [] { return KovraLockNetworkWatch::shared().reading(); };
    p.verdict = [] { return KovraLockNetworkWatch::shared().trust(); };
    p.reevaluate = [](const std::string& why) { KovraLockNetworkWatch::shared().reevaluate(why); };
    p.applySettings = [] { KovraLockController::shared().applySettings(); };
    p.engage = [](const std::string& by, bool fromViewer, bool force) {
        KovraLockController::shared().engage(by, fromViewer, force);
    };
    p.onPublished = [](QObject* owner, std::function<void()> published) {
        QObject::connect(&WatchRelay::shared(), &WatchRelay::published, owner, std::move(published));
    };
    return p;
}

KovraLockBlock::KovraLockBlock(const SettingsBlockInputs& inputs, Parts parts, QWidget* parent)
    : RowsBlockView(SettingsBlock::kovraLock, inputs, parent)
    , parts_(std::move(parts))
{
    if (parts_.onPublished)
        parts_.onPublished(this, [this] { rerender(); });
}

long long KovraLockBlock::idleMinutes() const
{
    const auto stored = inputs().defaults.value(idleMinutesKey);
    bool ok = false;
    const long long value = stored ? stored->toLongLong(&ok) : 0;
    return ok ? value : 5;
}

std::optional<KovraLockTrustedNetwork> KovraLockBlock::trustable() const
{
    return trustableNetwork(parts_.reading(), parts_.verdict());
}

std::vector<BlockGroup> KovraLockBlock::groups() const
{
    const KovraLockPolicy policy = parts_.policy();
    const auto reading = parts_.reading();
    const auto verdict = parts_.verdict();
    LockFacts facts;
    facts.mode = policy.mode;
    facts.networks = policy.networks;
    facts.connected = connectedNetworkIDs(reading, policy.networks);
    facts.nowLine
        = lockNowLine(reading, verdict, idleMinutes(), trustableNetwork(reading, verdict).has_value());
    return { kovraLockRows(facts) };
}

QString KovraLockBlock::shownWords() const
{
    // The button of "This Mac right now" is there only while a network can be trusted.
    const auto entry = trustable();
    return QString::number(idleMinutes()) + QLatin1Char('|')
        + (entry ? qs(entry->id + " " + entry->subnets.front()) : QString());
}

void KovraLockBlock::chooseMode(const QString& tag)
{
    parts_.setMode(lockModeForTag(tag.toStdString()));
    renderSoon();
}

void KovraLockBlock::chooseMinutes(const QString& tag)
{
    // The controller re-arms when the stored minutes change (a first write counts as one).
    const auto before = inputs().defaults.value(idleMinutesKey);
    const long long minutes = lockMinutesForTag(tag.toStdString());
    inputs().defaults.setInteger(idleMinutesKey, minutes);
    if (!before || before->toLongLong() != minutes)
        parts_.applySettings();
    storedChanged();
}

void KovraLockBlock::appeared()
{
    parts_.reevaluate("Settings opened");
}

RowControl KovraLockBlock::control(const BlockRow& row)
{
    if (row.key == "mode") {
        auto c = RowControl::choiceOf(options(lockModeOptions()),
            Binding<QString>([this] { return qs(rawValue(parts_.policy().mode)); },
                [this](const QString& tag) { chooseMode(tag); }),
            150);
        c.axID = QStringLiteral("kovra.access.kovralock");
        return c;
    }
    if (row.key == "after")
        return RowControl::choiceOf(options(lockMinuteOptions()),
            Binding<QString>([this] { return QString::number(idleMinutes()); },
                [this](const QString& tag) { chooseMinutes(tag); }),
            70);
    if (row.key == "lockNow")
        return RowControl::of(new BrandButton(theme(), QStringLiteral("Lock Now"),
            QStringLiteral("lock.fill"), false, false, [this] { parts_.engage("Settings", false, false); }));
    if (row.key == "now") {
        const auto entry = trustable();
        if (!entry)
            return {};
        auto* trust = new BrandButton(theme(), QStringLiteral("Trust This Network"),
            QStringLiteral("plus.circle"), true, false, [this, entry = *entry] {
                parts_.trust(entry);
                renderSoon();
            });
        trust->setObjectName(QStringLiteral("trustThisNetwork"));
        return RowControl::of(trust);
    }
    // A trusted network's row.
    const std::string id = row.key.substr(std::string("network:").size());
    auto* remove = new BrandButton(
        theme(), QStringLiteral("Remove"), QStringLiteral("minus.circle"), false, false, [this, id] {
            parts_.remove(id);
            renderSoon();
        });
    remove->setObjectName(QStringLiteral("removeNetwork"));
    return RowControl::of(remove);
}

SettingsBlockView* makeLockBlock(SettingsBlock block, const SettingsBlockInputs& inputs, QWidget* parent)
{
    if (block != SettingsBlock::kovraLock)
        return nullptr;
    return new KovraLockBlock(inputs, KovraLockBlock::Parts::standard(), parent);
}

} // namespace kovra::settings

#include "lock_blocks.moc"
