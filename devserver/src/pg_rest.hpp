#pragma once

#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "auth.hpp"
#include "http_util.hpp"
#include "pg_database.hpp"
#include "store.hpp"

namespace devserver {

// The tables and views of the exposed schema with their columns in order and the primary
// key's columns, read once from the catalog (as PostgREST keeps its schema cache).
struct PgRelation {
    std::vector<std::string> columns;
    std::vector<std::string> primary_key;
};
using PgCatalog = std::map<std::string, PgRelation>;

tracker_core::Result<PgCatalog, std::string> load_catalog(PgDatabase& db);

// PostgREST's answer to a PostgreSQL error: the status its SQLSTATE maps to and the body
// {"code", "details", "hint", "message"}.
HttpError postgrest_answer(const PgError& error);

// The REST service in front of the project's database: each request runs in a transaction
// as the role "authenticated" with the caller's claims, so that the migrations' grants,
// policies, triggers and constraints decide.
class PgRest {
  public:
    PgRest(PgDatabase& db, PgCatalog catalog) : db_(db), catalog_(std::move(catalog)) {}

    // GET /rest/v1/<table> with "col=op.value" filters, "select", "order", "limit", "offset".
    HttpResult<nlohmann::ordered_json> select(const Principal& who, const std::string& email,
                                              const std::string& table,
                                              const httplib::Params& params);
    // POST /rest/v1/<table>: one row or an array; "Prefer: resolution=merge-duplicates" or
    // "ignore-duplicates" with "on_conflict".
    HttpStatus upsert(const Principal& who, const std::string& email, const std::string& table,
                      const httplib::Params& params, const std::string& prefer,
                      const nlohmann::json& body);
    // PATCH /rest/v1/<table>?<filters>.
    HttpStatus patch(const Principal& who, const std::string& email, const std::string& table,
                     const httplib::Params& params, const nlohmann::json& body);

    // The portal's writes, as the service: a contract's AI-summary switch (the caller was
    // found to own it) and the documents a user accepted.
    HttpStatus set_ai_summary(const std::string& contract_id, bool enabled);
    HttpStatus record_consents(const Principal& who, const std::string& email,
                               const nlohmann::json& documents);

    // A row of storage.objects in the screenshot bucket, written or deleted as the caller,
    // so that the bucket's policies decide; refusals in the storage service's form.
    HttpStatus write_object(const Principal& who, const std::string& email, const std::string& path,
                            const std::string& content_type, std::size_t size, bool upsert);
    HttpResult<bool> erase_object(const Principal& who, const std::string& email,
                                  const std::string& path);

    // Every stored block of every user, for the admin view.
    HttpResult<nlohmann::ordered_json> all_time_blocks();

    // Copies the users, contracts and blocks of the devserver's own store that the database
    // does not hold yet (the demo seed), as the database owner.
    tracker_core::Result<tracker_core::Unit, std::string> import_from(const Db& store);

  private:
    struct Sql {
        std::string text;
        std::vector<PgParam> params;
    };
    HttpResult<const PgRelation*> relation(const std::string& table) const;
    HttpResult<nlohmann::ordered_json> run_as(const Principal& who, const std::string& email,
                                              const Sql& sql);
    HttpStatus ensure_user(const Principal& who, const std::string& email);

    PgDatabase& db_;
    PgCatalog catalog_;
    std::set<std::string> known_users_;
};

}  // namespace devserver
