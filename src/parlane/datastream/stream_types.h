// The vocabulary of data streams: descriptions, open options, errors, the facts of a file
// sent as a stream, the mapping to and from the protocol's stream header, and the chunk cuts.
#pragma once

#include "parlane/publications/encryption_type.h"
#include "parlane/types/participant_types.h"
#include "zadivur_models.pb.h"

#include <QByteArray>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace parlane {

/// What every stream description carries. `timestamp` is seconds since 1970-01-01 UTC.
struct StreamInfoCommon {
    std::string id;
    std::string topic;
    double timestamp = 0;
    std::optional<std::uint64_t> totalLength;
    std::map<std::string, std::string> attributes;
    EncryptionType encryptionType = EncryptionType::none;
    bool operator==(const StreamInfoCommon&) const = default;
};

struct TextStreamInfo : StreamInfoCommon {
    enum class OperationType { create = 0, update = 1, deleteOperation = 2, reaction = 3 };
    OperationType operationType = OperationType::create;
    std::int32_t version = 0;
    std::optional<std::string> replyToStreamID;
    std::vector<std::string> attachedStreamIDs;
    bool generated = false;
    bool operator==(const TextStreamInfo&) const = default;
};

struct ByteStreamInfo : StreamInfoCommon {
    std::string mimeType;
    std::optional<std::string> name;
    bool operator==(const ByteStreamInfo&) const = default;
};

using StreamInfo = std::variant<TextStreamInfo, ByteStreamInfo>;
const StreamInfoCommon& common(const StreamInfo& info);

struct StreamTextOptions {
    std::string topic;
    std::map<std::string, std::string> attributes;
    std::vector<ParticipantIdentity> destinationIdentities; // empty: the whole room
    std::optional<std::string> id; // absent: a new UUID
    std::int32_t version = 0;
    std::vector<std::string> attachedStreamIDs;
    std::optional<std::string> replyToStreamID;
};

struct StreamByteOptions {
    std::string topic;
    std::map<std::string, std::string> attributes;
    std::vector<ParticipantIdentity> destinationIdentities; // empty: the whole room
    std::optional<std::string> id; // absent: a new UUID
    std::optional<std::string> mimeType; // absent: "application/octet-stream"
    std::optional<std::string> name;
    std::optional<std::uint64_t> totalSize;
};

/// Errors of data streams; compared by kind and payload.
class StreamError : public std::exception {
public:
    enum class Kind {
        abnormalEnd,
        encryptionTypeMismatch,
        alreadyOpened,
        decodeFailed,
        lengthExceeded,
        incomplete,
        terminated,
        unknownStream,
        handlerAlreadyRegistered,
        notDirectory,
        fileInfoUnavailable,
    };
    explicit StreamError(Kind kind);
    static StreamError abnormalEnd(std::string reason);
    static StreamError encryptionTypeMismatch(EncryptionType expected, EncryptionType received);

    Kind kind() const { return m_kind; }
    const std::string& reason() const { return m_reason; }
    EncryptionType expected() const { return m_expected; }
    EncryptionType received() const { return m_received; }
    bool operator==(const StreamError& other) const;
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    Kind m_kind;
    std::string m_reason;
    EncryptionType m_expected = EncryptionType::none;
    EncryptionType m_received = EncryptionType::none;
    std::string m_text;
};

/// The name, size and MIME type of a local file; none when its name or size cannot be read.
struct FileInfo {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::string> mimeType;
    static std::optional<FileInfo> forUrl(const QUrl& url);
    /// "bin" for "application/octet-stream"; the system's preferred suffix otherwise, if any.
    static std::optional<std::string> preferredExtension(const std::string& mimeType);
};

/// The header that announces `info` (timestamp truncated to milliseconds).
zadivur::DataStream::Header streamHeader(const StreamInfo& info);
/// The description a received header gives; none without a text or byte sub-header.
std::optional<StreamInfo> streamInfo(const zadivur::DataStream::Header& header, EncryptionType encryption);

/// Consecutive pieces of at most `size` bytes (none for an empty buffer or a size of 0).
std::vector<QByteArray> chunksOfBytes(const QByteArray& data, std::size_t size);
/// The UTF-8 text in pieces of at most `size` bytes, never splitting a character.
std::vector<QByteArray> chunksOfText(const std::string& text, std::size_t size);

} // namespace parlane
