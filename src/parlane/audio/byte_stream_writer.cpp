#include "parlane/audio/byte_stream_writer.h"

#include "parlane/core/room.h"
#include "parlane/support/parlane_error.h"

#include <QDateTime>
#include <QUuid>

namespace parlane {
namespace {

zadivur::DataPacket packetFor(const std::vector<ParticipantIdentity>& destinations)
{
    zadivur::DataPacket packet; // kind RELIABLE (the default value)
    for (const auto& identity : destinations)
        packet.add_destination_identities(identity.stringValue());
    return packet;
}

std::shared_ptr<Room> lockRoom(const std::weak_ptr<Room>& weak)
{
    auto room = weak.lock();
    if (!room)
        throw ParlaneError(ParlaneErrorType::invalidState, "Room is nil");
    return room;
}

} // namespace

ByteStreamWriter::ByteStreamWriter(
    std::weak_ptr<Room> room, std::string streamId, std::vector<ParticipantIdentity> destinations)
    : room_(std::move(room))
    , streamId_(std::move(streamId))
    , destinations_(std::move(destinations))
{
}

QCoro::Task<std::shared_ptr<ByteStreamWriter>> ByteStreamWriter::open(
    std::shared_ptr<Room> room, StreamByteOptions options)
{
    if (!room)
        throw ParlaneError(ParlaneErrorType::invalidState, "Room is nil");
    const std::string id
        = options.id.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    auto packet = packetFor(options.destinationIdentities);
    auto* header = packet.mutable_stream_header();
    header->set_stream_id(id);
    header->set_timestamp(QDateTime::currentMSecsSinceEpoch());
    header->set_topic(options.topic);
    header->set_mime_type(options.mimeType.value_or("application/octet-stream"));
    if (options.totalSize)
        header->set_total_length(*options.totalSize);
    for (const auto& [key, value] : options.attributes)
        (*header->mutable_attributes())[key] = value;
    header->mutable_byte_header()->set_name(options.name.value_or(""));
    auto send = room->send(std::move(packet));
    co_await send;
    co_return std::make_shared<ByteStreamWriter>(room, id, std::move(options.destinationIdentities));
}

QCoro::Task<void> ByteStreamWriter::write(std::vector<uint8_t> data)
{
    if (closed_)
        throw ParlaneError(ParlaneErrorType::invalidState, "Stream is closed");
    auto room = lockRoom(room_);
    for (size_t offset = 0; offset < data.size(); offset += kChunkSize) {
        const size_t length = std::min(kChunkSize, data.size() - offset);
        auto packet = packetFor(destinations_);
        auto* chunk = packet.mutable_stream_chunk();
        chunk->set_stream_id(streamId_);
        chunk->set_chunk_index(chunkIndex_++);
        chunk->set_content(reinterpret_cast<const char*>(data.data() + offset), length);
        auto send = room->send(std::move(packet));
        co_await send;
    }
}

QCoro::Task<void> ByteStreamWriter::close(std::optional<std::string> reason)
{
    if (closed_)
        co_return;
    closed_ = true;
    auto room = lockRoom(room_);
    auto packet = packetFor(destinations_);
    auto* trailer = packet.mutable_stream_trailer();
    trailer->set_stream_id(streamId_);
    trailer->set_reason(reason.value_or(""));
    auto send = room->send(std::move(packet));
    co_await send;
}

} // namespace parlane
