#include "platform/property_list.h"

#include <QDateTime>
#include <QVariantList>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <plist/plist.h>

namespace kovra::platform {

namespace {

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, PlistFree>;

// Seconds between 1970 and the property lists' epoch (2001-01-01).
constexpr qint64 kPlistEpochOffset = 978307200;
// Hostile input could nest without end: deeper lists are refused.
constexpr int kMaxDepth = 64;

plist_t toNode(const QVariant& value, int depth, bool& ok)
{
    if (depth > kMaxDepth) {
        ok = false;
        return nullptr;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(value.toDouble());
    case QMetaType::QString:
        return plist_new_string(value.toString().toUtf8().constData());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), static_cast<uint64_t>(bytes.size()));
    }
    case QMetaType::QDateTime: {
        const qint64 ms = value.toDateTime().toMSecsSinceEpoch() - kPlistEpochOffset * 1000;
        return plist_new_date(static_cast<int32_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000));
    }
    case QMetaType::QVariantList: {
        plist_t array = plist_new_array();
        for (const QVariant& item : value.toList()) {
            plist_t child = toNode(item, depth + 1, ok);
            if (!ok) {
                plist_free(array);
                return nullptr;
            }
            plist_array_append_item(array, child);
        }
        return array;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        plist_t dict = plist_new_dict();
        for (auto it = map.begin(); it != map.end(); ++it) {
            plist_t child = toNode(it.value(), depth + 1, ok);
            if (!ok) {
                plist_free(dict);
                return nullptr;
            }
            plist_dict_set_item(dict, it.key().toUtf8().constData(), child);
        }
        return dict;
    }
    default:
        ok = false;
        return nullptr;
    }
}

QVariant fromNode(plist_t node, int depth, bool& ok)
{
    if (!node || depth > kMaxDepth) {
        ok = false;
        return {};
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return QVariant(static_cast<qlonglong>(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return QVariant(v);
    }
    case PLIST_STRING: {
        // Read in place with its length: libplist's copying reader aborts the process on a text
        // holding a zero byte. No list of the daemon or a device holds one (XML cannot), so such
        // a list is unusable.
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        if (!text)
            return QVariant(QString());
        if (std::memchr(text, 0, length)) {
            ok = false;
            return {};
        }
        return QVariant(QString::fromUtf8(text, static_cast<qsizetype>(length)));
    }
    case PLIST_KEY: {
        char* text = nullptr;
        plist_get_key_val(node, &text);
        const QString s = QString::fromUtf8(text ? text : "");
        std::free(text);
        return QVariant(s);
    }
    case PLIST_DATA: {
        char* data = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &data, &length);
        const QByteArray bytes(data ? data : "", static_cast<qsizetype>(data ? length : 0));
        std::free(data);
        return QVariant(bytes);
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return QVariant(QDateTime::fromMSecsSinceEpoch(
            (static_cast<qint64>(sec) + kPlistEpochOffset) * 1000 + usec / 1000, Qt::UTC));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count && ok; ++i)
            list.push_back(fromNode(plist_array_get_item(node, i), depth + 1, ok));
        return list;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        while (iter && ok) {
            char* key = nullptr;
            plist_t child = nullptr;
            plist_dict_next_item(node, iter, &key, &child);
            if (!key)
                break;
            map.insert(QString::fromUtf8(key), fromNode(child, depth + 1, ok));
            std::free(key);
        }
        std::free(iter);
        return map;
    }
    default:
        // UIDs and nulls have no use here; an unknown kind makes the list unusable.
        ok = false;
        return {};
    }
}

} // namespace

std::optional<QByteArray> propertyListXml(const QVariantMap& dictionary)
{
    bool ok = true;
    Node node(toNode(QVariant(dictionary), 0, ok));
    if (!ok || !node)
        return std::nullopt;
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(node.get()), &xml, &length);
    if (!xml)
        return std::nullopt;
    QByteArray bytes(xml, static_cast<qsizetype>(length));
    plist_to_xml_free(xml);
    return bytes;
}

std::optional<QByteArray> propertyListBinary(const QVariantMap& dictionary)
{
    bool ok = true;
    Node node(toNode(QVariant(dictionary), 0, ok));
    if (!ok || !node)
        return std::nullopt;
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(node.get()), &bin, &length);
    if (!bin)
        return std::nullopt;
    QByteArray bytes(bin, static_cast<qsizetype>(length));
    plist_to_bin_free(bin);
    return bytes;
}

std::optional<QVariantMap> decodePropertyList(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &raw);
    Node node(raw);
    if (!raw || plist_get_node_type(raw) != PLIST_DICT)
        return std::nullopt;
    bool ok = true;
    const QVariant value = fromNode(raw, 0, ok);
    if (!ok)
        return std::nullopt;
    return value.toMap();
}

} // namespace kovra::platform
