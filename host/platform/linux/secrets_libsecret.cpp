// The credential store on Linux: the Secret Service (gnome-keyring, KeePassXC, ...) through
// libsecret. Entries carry the attributes "service" and "account"; there is no fallback to a
// file of our own, so without a Secret Service every operation fails with its error text.
#include <libsecret/secret.h>

#include <cstring>
#include <memory>

#include "platform/secrets.hpp"

namespace corvane {

namespace {

// Our entries are stored under this schema name, but lookups match the attributes alone, so
// that an entry written by another program (secret-tool, say) under the same service and
// account is the same entry.
constexpr const char* kSchemaName = "com.corvane.tracker";

const SecretSchema* schema() {
    static const SecretSchema s = {
        kSchemaName,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashFree {
    void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
using HashPtr = std::unique_ptr<GHashTable, HashFree>;

std::string error_text(const GError* e, const char* fallback) {
    return (e && e->message && *e->message) ? e->message : fallback;
}

HashPtr attributes(const std::string& service, const std::string& account) {
    GHashTable* h = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(h, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(h, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return HashPtr(h);
}

// Removes entries under the same service and account that another program stored under
// another schema name (ours replace each other on store). Answers an error text on failure.
std::optional<std::string> remove_foreign(const std::string& service, const std::string& account) {
    GError* raw = nullptr;
    HashPtr attrs = attributes(service, account);
    GList* found = secret_password_searchv_sync(schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return error_text(err.get(), "the credential store could not be searched");
    std::optional<std::string> failure;
    for (GList* l = found; l; l = l->next) {
        auto* item = static_cast<SecretRetrievable*>(l->data);
        GHashTable* a = secret_retrievable_get_attributes(item);
        const char* name = a ? static_cast<const char*>(g_hash_table_lookup(a, "xdg:schema")) : nullptr;
        const bool ours = name && g_strcmp0(name, kSchemaName) == 0;
        if (a) g_hash_table_unref(a);
        if (ours || !SECRET_IS_ITEM(item) || failure) continue;
        GError* del = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(item), nullptr, &del)) {
            ErrorPtr del_err(del);
            failure = error_text(del_err.get(), "the credential store could not delete an entry");
        }
    }
    g_list_free_full(found, g_object_unref);
    return failure;
}

// After an operation that found or removed nothing: entries that are still there are locked (the
// store did not unlock them, say because the unlock prompt was dismissed or cannot be shown).
// Answers the failure's text, or nothing when no entry is left.
std::optional<std::string> locked_entries_left(const std::string& service, const std::string& account) {
    GError* raw = nullptr;
    HashPtr attrs = attributes(service, account);
    GList* found = secret_password_searchv_sync(schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return error_text(err.get(), "the credential store could not be searched");
    const bool any = found != nullptr;
    g_list_free_full(found, g_object_unref);
    if (any) return std::string("the credential store is locked");
    return std::nullopt;
}

// UTF-8 text, U+0000 included: GLib's own check refuses NUL bytes, which a token may hold (it
// is stored with its length, so it comes back whole), so each run between them is checked.
bool valid_utf8_text(const char* bytes, std::size_t len) {
    std::size_t at = 0;
    while (at < len) {
        const void* nul = std::memchr(bytes + at, '\0', len - at);
        const std::size_t end = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : len;
        if (end > at && !g_utf8_validate_len(bytes + at, end - at, nullptr)) return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

SecretRead secret_read(const std::string& service, const std::string& account) {
    SecretRead out;
    GError* raw = nullptr;
    HashPtr attrs = attributes(service, account);
    SecretValue* value = secret_password_lookupv_binary_sync(schema(), attrs.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) {
        if (value) secret_value_unref(value);
        out.status = SecretRead::Status::Failed;
        out.error = error_text(err.get(), "the credential store could not be read");
        return out;
    }
    if (!value) {
        if (auto locked = locked_entries_left(service, account)) {
            out.status = SecretRead::Status::Failed;
            out.error = std::move(*locked);
        } else {
            out.status = SecretRead::Status::Missing;
        }
        return out;
    }
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    if (len > 0 && (!bytes || !valid_utf8_text(bytes, len))) {
        out.status = SecretRead::Status::Failed;
        out.error = "the stored secret is not valid UTF-8 text";
    } else {
        out.status = SecretRead::Status::Found;
        if (len > 0) out.value.assign(bytes, len);
    }
    secret_value_unref(value);
    return out;
}

std::optional<std::string> secret_write(const std::string& service, const std::string& account,
                                        const std::string& label, const std::string& value) {
    GError* raw = nullptr;
    HashPtr attrs = attributes(service, account);
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    const gboolean stored = secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                               label.c_str(), secret, nullptr, &raw);
    secret_value_unref(secret);
    ErrorPtr err(raw);
    if (!stored || err) return error_text(err.get(), "the credential store could not save the secret");
    return remove_foreign(service, account);
}

std::optional<std::string> secret_delete(const std::string& service, const std::string& account) {
    GError* raw = nullptr;
    HashPtr attrs = attributes(service, account);
    // Deletes every matching entry; FALSE without an error means there was none.
    secret_password_clearv_sync(schema(), attrs.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return error_text(err.get(), "the credential store could not delete the secret");
    return locked_entries_left(service, account);
}

}  // namespace corvane
