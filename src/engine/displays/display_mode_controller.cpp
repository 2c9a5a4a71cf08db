#include "engine/displays/display_mode_controller.h"

#include "engine/displays/viewer_display.h"
#include "engine/log/engine_log.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kovra {

namespace {

std::string label(const DisplayModeDescriptor& m)
{
    return m.pointLabel();
}

DisplayModeController::Outcome refused(DisplayModeController::Refusal why, std::string message)
{
    DisplayModeController::Outcome o;
    o.kind = DisplayModeController::Outcome::Kind::refused;
    o.refusal = why;
    o.text = std::move(message);
    return o;
}

DisplayModeController::Outcome simple(DisplayModeController::Outcome::Kind kind, std::string text = {})
{
    DisplayModeController::Outcome o;
    o.kind = kind;
    o.text = std::move(text);
    return o;
}

} // namespace

// ---- backend over the display configuration ----

ConfigurationDisplayModeBackend::ConfigurationDisplayModeBackend(
    std::shared_ptr<platform::DisplayConfiguration> configuration)
    : configuration_(std::move(configuration))
{
}

std::shared_ptr<platform::DisplayConfiguration> ConfigurationDisplayModeBackend::configuration() const
{
    return configuration_ ? configuration_ : ViewerDisplay::configuration();
}

std::vector<DisplayModeDescriptor> ConfigurationDisplayModeBackend::modes(uint32_t display)
{
    std::vector<DisplayModeDescriptor> out;
    for (const auto& m : configuration()->modes(display))
        out.push_back(DisplayModeDescriptor::from(m));
    return out;
}

std::optional<DisplayModeDescriptor> ConfigurationDisplayModeBackend::currentMode(uint32_t display)
{
    const auto m = configuration()->currentMode(display);
    if (!m)
        return std::nullopt;
    return DisplayModeDescriptor::from(*m);
}

bool ConfigurationDisplayModeBackend::isInMirrorSet(uint32_t display)
{
    return configuration()->inMirrorSet(display);
}

std::optional<std::string> ConfigurationDisplayModeBackend::apply(uint32_t modeID, uint32_t display)
{
    const auto listed = configuration()->modes(display);
    if (std::none_of(listed.begin(), listed.end(), [&](const auto& m) { return m.id == modeID; }))
        return "mode " + std::to_string(modeID) + " is not offered by display " + std::to_string(display);
    auto transaction = platform::DisplayTransaction::begin(configuration());
    if (!transaction)
        return std::string("could not begin a display configuration");
    if (const int e = transaction->mode(display, modeID); e != 0) {
        transaction->cancel();
        return "the mode was refused (" + std::to_string(e) + ")";
    }
    if (const int e = transaction->complete(); e != 0)
        return "the configuration did not complete (" + std::to_string(e) + ")";
    return std::nullopt;
}

// ---- the snapshot file ----

FileDisplayModeSnapshotStore::FileDisplayModeSnapshotStore(std::filesystem::path file)
    : file_(std::move(file))
{
}

std::filesystem::path FileDisplayModeSnapshotStore::defaultFile()
{
    return platform::Paths::sharedConfig() / "display-mode.json";
}

std::optional<DisplayModeSnapshot> FileDisplayModeSnapshotStore::load()
{
    std::ifstream in(file_, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (!doc.is_object() || !doc.contains("display") || !doc["display"].is_number_integer()
        || !doc.contains("original") || !doc.contains("applied"))
        return std::nullopt;
    const auto display = doc["display"].get<int64_t>();
    const auto original = DisplayModeDescriptor::fromJson(doc["original"]);
    const auto applied = DisplayModeDescriptor::fromJson(doc["applied"]);
    if (display < 0 || display > int64_t(UINT32_MAX) || !original || !applied)
        return std::nullopt;
    return DisplayModeSnapshot { uint32_t(display), *original, *applied };
}

void FileDisplayModeSnapshotStore::save(const DisplayModeSnapshot& s)
{
    const nlohmann::json doc
        = { { "display", s.display }, { "original", s.original.json() }, { "applied", s.applied.json() } };
    platform::writeFileAtomically(file_, doc.dump());
}

void FileDisplayModeSnapshotStore::clear()
{
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

// ---- the controller ----

std::string DisplayModeController::refusalName(Refusal refusal)
{
    switch (refusal) {
    case Refusal::noDisplay:
        return "noDisplay";
    case Refusal::mirrored:
        return "mirrored";
    case Refusal::notOffered:
        return "notOffered";
    case Refusal::failed:
        break;
    }
    return "failed";
}

nlohmann::json DisplayModeController::Listing::json() const
{
    nlohmann::json rungs = nlohmann::json::array();
    for (const auto& s : steps)
        rungs.push_back(s.json());
    nlohmann::json doc = { { "t", "dmodes" }, { "display", display }, { "steps", rungs },
        { "changed", changed }, { "mirrored", mirrored } };
    if (current)
        doc["current"] = DisplayModeStep::from(*current).json();
    return doc;
}

DisplayModeController::DisplayModeController(std::shared_ptr<DisplayModeBackend> backend,
    std::shared_ptr<DisplayModeSnapshotStore> store, Narrate narrate)
    : backend_(std::move(backend))
    , store_(std::move(store))
    , narrate_(std::move(narrate))
{
    if (!narrate_)
        narrate_ = [](const std::string&) {};
}

DisplayModeController& DisplayModeController::shared()
{
    static DisplayModeController controller(std::make_shared<ConfigurationDisplayModeBackend>(nullptr),
        std::make_shared<FileDisplayModeSnapshotStore>(FileDisplayModeSnapshotStore::defaultFile()),
        [](const std::string& line) { kovra::log(line); });
    return controller;
}

bool DisplayModeController::isChanged()
{
    std::lock_guard guard(lock_);
    return change_.has_value();
}

std::optional<std::string> DisplayModeController::owner()
{
    std::lock_guard guard(lock_);
    return change_ ? change_->owner : std::nullopt;
}

DisplayModeController::Listing DisplayModeController::listing(uint32_t display)
{
    std::lock_guard guard(lock_);
    return listingLocked(display);
}

DisplayModeController::Listing DisplayModeController::listingLocked(uint32_t display)
{
    Listing out;
    out.display = display;
    out.current = backend_->currentMode(display);
    const bool held = change_ && change_->display == display;
    const auto baseline = held ? std::optional(change_->original) : out.current;
    out.steps = DisplayModePolicy::steps(backend_->modes(display), baseline);
    out.mirrored = backend_->isInMirrorSet(display);
    if (out.mirrored && out.steps.size() > 1)
        out.steps.resize(1);
    out.changed = held;
    return out;
}

void DisplayModeController::drop()
{
    change_.reset();
    store_->clear();
}

DisplayModeController::Outcome DisplayModeController::set(
    uint32_t modeID, uint32_t display, const std::optional<std::string>& owner)
{
    std::lock_guard guard(lock_);
    const std::string d = std::to_string(display);
    const auto current = backend_->currentMode(display);
    if (!current)
        return refused(Refusal::noDisplay, "display " + d + " is not available");
    if (backend_->isInMirrorSet(display))
        return refused(Refusal::mirrored, "display " + d + " is part of a hardware mirror set");
    if (change_ && change_->display != display) {
        const auto back = restoreLocked("capture moved to display " + d);
        if (back.kind == Outcome::Kind::refused)
            return back;
    }
    const auto modes = backend_->modes(display);
    const auto list = listingLocked(display);
    const auto rung = DisplayModePolicy::step(modeID, list.steps);
    if (!rung)
        return refused(
            Refusal::notOffered, "mode " + std::to_string(modeID) + " is not on the ladder for display " + d);
    if (*rung == list.steps.front()) {
        if (!change_)
            return simple(Outcome::Kind::unchanged);
        return restoreLocked("the original mode was asked for");
    }
    std::optional<DisplayModeDescriptor> target;
    for (const auto& m : modes) {
        if (m.id == modeID) {
            target = m;
            break;
        }
    }
    if (!target)
        return refused(
            Refusal::notOffered, "mode " + std::to_string(modeID) + " is no longer offered by display " + d);
    if (current->sameGeometry(*target))
        return simple(Outcome::Kind::unchanged);
    const bool wasHeld = change_.has_value();
    const DisplayModeDescriptor original = wasHeld ? change_->original : *current;
    // On disk before the display changes: a run that dies in between leaves a file the next
    // start can judge (it heals only a display that shows the mode written here).
    store_->save(DisplayModeSnapshot { display, original, *target });
    if (auto error = backend_->apply(modeID, display)) {
        if (wasHeld)
            store_->save(DisplayModeSnapshot { change_->display, change_->original, change_->applied });
        else
            store_->clear();
        return refused(Refusal::failed, *error);
    }
    const auto readBack = backend_->currentMode(display);
    const std::optional<std::string> newOwner = owner ? owner : (wasHeld ? change_->owner : std::nullopt);
    change_ = Change { display, original, readBack.value_or(*target), newOwner };
    if (!(change_->applied == *target))
        store_->save(DisplayModeSnapshot { display, original, change_->applied });
    if (!readBack || !readBack->sameGeometry(*target)) {
        narrate_("display: asked for " + label(*target)
            + " and the display did not read back as that; putting " + label(original) + " back");
        restoreLocked("the new mode did not take");
        return refused(Refusal::failed, "the display did not take " + label(*target));
    }
    std::string line = "display: mode " + label(*current) + " -> " + label(*target) + " for "
        + (owner && !owner->empty() ? *owner : std::string("a viewer")) + ", will restore on disconnect";
    if (wasHeld)
        line += " (original " + label(original) + " unchanged)";
    narrate_(line);
    Outcome o;
    o.kind = Outcome::Kind::changed;
    o.from = *current;
    o.to = *readBack;
    return o;
}

DisplayModeController::Outcome DisplayModeController::restore(const std::string& reason)
{
    std::lock_guard guard(lock_);
    return restoreLocked(reason);
}

DisplayModeController::Outcome DisplayModeController::restoreLocked(const std::string& reason)
{
    if (!change_)
        return simple(Outcome::Kind::unchanged);
    const Change c = *change_;
    const std::string d = std::to_string(c.display);
    const auto live = backend_->currentMode(c.display);
    if (!live) {
        drop();
        narrate_("display: " + d + " is gone, so its changed mode went with it (" + reason + ")");
        return simple(Outcome::Kind::leftAlone, "the display is gone");
    }
    if (live->sameGeometry(c.original)) {
        drop();
        return simple(Outcome::Kind::unchanged);
    }
    if (live->sameGeometry(c.applied)) {
        if (auto error = backend_->apply(c.original.id, c.display)) {
            narrate_("display: restoring " + label(c.original) + " FAILED (" + *error
                + "); the snapshot file stays, so the next start puts it back (" + reason + ")");
            return refused(Refusal::failed, *error);
        }
        const auto back = backend_->currentMode(c.display);
        if (back && back->sameGeometry(c.original)) {
            drop();
            narrate_("display: mode " + label(c.applied) + " -> " + label(c.original) + " restored (" + reason
                + ")");
            Outcome o;
            o.kind = Outcome::Kind::restored;
            o.to = c.original;
            return o;
        }
        narrate_("display: restored " + label(c.original)
            + " but the display did not read back as that; the snapshot file stays, so the next start puts "
              "it back ("
            + reason + ")");
        return refused(Refusal::failed, "the display did not read back as the original mode");
    }
    drop();
    narrate_("display: mode is " + label(*live) + ", not the " + label(c.applied)
        + " this session set, so someone changed it; leaving it alone (" + reason + ")");
    return simple(Outcome::Kind::leftAlone, "the display was changed by someone else");
}

DisplayModeController::Outcome DisplayModeController::viewerLeft(
    const std::string& identity, const std::string& reason)
{
    std::lock_guard guard(lock_);
    if (!change_ || !change_->owner || *change_->owner != identity)
        return simple(Outcome::Kind::unchanged);
    return restoreLocked(reason);
}

void DisplayModeController::healFromDiskIfNeeded()
{
    std::lock_guard guard(lock_);
    if (change_)
        return;
    const auto snapshot = store_->load();
    if (!snapshot)
        return;
    store_->clear();
    const auto live = backend_->currentMode(snapshot->display);
    if (!live)
        return;
    if (!live->sameGeometry(snapshot->applied)) {
        narrate_("display: a leftover mode snapshot was ignored (the display is at " + label(*live) + ", not "
            + label(snapshot->applied) + "; nothing to heal)");
        return;
    }
    // Mode numbers are the X server's own and may differ after it restarted: the same geometry counts.
    uint32_t originalId = snapshot->original.id;
    const auto offered = backend_->modes(snapshot->display);
    if (std::none_of(offered.begin(), offered.end(), [&](const auto& m) { return m.id == originalId; })) {
        for (const auto& m : offered) {
            if (m.sameGeometry(snapshot->original)) {
                originalId = m.id;
                break;
            }
        }
    }
    if (auto error = backend_->apply(originalId, snapshot->display))
        narrate_("display: self-heal of " + label(snapshot->original) + " FAILED (" + *error + ")");
    else
        narrate_("display: found " + label(snapshot->applied) + " left by a previous run; put "
            + label(snapshot->original) + " back");
}

void DisplayModeController::healOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { shared().healFromDiskIfNeeded(); });
}

} // namespace kovra
