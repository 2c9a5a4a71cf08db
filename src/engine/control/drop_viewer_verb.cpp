#include "engine/control/drop_viewer_verb.h"

#include "engine/admission/occupants.h"
#include "engine/control/viewer_text.h"
#include "parlane/support/task_helpers.h"

namespace kovra {
namespace {

QCoro::Task<void> dropOnThisPath(DropViewerVerb::Leg leg, ParticipantRemoval::Remover remover,
    std::string target, std::string asker, std::string shownAsker)
{
    const std::string room = leg.roomName.value_or("");
    auto error = co_await remover.remove(leg.connectedURL, room, target);
    if (!error) {
        leg.link.plog("dropViewer: server accepted removal of '" + target + "' from '" + room + "' (asked by "
            + shownAsker + ")");
        co_return;
    }
    leg.link.plog("dropViewer: '" + target + "' NOT removed — " + *error);
    leg.link.refuse(asker, "dropViewer", "transport", DropViewerVerb::transportMessage);
}

QCoro::Task<void> dropOnOtherPath(DropViewerVerb::Leg leg, LegRoster::Drop drop, std::string target,
    std::string asker, std::string shownAsker)
{
    auto error = co_await drop(target, false);
    if (!error) {
        leg.link.plog("dropViewer: server accepted removal of '" + target + "' from another path (asked by "
            + shownAsker + ")");
        co_return;
    }
    leg.link.plog("dropViewer: '" + target + "' on another path NOT removed — " + *error);
    if (*error == "floor")
        leg.link.refuse(asker, "dropViewer", "floor", DropViewerVerb::floorMessage);
    else
        leg.link.refuse(asker, "dropViewer", "transport", DropViewerVerb::transportMessage);
}

} // namespace

void DropViewerVerb::handle(const Leg& leg, const std::optional<std::string>& vid,
    const std::optional<std::string>& sender, const std::optional<std::string>& who)
{
    const std::string asker = sender.value_or("");
    // A message's own "who" is only shown, cleaned: it names no one.
    const std::string shownAsker = !asker.empty() ? asker : ViewerText::clean(who.value_or(""));
    std::set<std::string> here = leg.here ? leg.here() : std::set<std::string> {};
    std::set<std::string> present = here;
    if (leg.roster) {
        for (const auto& v : leg.roster->elsewhere(leg.rosterKey, here))
            present.insert(v.id);
    }
    if (auto declined = ParticipantRemoval::decline(vid, asker, present)) {
        const std::string raw(ParticipantRemoval::rawValue(*declined));
        leg.link.plog("dropViewer: DECLINED " + raw + " — '" + shownAsker + "' asked to drop '"
            + ViewerText::clean(vid.value_or("")) + "' (" + std::to_string(present.size())
            + " viewer(s) present)");
        leg.link.refuse(asker, "dropViewer", raw, std::string(ParticipantRemoval::message(*declined)));
        return;
    }
    const std::string target = *vid;
    const auto remover = *ParticipantRemoval::remover();
    LegRoster::Drop other;
    if (!here.contains(target) && leg.roster)
        other = leg.roster->dropper(target, leg.rosterKey);
    if (other) {
        parlane::detachedDiscarding([leg, other, target, asker, shownAsker](parlane::CancelToken) {
            return dropOnOtherPath(leg, other, target, asker, shownAsker);
        });
    } else {
        parlane::detachedDiscarding([leg, remover, target, asker, shownAsker](parlane::CancelToken) {
            return dropOnThisPath(leg, remover, target, asker, shownAsker);
        });
    }
}

} // namespace kovra
