#include "account/keychain_token_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "tracker_core/logging.hpp"

namespace app_lib {
namespace {

const std::string SERVICE(KEYCHAIN_SERVICE);

spdlog::logger& log() {
    static const auto logger = tracker_core::logger("app_lib::keychain_token_store");
    return *logger;
}

// Our own item schema: the two attributes that key the item, nothing else.
const SecretSchema* token_pair_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.quorvel.app.TokenPair";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// One secret store call at a time in the whole process, so that a load never sees half
// of a replacement and libsecret's shared service connection is never raced.
std::mutex& store_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Owns the GError a libsecret call may report.
class ErrorSlot {
  public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() {
        if (error_ != nullptr)
            g_error_free(error_);
    }
    GError** out() { return &error_; }
    bool set() const { return error_ != nullptr; }
    std::string message() const {
        return error_ != nullptr && error_->message != nullptr ? error_->message : "unknown error";
    }

  private:
    GError* error_ = nullptr;
};

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

}  // namespace

// A subscription to the Secret Service's item signals on the session bus. Each signal sets
// `changed`, which the next load sees; without a bus the store simply never learns of outside
// changes.
struct KeychainTokenStore::Watch {
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    std::shared_ptr<std::atomic<bool>> changed = std::make_shared<std::atomic<bool>>(false);

    Watch() {
        ErrorSlot error;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
        if (bus == nullptr) {
            log().warn("secret store changes are not watched: {}", error.message());
            return;
        }
        auto* flag = new std::shared_ptr<std::atomic<bool>>(changed);
        subscription = g_dbus_connection_signal_subscribe(
            bus, nullptr, "org.freedesktop.Secret.Collection", nullptr, nullptr, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
               GVariant*, gpointer data) {
                const std::string_view name(signal != nullptr ? signal : "");
                if (name == "ItemCreated" || name == "ItemChanged" || name == "ItemDeleted")
                    (*static_cast<std::shared_ptr<std::atomic<bool>>*>(data))->store(true);
            },
            flag,
            [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); });
    }
    ~Watch() {
        if (bus == nullptr)
            return;
        if (subscription != 0)
            g_dbus_connection_signal_unsubscribe(bus, subscription);
        g_object_unref(bus);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
};

KeychainTokenStore::KeychainTokenStore(std::string account)
    : account_(std::move(account)), watch_(std::make_unique<Watch>()) {}

KeychainTokenStore::~KeychainTokenStore() = default;

std::optional<tracker_core::TokenPair> KeychainTokenStore::load() {
    std::lock_guard lock(mutex_);
    if (watch_->changed->exchange(false))
        kept_.reset();
    if (!kept_)
        kept_ = read();
    return kept_;
}

std::optional<tracker_core::TokenPair> KeychainTokenStore::read() {
    ErrorSlot error;
    SecretValuePtr value;
    {
        std::lock_guard lock(store_mutex());
        value.reset(secret_password_lookup_binary_sync(token_pair_schema(), nullptr, error.out(),
                                                       "service", SERVICE.c_str(), "account",
                                                       account_.c_str(), nullptr));
    }
    if (!value) {
        const std::string reason =
            error.set() ? error.message() : "no matching unlocked item in the secret store";
        log().warn("keychain read failed for {}/{}: {}", SERVICE, account_, reason);
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    auto pair = tracker_core::token_pair_from_json_text(std::string_view(bytes, length));
    if (!pair) {
        log().warn("keychain item for {}/{} is not a valid token pair ({} bytes): {}", SERVICE,
                   account_, length, pair.error());
        return std::nullopt;
    }
    return std::move(pair).value();
}

void KeychainTokenStore::save(const tracker_core::TokenPair& pair) {
    std::string secret;
    try {
        secret = tracker_core::to_json_text(pair);
    } catch (const nlohmann::json::exception& e) {
        log().error("could not serialize tokens: {}", e.what());
        return;
    }
    const std::string label = SERVICE + "/" + account_;
    ErrorSlot error;
    gboolean stored = FALSE;
    {
        std::lock_guard lock(store_mutex());
        stored = secret_password_store_sync(
            token_pair_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
            error.out(), "service", SERVICE.c_str(), "account", account_.c_str(), nullptr);
    }
    if (!stored) {
        log().error("keychain write FAILED for {}/{}: {}", SERVICE, account_, error.message());
        std::lock_guard kept_lock(mutex_);
        kept_.reset();
        return;
    }
    log().info("keychain write ok for {}/{}", SERVICE, account_);
    std::lock_guard kept_lock(mutex_);
    // Our own write raises an item signal too; the pair written is the one to keep.
    kept_ = pair;
}

void KeychainTokenStore::clear() {
    {
        std::lock_guard kept_lock(mutex_);
        kept_.reset();
    }
    ErrorSlot error;  // A missing item or a failed delete changes nothing for the caller.
    std::lock_guard lock(store_mutex());
    secret_password_clear_sync(token_pair_schema(), nullptr, error.out(), "service",
                               SERVICE.c_str(), "account", account_.c_str(), nullptr);
}

}  // namespace app_lib
