// GSettings through GIO. Compiled on its own (CMakeLists): GIO's headers use the word Qt's
// headers define as a keyword.
#include "platform/desktop_settings.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <cstring>
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <map>

namespace kovra::platform {

struct DesktopSettings::State {
    GSettingsSchemaSource* source = nullptr; // ours when a folder was named
    bool namedFolder = false; // then only its schemas count
    GSettingsBackend* backend = nullptr; // ours when a key file was named
    bool lasting = true;
    std::map<std::string, GSettings*> open;

    ~State()
    {
        for (auto& [name, settings] : open)
            g_object_unref(settings);
        if (source)
            g_settings_schema_source_unref(source);
        if (backend)
            g_object_unref(backend);
    }

    // The settings of `schema` when it is installed with `key` at a fixed path.
    GSettings* settings(const std::string& schema, const std::string& key)
    {
        GSettingsSchemaSource* from = namedFolder ? source : g_settings_schema_source_get_default();
        if (!from)
            return nullptr;
        GSettingsSchema* found = g_settings_schema_source_lookup(from, schema.c_str(), TRUE);
        if (!found)
            return nullptr;
        const bool usable
            = g_settings_schema_has_key(found, key.c_str()) && g_settings_schema_get_path(found);
        GSettings* out = nullptr;
        if (usable) {
            if (auto known = open.find(schema); known != open.end()) {
                out = known->second;
            } else {
                out = g_settings_new_full(found, backend, nullptr);
                open.emplace(schema, out);
            }
        }
        g_settings_schema_unref(found);
        return out;
    }

    std::string typeOf(GSettings* settings, const std::string& key)
    {
        GSettingsSchema* schema = nullptr;
        g_object_get(settings, "settings-schema", &schema, nullptr);
        if (!schema)
            return {};
        GSettingsSchemaKey* entry = g_settings_schema_get_key(schema, key.c_str());
        const GVariantType* value = g_settings_schema_key_get_value_type(entry);
        std::string type(g_variant_type_peek_string(value), g_variant_type_get_string_length(value));
        g_settings_schema_key_unref(entry);
        g_settings_schema_unref(schema);
        return type;
    }
};

DesktopSettings::DesktopSettings(Where where)
    : state_(std::make_unique<State>())
{
    if (!where.schemaFolder.empty()) {
        state_->namedFolder = true;
        GError* error = nullptr;
        state_->source
            = g_settings_schema_source_new_from_directory(where.schemaFolder.c_str(), nullptr, FALSE, &error);
        if (error)
            g_error_free(error);
    }
    if (!where.keyFile.empty()) {
        state_->backend = g_keyfile_settings_backend_new(where.keyFile.c_str(), "/", nullptr);
    } else {
        // Without dconf GLib keeps settings in memory: a change there would reach nobody.
        GSettingsBackend* standard = g_settings_backend_get_default();
        const char* kind = standard ? G_OBJECT_TYPE_NAME(standard) : "";
        state_->lasting = standard && !std::strstr(kind, "Memory") && !std::strstr(kind, "Null");
        if (standard)
            g_object_unref(standard);
    }
}

DesktopSettings::~DesktopSettings() = default;

bool DesktopSettings::writable(const std::string& schema, const std::string& key) const
{
    GSettings* settings = state_->settings(schema, key);
    return settings && state_->lasting && g_settings_is_writable(settings, key.c_str());
}

std::optional<bool> DesktopSettings::boolValue(const std::string& schema, const std::string& key) const
{
    GSettings* settings = state_->settings(schema, key);
    if (!settings || state_->typeOf(settings, key) != "b")
        return std::nullopt;
    return g_settings_get_boolean(settings, key.c_str()) != FALSE;
}

std::optional<std::vector<std::string>> DesktopSettings::strings(
    const std::string& schema, const std::string& key) const
{
    GSettings* settings = state_->settings(schema, key);
    if (!settings)
        return std::nullopt;
    const std::string type = state_->typeOf(settings, key);
    std::vector<std::string> out;
    if (type == "as") {
        gchar** list = g_settings_get_strv(settings, key.c_str());
        for (gchar** item = list; item && *item; ++item) {
            if (**item)
                out.emplace_back(*item);
        }
        g_strfreev(list);
    } else if (type == "s") {
        gchar* one = g_settings_get_string(settings, key.c_str());
        if (one && *one)
            out.emplace_back(one);
        g_free(one);
    } else {
        return std::nullopt;
    }
    return out;
}

std::optional<bool> DesktopSettings::isSet(const std::string& schema, const std::string& key) const
{
    GSettings* settings = state_->settings(schema, key);
    if (!settings)
        return std::nullopt;
    GVariant* own = g_settings_get_user_value(settings, key.c_str());
    if (own)
        g_variant_unref(own);
    return own != nullptr;
}

bool DesktopSettings::setBool(const std::string& schema, const std::string& key, bool value)
{
    if (!writable(schema, key) || !boolValue(schema, key))
        return false;
    const bool done = g_settings_set_boolean(state_->settings(schema, key), key.c_str(), value) != FALSE;
    g_settings_sync();
    return done;
}

bool DesktopSettings::reset(const std::string& schema, const std::string& key)
{
    if (!writable(schema, key))
        return false;
    g_settings_reset(state_->settings(schema, key), key.c_str());
    g_settings_sync();
    return true;
}

} // namespace kovra::platform
