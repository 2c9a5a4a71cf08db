#include "app/viewer/input/tap/input_ignored_verdict.h"

#include <QString>

namespace kovra::viewer {

std::string InputIgnoredVerdict::label(const std::optional<std::string>& name)
{
    if (!name)
        return "Another device";
    // QString::trimmed removes Unicode whitespace and line breaks alike.
    const QString trimmed = QString::fromStdString(*name).trimmed();
    return trimmed.isEmpty() ? "Another device" : trimmed.toStdString();
}

void InputIgnoredVerdict::raise(
    const std::optional<std::string>& holder, const std::optional<std::string>& name)
{
    if (!holder || holder->empty())
        return;
    if (watchingHolder == holder)
        return;
    if (card && card->holder == *holder)
        return;
    card = Card { label(name), *holder, false, false };
}

bool InputIgnoredVerdict::apply(const Event& event)
{
    const std::optional<Card> before = card;
    if (const auto* e = std::get_if<Refused>(&event)) {
        if (e->verb == "input")
            raise(e->holder, e->name);
    } else if (const auto* e = std::get_if<InputSwallowed>(&event)) {
        raise(e->holder, e->name);
    } else if (const auto* e = std::get_if<Floor>(&event)) {
        if (!e->holder || e->holder->empty() || e->mine) {
            card.reset();
            watchingHolder.reset();
        } else {
            if (watchingHolder != e->holder)
                watchingHolder.reset();
            if (card) {
                if (card->holder == *e->holder) {
                    if (card->asking) {
                        card->asking = false;
                        card->holderBusy = true;
                    }
                } else {
                    card = Card { label(e->name), *e->holder, card->asking, false };
                }
            }
        }
    } else if (std::holds_alternative<TakeControl>(event)) {
        if (card) {
            card->asking = true;
            card->holderBusy = false;
        }
        watchingHolder.reset();
    } else if (std::holds_alternative<KeepWatching>(event)) {
        watchingHolder = card ? std::optional<std::string>(card->holder) : std::nullopt;
        card.reset();
    } else if (std::holds_alternative<ControlOff>(event)) {
        card.reset();
        watchingHolder.reset();
    } else if (std::holds_alternative<TakeTimedOut>(event)) {
        if (card && card->asking)
            card->asking = false;
    }
    return card != before;
}

} // namespace kovra::viewer
