#include "engine/input/clipboard_messages.h"

#include "engine/input/clipboard_rules.h"

#include <QUuid>

namespace kovra::ClipMessages {

nlohmann::json text(const std::string& s)
{
    return { { "t", "clip" }, { "s", s } };
}

std::vector<nlohmann::json> image(const std::string& png, const std::string& id)
{
    const std::string b64 = ClipBase64::encode(png);
    if (ClipDecision::fitsSinglePacket(std::int64_t(png.size()))) {
        return { nlohmann::json { { "t", "clip" }, { "png", b64 } } };
    }
    std::vector<nlohmann::json> out;
    for (auto& part : ClipChunk::slices(b64, id)) {
        out.push_back(
            { { "t", "chunk" }, { "id", part.id }, { "i", part.i }, { "n", part.n }, { "b64", part.b64 } });
    }
    return out;
}

nlohmann::json note(bool person, bool concealed, std::int64_t n, bool push)
{
    nlohmann::json message { { "t", "clipnote" }, { "p", person }, { "c", concealed }, { "n", n } };
    if (push) {
        message["push"] = true;
    }
    return message;
}

std::string newChunkId()
{
    QString hex = QUuid::createUuid().toString(QUuid::Id128).toLower();
    return hex.left(12).toStdString();
}

} // namespace kovra::ClipMessages
