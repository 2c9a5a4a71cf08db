#include "parlane/datastream/stream_types.h"

#include <QFileInfo>
#include <QMimeDatabase>

#include <cmath>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations" // the header's encryption field

namespace parlane {
namespace {

const char* kindName(StreamError::Kind kind)
{
    switch (kind) {
    case StreamError::Kind::abnormalEnd:
        return "abnormalEnd";
    case StreamError::Kind::encryptionTypeMismatch:
        return "encryptionTypeMismatch";
    case StreamError::Kind::alreadyOpened:
        return "alreadyOpened";
    case StreamError::Kind::decodeFailed:
        return "decodeFailed";
    case StreamError::Kind::lengthExceeded:
        return "lengthExceeded";
    case StreamError::Kind::incomplete:
        return "incomplete";
    case StreamError::Kind::terminated:
        return "terminated";
    case StreamError::Kind::unknownStream:
        return "unknownStream";
    case StreamError::Kind::handlerAlreadyRegistered:
        return "handlerAlreadyRegistered";
    case StreamError::Kind::notDirectory:
        return "notDirectory";
    case StreamError::Kind::fileInfoUnavailable:
        return "fileInfoUnavailable";
    }
    return "unknown";
}

} // namespace

const StreamInfoCommon& common(const StreamInfo& info)
{
    return std::visit([](const auto& value) -> const StreamInfoCommon& { return value; }, info);
}

StreamError::StreamError(Kind kind)
    : m_kind(kind)
    , m_text(std::string("StreamError.") + kindName(kind))
{
}

StreamError StreamError::abnormalEnd(std::string reason)
{
    StreamError error(Kind::abnormalEnd);
    error.m_text += "(" + reason + ")";
    error.m_reason = std::move(reason);
    return error;
}

StreamError StreamError::encryptionTypeMismatch(EncryptionType expected, EncryptionType received)
{
    StreamError error(Kind::encryptionTypeMismatch);
    error.m_expected = expected;
    error.m_received = received;
    error.m_text
        += "(expected " + std::to_string(int(expected)) + ", received " + std::to_string(int(received)) + ")";
    return error;
}

bool StreamError::operator==(const StreamError& other) const
{
    if (m_kind != other.m_kind)
        return false;
    if (m_kind == Kind::abnormalEnd)
        return m_reason == other.m_reason;
    if (m_kind == Kind::encryptionTypeMismatch)
        return m_expected == other.m_expected && m_received == other.m_received;
    return true;
}

std::optional<FileInfo> FileInfo::forUrl(const QUrl& url)
{
    if (!url.isLocalFile())
        return std::nullopt;
    const QFileInfo file(url.toLocalFile());
    if (!file.exists() || !file.isFile() || file.fileName().isEmpty())
        return std::nullopt;
    FileInfo info;
    info.name = file.fileName().toStdString();
    info.size = static_cast<std::uint64_t>(file.size());
    const auto type = QMimeDatabase().mimeTypeForFile(file);
    // The database's fallback for content it cannot tell is the generic type: no type known.
    if (type.isValid() && !type.isDefault())
        info.mimeType = type.name().toStdString();
    return info;
}

std::optional<std::string> FileInfo::preferredExtension(const std::string& mimeType)
{
    if (mimeType == "application/octet-stream")
        return "bin";
    const auto type = QMimeDatabase().mimeTypeForName(QString::fromStdString(mimeType));
    if (!type.isValid() || type.preferredSuffix().isEmpty())
        return std::nullopt;
    return type.preferredSuffix().toStdString();
}

zadivur::DataStream::Header streamHeader(const StreamInfo& info)
{
    zadivur::DataStream::Header header;
    const auto& base = common(info);
    header.set_stream_id(base.id);
    header.set_topic(base.topic);
    for (const auto& [key, value] : base.attributes)
        (*header.mutable_attributes())[key] = value;
    header.set_timestamp(static_cast<std::int64_t>(std::trunc(base.timestamp * 1000.0)));
    if (base.totalLength)
        header.set_total_length(*base.totalLength);
    header.set_encryption_type(toPBType(base.encryptionType));
    if (const auto* text = std::get_if<TextStreamInfo>(&info)) {
        header.set_mime_type("text/plain");
        auto* sub = header.mutable_text_header();
        sub->set_operation_type(static_cast<zadivur::DataStream::OperationType>(int(text->operationType)));
        sub->set_version(text->version);
        sub->set_reply_to_stream_id(text->replyToStreamID.value_or(""));
        for (const auto& id : text->attachedStreamIDs)
            sub->add_attached_stream_ids(id);
        sub->set_generated(text->generated);
    } else {
        const auto& bytes = std::get<ByteStreamInfo>(info);
        header.set_mime_type(bytes.mimeType);
        header.mutable_byte_header()->set_name(bytes.name.value_or(""));
    }
    return header;
}

std::optional<StreamInfo> streamInfo(const zadivur::DataStream::Header& header, EncryptionType encryption)
{
    const auto fill = [&](StreamInfoCommon& base) {
        base.id = header.stream_id();
        base.topic = header.topic();
        base.timestamp = double(header.timestamp()) / 1000.0;
        // A length past the signed 64-bit range cannot be a real payload; it is read as no bound.
        if (header.has_total_length() && header.total_length() <= std::uint64_t(INT64_MAX))
            base.totalLength = header.total_length();
        base.attributes.insert(header.attributes().begin(), header.attributes().end());
        base.encryptionType = encryption;
    };
    if (header.has_byte_header()) {
        ByteStreamInfo info;
        fill(info);
        info.mimeType = header.mime_type();
        info.name = header.byte_header().name();
        return info;
    }
    if (header.has_text_header()) {
        const auto& sub = header.text_header();
        TextStreamInfo info;
        fill(info);
        const int op = int(sub.operation_type());
        info.operationType
            = op >= 0 && op <= 3 ? TextStreamInfo::OperationType(op) : TextStreamInfo::OperationType::create;
        info.version = sub.version();
        if (!sub.reply_to_stream_id().empty())
            info.replyToStreamID = sub.reply_to_stream_id();
        info.attachedStreamIDs.assign(sub.attached_stream_ids().begin(), sub.attached_stream_ids().end());
        info.generated = sub.generated();
        return info;
    }
    return std::nullopt;
}

std::vector<QByteArray> chunksOfBytes(const QByteArray& data, std::size_t size)
{
    std::vector<QByteArray> pieces;
    if (size == 0)
        return pieces;
    for (qsizetype offset = 0; offset < data.size(); offset += qsizetype(size))
        pieces.push_back(data.mid(offset, qsizetype(size)));
    return pieces;
}

std::vector<QByteArray> chunksOfText(const std::string& text, std::size_t size)
{
    std::vector<QByteArray> pieces;
    if (size == 0)
        return pieces;
    std::size_t start = 0;
    while (text.size() - start > size) {
        std::size_t cut = size;
        // Step back over continuation bytes so the character starts the next piece; a run
        // longer than a character (malformed text) is cut at the limit.
        for (int steps = 0; steps < 3 && (static_cast<unsigned char>(text[start + cut]) & 0xC0) == 0x80;
             ++steps)
            --cut;
        if ((static_cast<unsigned char>(text[start + cut]) & 0xC0) == 0x80)
            cut = size;
        pieces.emplace_back(text.data() + start, qsizetype(cut));
        start += cut;
    }
    if (start < text.size())
        pieces.emplace_back(text.data() + start, qsizetype(text.size() - start));
    return pieces;
}

} // namespace parlane
