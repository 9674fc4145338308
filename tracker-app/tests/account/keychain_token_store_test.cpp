// Runs against a real Secret Service: CTest starts this binary inside with_keyring.sh,
// which gives it a private session bus and an unlocked default keyring.
#include "account/keychain_token_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tracker_core/logging.hpp"

namespace app_lib {
namespace {

using namespace std::chrono_literals;
using tracker_core::Instant;
using tracker_core::TokenPair;

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

// Keeps every line logged to the store's target.
class CapturingSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogLine> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<LogLine> lines_;
};

// The item format, written out independently of the store: schema name and the two
// keying attributes.
const SecretSchema* item_schema() {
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

void store_raw(const std::string& account, const std::string& text) {
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        item_schema(), SECRET_COLLECTION_DEFAULT, "test item", text.c_str(), nullptr, &error,
        "service", "com.quorvel.app", "account", account.c_str(), nullptr);
    const std::string message = error != nullptr ? error->message : "";
    if (error != nullptr)
        g_error_free(error);
    ASSERT_TRUE(ok) << message;
}

std::optional<std::string> read_raw(const std::string& account) {
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(item_schema(), nullptr, &error, "service", "com.quorvel.app",
                                    "account", account.c_str(), nullptr);
    if (error != nullptr)
        g_error_free(error);
    if (secret == nullptr)
        return std::nullopt;
    std::string text(secret);
    secret_password_free(secret);
    return text;
}

// Locks every collection of the store.
void lock_all_collections() {
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error != nullptr ? error->message : "");
    GList* collections = secret_service_get_collections(service);
    const gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error->message : "";
    if (error != nullptr)
        g_error_free(error);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    ASSERT_GE(locked, 1) << message;
}

// Number of items in the store with these service and account attributes, locked or not,
// whatever their schema. Asks the Secret Service directly, which creates no item objects.
std::size_t count_items(const std::string& account) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return 0;
    }
    GVariantBuilder query;
    g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&query, "{ss}", "service", "com.quorvel.app");
    g_variant_builder_add(&query, "{ss}", "account", account.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &query),
        G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return 0;
    }
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const std::size_t count = g_variant_n_children(unlocked) + g_variant_n_children(locked);
    g_variant_unref(locked);
    g_variant_unref(unlocked);
    g_variant_unref(reply);
    return count;
}

TokenPair pair(const std::string& tag) {
    return TokenPair{"access-" + tag, "refresh-" + tag,
                     Instant{std::chrono::sys_days{std::chrono::year{2026} / 12 / 20}} + 21h};
}

// The capturing sink, added to the store's logger on first use.
CapturingSink& sink() {
    static const auto added = [] {
        auto created = std::make_shared<CapturingSink>();
        tracker_core::logger("app_lib::keychain_token_store")->sinks().push_back(created);
        return created;
    }();
    return *added;
}

// The lines logged so far, checked once for leaked secrets.
std::vector<LogLine> lines() {
    auto taken = sink().take();
    for (const auto& line : taken) {
        EXPECT_EQ(line.text.find("access-"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("refresh-"), std::string::npos) << line.text;
    }
    return taken;
}

// Runs this thread's main context, where the Secret Service's change signals reach a store
// made on this thread, until `done` holds; false after five seconds without.
template <typename Done>
bool with_signals_delivered(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class KeychainTokenStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store_.clear();
        KeychainTokenStore("other").clear();
        lines();
    }

    KeychainTokenStore store_{"owner"};
};

TEST_F(KeychainTokenStoreTest, SaveStoresCompactJsonAndLoadReadsItBack) {
    store_.save(pair("1"));

    EXPECT_EQ(read_raw("owner"), R"({"access_token":"access-1","refresh_token":"refresh-1",)"
                                 R"("expires_at":"2026-12-20T21:00:00Z"})");
    EXPECT_EQ(store_.load(), pair("1"));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, spdlog::level::info);
    EXPECT_EQ(logged[0].text, "keychain write ok for com.quorvel.app/owner");
}

TEST_F(KeychainTokenStoreTest, SaveReplacesTheOneItemAndKeepsAccountsApart) {
    KeychainTokenStore other("other");
    store_.save(pair("1"));
    other.save(pair("x"));
    store_.save(pair("2"));

    EXPECT_EQ(store_.load(), pair("2"));
    EXPECT_EQ(other.load(), pair("x"));
    EXPECT_EQ(count_items("owner"), 1u);
    other.clear();
    EXPECT_EQ(store_.load(), pair("2"));
}

TEST_F(KeychainTokenStoreTest, ClearRemovesTheItemAndLoadThenWarns) {
    store_.save(pair("1"));
    store_.clear();
    store_.clear();  // nothing left to delete: ignored
    lines();

    EXPECT_EQ(store_.load(), std::nullopt);
    EXPECT_EQ(count_items("owner"), 0u);
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, spdlog::level::warn);
    EXPECT_TRUE(logged[0].text.starts_with("keychain read failed for com.quorvel.app/owner: "))
        << logged[0].text;
    EXPECT_GT(logged[0].text.size(),
              std::string("keychain read failed for com.quorvel.app/owner: ").size());
}

TEST_F(KeychainTokenStoreTest, AnItemThatIsNotATokenPairLoadsAsAbsent) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not json", "expected a JSON object"},
        {R"(["access-1"])", "invalid type: expected a token pair object"},
        {R"({"access_token":"access-1","refresh_token":"refresh-1"})",
         "missing field `expires_at`"},
    };
    for (const auto& [text, reason] : cases) {
        store_raw("owner", text);
        lines();
        EXPECT_EQ(store_.load(), std::nullopt) << text;
        const auto logged = lines();
        ASSERT_EQ(logged.size(), 1u) << text;
        EXPECT_EQ(logged[0].level, spdlog::level::warn);
        EXPECT_EQ(logged[0].text,
                  "keychain item for com.quorvel.app/owner is not a valid token pair (" +
                      std::to_string(text.size()) + " bytes): " + reason);
    }
}

TEST_F(KeychainTokenStoreTest, KeepsThePairInMemoryUntilTheStoreReportsAChange) {
    store_.save(pair("1"));
    // Written by someone else: until its signal arrives, loads answer from memory.
    store_raw("owner", tracker_core::to_json_text(pair("2")));
    EXPECT_EQ(store_.load(), pair("1"));
    EXPECT_EQ(store_.load(), pair("1"));

    EXPECT_TRUE(with_signals_delivered([&] { return store_.load() == pair("2"); }));

    // An outside delete is seen the same way, and a store that finds nothing reads again.
    GError* error = nullptr;
    secret_password_clear_sync(item_schema(), nullptr, &error, "service", "com.quorvel.app",
                               "account", "owner", nullptr);
    if (error != nullptr)
        g_error_free(error);
    EXPECT_TRUE(with_signals_delivered([&] { return store_.load() == std::nullopt; }));
    store_raw("owner", tracker_core::to_json_text(pair("3")));
    EXPECT_EQ(store_.load(), pair("3"));
    lines();
}

TEST_F(KeychainTokenStoreTest, APairThatCannotBeSerializedLeavesTheItemAlone) {
    store_.save(pair("1"));
    lines();
    TokenPair bad = pair("2");
    bad.access_token += "\xFF";

    store_.save(bad);

    EXPECT_EQ(store_.load(), pair("1"));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, spdlog::level::err);
    EXPECT_TRUE(logged[0].text.starts_with("could not serialize tokens: ")) << logged[0].text;
}

TEST_F(KeychainTokenStoreTest, ConcurrentSavesAndLoadsNeverSeeAPartialItem) {
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 15;
    auto tag = [](int thread, int round) {
        return std::to_string(thread) + "-" + std::to_string(round);
    };
    std::set<std::string> written;
    for (int t = 0; t < THREADS; ++t) {
        for (int r = 0; r < ROUNDS; ++r)
            written.insert(tag(t, r));
    }
    // A load must give back one whole pair that some thread wrote.
    auto whole = [&](const std::optional<TokenPair>& seen) {
        if (!seen || !seen->access_token.starts_with("access-"))
            return false;
        const std::string t = seen->access_token.substr(7);
        return written.contains(t) && *seen == pair(t);
    };
    store_.save(pair("0-0"));

    std::atomic<int> bad_loads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            KeychainTokenStore mine("owner");
            for (int r = 0; r < ROUNDS; ++r) {
                mine.save(pair(tag(t, r)));
                if (!whole(mine.load()))
                    ++bad_loads;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(bad_loads.load(), 0);
    EXPECT_EQ(count_items("owner"), 1u);
    // The other stores' writes reach this one as change signals.
    std::optional<TokenPair> last;
    EXPECT_TRUE(with_signals_delivered([&] {
        last = store_.load();
        return last != pair("0-0");
    }));
    ASSERT_TRUE(whole(last));
    EXPECT_TRUE(last->access_token.ends_with("-" + std::to_string(ROUNDS - 1)))
        << last->access_token;
    std::size_t ok_lines = 0;
    for (const auto& line : lines()) {
        EXPECT_EQ(line.level, spdlog::level::info) << line.text;
        if (line.text == "keychain write ok for com.quorvel.app/owner")
            ++ok_lines;
    }
    EXPECT_EQ(ok_lines, std::size_t{THREADS * ROUNDS + 1});
}

// CTest runs this suite in a keyring of its own, since nothing here unlocks it again.
TEST(KeychainLockedTest, ALockedKeyringFailsWritesAndReadsWithTheirTexts) {
    KeychainTokenStore store("owner");
    store.save(pair("1"));
    lines();
    lock_all_collections();

    store.save(pair("2"));
    EXPECT_EQ(store.load(), std::nullopt);

    const auto logged = lines();
    ASSERT_EQ(logged.size(), 2u);
    const std::string failed = "keychain write FAILED for com.quorvel.app/owner: ";
    EXPECT_EQ(logged[0].level, spdlog::level::err);
    EXPECT_TRUE(logged[0].text.starts_with(failed)) << logged[0].text;
    EXPECT_GT(logged[0].text.size(), failed.size());
    EXPECT_EQ(logged[1].level, spdlog::level::warn);
    EXPECT_TRUE(logged[1].text.starts_with("keychain read failed for com.quorvel.app/owner: "))
        << logged[1].text;
}

}  // namespace
}  // namespace app_lib
