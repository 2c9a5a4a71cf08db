#include "platform/input_gate.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace kovra::platform {

namespace {

bool isXtest(const InputDevice& d)
{
    return d.name.find("XTEST") != std::string::npos;
}

} // namespace

std::vector<InputDevice> devicesToFloat(const std::vector<InputDevice>& devices)
{
    std::vector<InputDevice> out;
    for (const auto& d : devices) {
        const bool slave
            = d.use == InputDevice::Use::slavePointer || d.use == InputDevice::Use::slaveKeyboard;
        if (slave && !isXtest(d))
            out.push_back(d);
    }
    return out;
}

std::string encodeFloatRecord(const FloatRecord& record)
{
    const nlohmann::json o = { { "pid", record.pid }, { "devices", record.devices },
        { "masters", record.masters }, { "display", record.display } };
    return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<FloatRecord> decodeFloatRecord(const std::string& text)
{
    const auto o = nlohmann::json::parse(text, nullptr, false);
    if (o.is_discarded() || !o.is_object())
        return std::nullopt;
    const auto pid = o.find("pid");
    const auto devices = o.find("devices");
    if (pid == o.end() || !pid->is_number_integer() || devices == o.end() || !devices->is_array())
        return std::nullopt;
    FloatRecord record;
    record.pid = pid->get<int64_t>();
    for (const auto& d : *devices) {
        if (!d.is_number_integer() || d.get<int64_t>() <= 0 || d.get<int64_t>() > 65535)
            return std::nullopt;
        record.devices.push_back(d.get<int>());
    }
    if (const auto masters = o.find("masters"); masters != o.end() && masters->is_array()) {
        for (const auto& m : *masters) {
            if (!m.is_number_integer() || m.get<int64_t>() <= 0 || m.get<int64_t>() > 65535)
                return std::nullopt;
            record.masters.push_back(m.get<int>());
        }
    }
    if (const auto display = o.find("display"); display != o.end() && display->is_string())
        record.display = display->get<std::string>();
    if (!record.masters.empty() && record.masters.size() != record.devices.size())
        record.masters.clear(); // unusable pairing: masters are chosen by kind instead
    return record;
}

std::optional<FloatRecord> readFloatRecord(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().size() > 64 * 1024)
        return std::nullopt;
    return decodeFloatRecord(text.str());
}

std::vector<int> reattachDevices(DeviceHierarchy& hierarchy, const std::optional<FloatRecord>& record)
{
    const auto devices = hierarchy.devices();
    int masterPointer = 0;
    int masterKeyboard = 0;
    for (const auto& d : devices) {
        if (d.use == InputDevice::Use::masterPointer && !masterPointer)
            masterPointer = d.id;
        if (d.use == InputDevice::Use::masterKeyboard && !masterKeyboard)
            masterKeyboard = d.id;
    }
    auto find = [&](int id) -> const InputDevice* {
        for (const auto& d : devices) {
            if (d.id == id)
                return &d;
        }
        return nullptr;
    };
    auto isMaster = [&](int id) {
        const auto* d = find(id);
        return d && (d->use == InputDevice::Use::masterPointer || d->use == InputDevice::Use::masterKeyboard);
    };
    // A floating slave's kind is not in the hierarchy any more; its name usually tells.
    auto masterByKind = [&](const InputDevice& d) {
        const bool keyboard = d.name.find("eyboard") != std::string::npos;
        return keyboard ? masterKeyboard : masterPointer;
    };
    std::vector<int> done;
    if (record) {
        for (size_t i = 0; i < record->devices.size(); ++i) {
            const auto* d = find(record->devices[i]);
            if (!d || d->use != InputDevice::Use::floating)
                continue; // gone, or attached again already
            int master = i < record->masters.size() ? record->masters[i] : 0;
            if (!isMaster(master))
                master = masterByKind(*d);
            if (master && hierarchy.attach(d->id, master))
                done.push_back(d->id);
        }
        return done;
    }
    for (const auto& d : devices) {
        if (d.use != InputDevice::Use::floating || isXtest(d))
            continue;
        const int master = masterByKind(d);
        if (master && hierarchy.attach(d.id, master))
            done.push_back(d.id);
    }
    return done;
}

} // namespace kovra::platform
