#pragma once
// A whole backend for the portal's integration tests: a throw-away PostgreSQL 15 cluster with
// the Supabase stand-ins and every migration, the auth service and model stand-ins, keys made
// here, and users with contracts.

#include <sodium.h>

#include <map>
#include <memory>
#include <string>

#include "portal_process.hpp"
#include "postgres_cluster.hpp"
#include "stand_ins.hpp"
#include "token_minter.hpp"

namespace portal_test {

inline constexpr const char* kUserA = "aaaaaaaa-0000-4000-8000-00000000000a";
inline constexpr const char* kUserB = "bbbbbbbb-0000-4000-8000-00000000000b";
inline constexpr const char* kUserC = "cccccccc-0000-4000-8000-00000000000c";
inline constexpr const char* kAiContractA = "a0000000-0000-4000-8000-0000000000a1";
inline constexpr const char* kPlainContractA = "a0000000-0000-4000-8000-0000000000a2";
inline constexpr const char* kContractB = "b0000000-0000-4000-8000-0000000000b1";
inline constexpr const char* kModelKey = "sk-test-model-key";
inline constexpr const char* kModelName = "vision-test-1";
inline constexpr const char* kSecretKey = "sb_secret_test";

inline std::string new_uuid() {
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // Sets the version to 4 and keeps the low half: 0xAB becomes 0x4B. The next line sets the
    // variant bits the same way, 0xFF becoming 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating null.
    char out[37];
    snprintf(out, sizeof out,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return out;
}

class Backend {
  public:
    // The issuer is the auth stand-in's own URL, known once it listens.
    Backend()
        : auth_({{"a@quorvel.test", {kUserA, "correct horse battery"}},
                 {"b@quorvel.test", {kUserB, "another staple"}},
                 {"c@quorvel.test", {kUserC, "third of three"}}},
                kSecretKey),
          minter_(auth_.url() + "/auth/v1"),
          model_(kModelKey, kModelName) {
        // Zero and one both mean success, one being returned when the library was already
        // initialised, so a second Backend in the same process is fine.
        if (sodium_init() < 0)
            throw std::runtime_error("sodium_init failed");
        auth_.set_jwks(minter_.jwks());
        apply(std::filesystem::path(QUORVEL_SUPABASE_DIR) / "tests" / "supabase_stand_ins.sql");
        for (const auto& file : quorvel_supabase_test::migration_files(QUORVEL_SUPABASE_DIR))
            apply(file);
        sql("insert into auth.users (id, email) values ('" + std::string(kUserA) +
            "', 'a@quorvel.test'), ('" + kUserB +
            "', 'b@quorvel.test');"
            "insert into public.contracts (id, user_id, title, ai_summary_enabled) values ('" +
            kAiContractA + "', '" + kUserA + "', 'A with AI', true), ('" + kPlainContractA +
            "', '" + kUserA + "', 'A plain', false), ('" + kContractB + "', '" + kUserB +
            "', 'B', true);");
    }

    // The environment of a portal on this backend.
    std::map<std::string, std::string> env(bool with_model = true) const {
        std::map<std::string, std::string> e = {
            {"PORTAL_DATABASE_URL",
             "host=" + pg_.socket_dir().string() + " user=postgres dbname=postgres"},
            {"SUPABASE_URL", auth_.url()},
            {"SUPABASE_SECRET_KEY", kSecretKey},
            {"PORTAL_LISTEN", "127.0.0.1:0"},
        };
        // The three model settings are present together or absent together.
        if (with_model) {
            e["PORTAL_AI_URL"] = model_.url() + "/v1";
            e["PORTAL_AI_KEY"] = kModelKey;
            e["PORTAL_AI_MODEL"] = kModelName;
        }
        return e;
    }

    // A fresh sign-in's access token: a new auth session for the user.
    std::string sign_in(const std::string& user) const {
        return minter_.es256(minter_.claims(user, new_uuid()));
    }

    // psql's tuples-only answer, trailing newlines removed.
    std::string sql(const std::string& statement) const {
        const auto result = pg_.psql(statement);
        if (result.exit_status != 0)
            throw std::runtime_error(statement + ": " + result.output);
        std::string out = result.output;
        // Lets a caller compare a single value directly, such as "5".
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    const TokenMinter& minter() const { return minter_; }
    AuthStandIn& auth() { return auth_; }
    ModelStandIn& model() { return model_; }
    quorvel_supabase_test::PostgresCluster& cluster() { return pg_; }

  private:
    void apply(const std::filesystem::path& file) const {
        const auto result = pg_.psql_file(file);
        if (result.exit_status != 0)
            throw std::runtime_error(file.string() + ": " + result.output);
    }

    quorvel_supabase_test::PostgresCluster pg_;
    AuthStandIn auth_;
    TokenMinter minter_;
    ModelStandIn model_;
};

}  // namespace portal_test
