// A session stand-in for the picture's input view: records every packet it is handed.
#pragma once

#include "app/viewer/picture/input_seat.h"

#include <set>
#include <string>
#include <vector>

namespace kovra::viewer::test {

class RecordingSeat : public InputSeatController {
public:
    struct Sent {
        nlohmann::json packet;
        bool reliable;
    };
    bool controlOn() const override { return driving; }
    bool floorKnown() const override { return true; }
    bool hostCapable(std::string_view word) const override { return caps.count(std::string(word)) > 0; }
    bool appSwitcherIntercept(const nlohmann::json&) override { return false; }
    void transmit(const nlohmann::json& packet, bool reliable) override
    {
        sent.push_back({ packet, reliable });
    }
    void sendWindowInput(
        const nlohmann::json& packet, std::uint32_t, std::optional<PictureHit::Point>) override
    {
        sent.push_back({ packet, true });
    }
    void noteInputSwallowed() override { ++swallowed; }
    bool captureAbsorbing() const override { return absorbing; }
    std::optional<SmartPaste> smartPaste() override { return paste; }
    bool imagePushRefused() const override { return false; }

    /// The verbs sent, in order.
    std::vector<std::string> verbs() const
    {
        std::vector<std::string> out;
        for (const auto& s : sent)
            out.push_back(s.packet.value("t", ""));
        return out;
    }

    bool driving = true;
    bool absorbing = false;
    std::set<std::string> caps;
    std::optional<SmartPaste> paste;
    int swallowed = 0;
    std::vector<Sent> sent;
};

} // namespace kovra::viewer::test
