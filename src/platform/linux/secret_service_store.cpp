// The Secret Service store over libsecret's synchronous calls. Nothing here ever asks the service to
// unlock or to create a collection, so no prompt is raised: locked answers "unavailable".
#include "platform/keychain.h"

#include <cstdlib>
#include <filesystem>

#ifdef KOVRA_HAVE_LIBSECRET
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")
#endif

namespace kovra::platform {
namespace {

#ifdef KOVRA_HAVE_LIBSECRET

const SecretSchema* schema()
{
    static const SecretSchema made = [] {
        SecretSchema s {};
        s.name = "com.kovradesktop.Secret";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = { "service", SECRET_SCHEMA_ATTRIBUTE_STRING };
        s.attributes[1] = { "account", SECRET_SCHEMA_ATTRIBUTE_STRING };
        return s;
    }();
    return &made;
}

// A session bus is there to ask (none: no autolaunch of a bus of our own).
bool sessionBusKnown()
{
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
}

// No keyring owns the name (and none can be started): the store does not exist here.
int statusOf(GError* error)
{
    const bool absent = error->domain == G_DBUS_ERROR
        && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER
            || error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND);
    g_error_free(error);
    return absent ? KeychainStatus::notAvailable : KeychainStatus::interactionNotAllowed;
}

struct Attributes {
    Attributes(const std::string& service, const std::string& account)
        : table(secret_attributes_build(
            schema(), "service", service.c_str(), "account", account.c_str(), nullptr))
    {
    }
    ~Attributes() { g_hash_table_unref(table); }
    GHashTable* table;
};

class SecretServiceStore final : public Keychain {
public:
    std::string backendName() const override { return "secret-service"; }

    KeychainRead fetch(const std::string& service, const std::string& account) override
    {
        int status = KeychainStatus::itemNotFound;
        std::optional<std::string> value;
        const int searched = search(service, account, true, [&](SecretItem* item) {
            if (secret_item_get_locked(item)) {
                if (!value)
                    status = KeychainStatus::interactionNotAllowed;
                return;
            }
            if (SecretValue* secret = secret_item_get_secret(item)) {
                gsize length = 0;
                const gchar* bytes = secret_value_get(secret, &length);
                value = std::string(bytes, length);
                status = KeychainStatus::success;
                secret_value_unref(secret);
            }
        });
        if (searched != KeychainStatus::success)
            return { std::nullopt, searched };
        return { value, status };
    }

    int put(const std::string& service, const std::string& account, const std::string& value,
        const std::string& label) override
    {
        SecretService* connection = nullptr;
        if (const int status = openUnlockedDefault(&connection); status != KeychainStatus::success)
            return status;
        const Attributes attributes(service, account);
        SecretValue* secret
            = secret_value_new(value.data(), gssize(value.size()), "application/octet-stream");
        GError* error = nullptr;
        const gboolean stored
            = secret_service_store_sync(connection, schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                label.empty() ? "Kovra Desktop" : label.c_str(), secret, nullptr, &error);
        secret_value_unref(secret);
        g_object_unref(connection);
        if (!stored)
            return error ? statusOf(error) : KeychainStatus::interactionNotAllowed;
        return KeychainStatus::success;
    }

    int add(const std::string& service, const std::string& account, const std::string& value) override
    {
        const KeychainRead existing = fetch(service, account);
        if (existing.status == KeychainStatus::success)
            return KeychainStatus::duplicateItem;
        if (existing.status != KeychainStatus::itemNotFound)
            return existing.status;
        return put(service, account, value, {});
    }

    int remove(const std::string& service, const std::string& account) override
    {
        bool any = false;
        bool locked = false;
        const int searched = search(service, account, false, [&](SecretItem* item) {
            any = true;
            locked = locked || secret_item_get_locked(item);
        });
        if (searched != KeychainStatus::success)
            return searched;
        if (!any)
            return KeychainStatus::itemNotFound;
        if (locked)
            return KeychainStatus::interactionNotAllowed;
        SecretService* connection = nullptr;
        if (const int status = open(&connection); status != KeychainStatus::success)
            return status;
        const Attributes attributes(service, account);
        GError* error = nullptr;
        const gboolean cleared
            = secret_service_clear_sync(connection, schema(), attributes.table, nullptr, &error);
        g_object_unref(connection);
        if (error)
            return statusOf(error);
        return cleared ? KeychainStatus::success : KeychainStatus::itemNotFound;
    }

    std::optional<bool> unlocked() override
    {
        SecretService* connection = nullptr;
        if (open(&connection) != KeychainStatus::success)
            return std::nullopt;
        GError* error = nullptr;
        SecretCollection* collection = secret_collection_for_alias_sync(
            connection, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        g_object_unref(connection);
        if (error)
            g_error_free(error);
        if (!collection)
            return std::nullopt;
        const bool locked = secret_collection_get_locked(collection);
        g_object_unref(collection);
        return !locked;
    }

private:
    static int open(SecretService** connection)
    {
        if (!sessionBusKnown())
            return KeychainStatus::notAvailable;
        GError* error = nullptr;
        *connection = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (!*connection)
            return error ? statusOf(error) : KeychainStatus::notAvailable;
        return KeychainStatus::success;
    }

    // Writes need the default collection, unlocked: creating or unlocking one would prompt.
    static int openUnlockedDefault(SecretService** connection)
    {
        if (const int status = open(connection); status != KeychainStatus::success)
            return status;
        GError* error = nullptr;
        SecretCollection* collection = secret_collection_for_alias_sync(
            *connection, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
        int status = KeychainStatus::success;
        if (error)
            status = statusOf(error);
        else if (!collection)
            status = KeychainStatus::notAvailable;
        else if (secret_collection_get_locked(collection))
            status = KeychainStatus::interactionNotAllowed;
        if (collection)
            g_object_unref(collection);
        if (status != KeychainStatus::success) {
            g_object_unref(*connection);
            *connection = nullptr;
        }
        return status;
    }

    template <typename Visit>
    static int search(const std::string& service, const std::string& account, bool loadSecrets, Visit visit)
    {
        SecretService* connection = nullptr;
        if (const int status = open(&connection); status != KeychainStatus::success)
            return status;
        const Attributes attributes(service, account);
        GError* error = nullptr;
        // SECRET_SEARCH_UNLOCK is left out on purpose: locked items come back locked, unprompted.
        GList* items = secret_service_search_sync(connection, schema(), attributes.table,
            loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE, nullptr, &error);
        g_object_unref(connection);
        if (error) {
            g_list_free_full(items, g_object_unref);
            return statusOf(error);
        }
        for (GList* at = items; at; at = at->next)
            visit(static_cast<SecretItem*>(at->data));
        g_list_free_full(items, g_object_unref);
        return KeychainStatus::success;
    }
};

#else

// A build without libsecret: no keyring can be reached.
class SecretServiceStore final : public Keychain {
public:
    std::string backendName() const override { return "secret-service"; }
    KeychainRead fetch(const std::string&, const std::string&) override
    {
        return { std::nullopt, KeychainStatus::notAvailable };
    }
    int put(const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        return KeychainStatus::notAvailable;
    }
    int add(const std::string&, const std::string&, const std::string&) override
    {
        return KeychainStatus::notAvailable;
    }
    int remove(const std::string&, const std::string&) override { return KeychainStatus::notAvailable; }
    std::optional<bool> unlocked() override { return std::nullopt; }
};

#endif

} // namespace

std::shared_ptr<Keychain> makeSecretServiceKeychain()
{
    return std::make_shared<SecretServiceStore>();
}

} // namespace kovra::platform
