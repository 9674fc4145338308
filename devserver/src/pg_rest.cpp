/*
 * Answers PostgREST-style requests by translating them into SQL and running them in PostgreSQL
 * under the caller's identity. A table request is checked against catalog_, turned into text and
 * bound parameters by Translator, and passed to run_as(), which sets role and claims for one
 * transaction and parses the first value as JSON. Database errors come back through
 * postgrest_answer(), and for storage objects once more through storage_refusal(). The settings,
 * consent, listing and copy methods skip run_as() and work with the connection's own role.
 * ensure_user() expects its caller to hold the database lock.
 */
#include "pg_rest.hpp"

#include <algorithm>
#include <string_view>

namespace devserver {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

HttpError rest_error(int status, std::string code, std::string message, json details = nullptr,
                     json hint = nullptr) {
    // code and message are copied here because the body below moves from them. Details and hint
    // that are left out become JSON null, so the body has the same four keys either way.
    HttpError e{status, code, message};
    e.body = {{"code", std::move(code)},
              {"details", std::move(details)},
              {"hint", std::move(hint)},
              {"message", std::move(message)}};
    return e;
}

HttpError unparsable(const std::string& what, const std::string& expr) {
    return rest_error(400, "PGRST100", "failed to parse " + what + " (" + expr + ")");
}

// PostgREST's status for a SQLSTATE, for a caller with a token.
int status_of(const std::string& state) {
    // An exact state wins over its class, and a state in neither map gives 400. So 40001 gives 409
    // while 40P01 falls to class 40 and gives 500, and a check violation, 23514, gives 400.
    static const std::map<std::string, int> kExact = {
        {"23503", 409}, {"23505", 409}, {"25006", 405}, {"42883", 404}, {"42P01", 404},
        {"42P17", 500}, {"42501", 403}, {"P0001", 400}, {"40001", 409}};
    if (const auto it = kExact.find(state); it != kExact.end())
        return it->second;
    static const std::map<std::string, int> kClass = {
        {"08", 503}, {"09", 500}, {"0L", 403}, {"0P", 403}, {"25", 500}, {"28", 403}, {"2D", 500},
        {"38", 500}, {"39", 500}, {"3B", 500}, {"40", 500}, {"53", 503}, {"54", 500}, {"55", 500},
        {"57", 500}, {"58", 500}, {"F0", 500}, {"HV", 500}, {"P0", 500}, {"XX", 500}};
    if (const auto it = kClass.find(state.substr(0, 2)); it != kClass.end())
        return it->second;
    return 400;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// Pieces are trimmed and empty ones are kept: "a, ,b" gives "a", "" and "b", and an empty text
// gives one empty piece. The result therefore has at least one element, which order() relies on
// when it reads parts[0].
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto pos = s.find(sep, start);
        // When no separator is left, npos - start is still at least the length of the rest, and
        // substr cuts it to the end of the text.
        parts.emplace_back(trim(s.substr(start, pos - start)));
        if (pos == std::string_view::npos)
            break;
        start = pos + 1;
    }
    return parts;
}

// These keys steer the request instead of naming a column. where() turns any other key into a
// filter, so a new control key has to be added here or it would be read as a column.
bool is_reserved_param(const std::string& key) {
    return key == "select" || key == "order" || key == "limit" || key == "offset" ||
           key == "on_conflict" || key == "columns";
}

// Accepts digits only, so "-1", "+5" and an empty text fail. The length is not limited here: a
// number too large for bigint is refused by the cast in the database.
bool is_whole_number(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Translates one request into SQL text over quoted identifiers, with every value bound.
class Translator {
  public:
    // Members are initialised in declaration order, so table_ has to stay declared ahead of
    // qualified_, which quotes it after the argument has been moved away.
    Translator(const PgDatabase& db, std::string table)
        : db_(db), table_(std::move(table)), qualified_("public." + db.quote_identifier(table_)) {}

    // The table prefix is needed in patch(), where the record s has columns of the same names and
    // a bare name would be ambiguous.
    std::string column(const std::string& name) const {
        return db_.quote_identifier(table_) + "." + db_.quote_identifier(name);
    }
    // The number is the list's size after the push: the first value becomes $1, the second $2. The
    // text may use the placeholders in any order, since the number and not the position picks the
    // value.
    std::string placeholder(PgParam value) {
        params_.push_back(std::move(value));
        return "$" + std::to_string(params_.size());
    }
    const std::string& table() const { return qualified_; }
    // Moves the list out, so it comes last, after each part that may add a placeholder.
    std::vector<PgParam> take_params() { return std::move(params_); }

    // "col=op.value" filters joined by "and"; an empty text when there is none.
    HttpResult<std::string> where(const httplib::Params& params) {
        std::string sql;
        // A key may occur several times, and each occurrence adds its own term: block_start=gte.A
        // together with block_start=lt.B becomes a range over $1 and $2.
        for (const auto& [key, expr] : params) {
            if (is_reserved_param(key))
                continue;
            QUORVEL_TRY(term, filter(key, expr));
            sql += (sql.empty() ? " where " : " and ") + term;
        }
        return sql;
    }

    HttpResult<std::string> select_list(const httplib::Params& params) const {
        const auto it = params.find("select");
        if (it == params.end() || trim(it->second) == "*")
            return db_.quote_identifier(table_) + ".*";
        std::string sql;
        for (const auto& name : split(it->second, ',')) {
            // Catches an empty value as well as a stray comma, as in "id,,memo".
            if (name.empty())
                return tracker_core::err(unparsable("select", it->second));
            sql += (sql.empty() ? "" : ", ") + column(name);
        }
        return sql;
    }

    HttpResult<std::string> order(const httplib::Params& params) const {
        const auto it = params.find("order");
        if (it == params.end())
            return std::string();
        std::string sql;
        for (const auto& term : split(it->second, ',')) {
            const auto parts = split(term, '.');
            if (parts[0].empty())
                return tracker_core::err(unparsable("order", it->second));
            std::string item = column(parts[0]);
            // Modifiers are appended in the order given: "block_start.desc.nullslast" yields the
            // quoted column followed by " desc nulls last". Only the map's own texts reach the
            // SQL; an unknown word ends in a 400.
            for (std::size_t i = 1; i < parts.size(); ++i) {
                static const std::map<std::string, std::string> kModifiers = {
                    {"asc", " asc"},
                    {"desc", " desc"},
                    {"nullsfirst", " nulls first"},
                    {"nullslast", " nulls last"}};
                const auto m = kModifiers.find(parts[i]);
                if (m == kModifiers.end())
                    return tracker_core::err(unparsable("order", it->second));
                item += m->second;
            }
            sql += (sql.empty() ? " order by " : ", ") + item;
        }
        return sql;
    }

    HttpResult<std::string> limits(const httplib::Params& params) {
        std::string sql;
        for (const char* key : {"limit", "offset"}) {
            const auto it = params.find(key);
            if (it == params.end())
                continue;
            if (!is_whole_number(trim(it->second)))
                return tracker_core::err(unparsable(key, it->second));
            // The value is bound as text, and the cast settles the parameter's type. After one
            // filter, limit=10 and offset=20 become " limit $2::bigint offset $3::bigint".
            sql += std::string(" ") + key + " " + placeholder(std::string(trim(it->second))) +
                   "::bigint";
        }
        return sql;
    }

  private:
    HttpResult<std::string> filter(const std::string& name, const std::string& expr) {
        // Cuts at the first dot only, so an operand keeps its own dots: "gt.1.5" gives the
        // operator "gt" and the operand "1.5".
        const auto dot = expr.find('.');
        if (dot == std::string::npos)
            return tracker_core::err(unparsable("filter", expr));
        const std::string op = expr.substr(0, dot);
        const std::string operand = expr.substr(dot + 1);
        if (op == "is") {
            // These words become part of the SQL text because IS takes a keyword and not a
            // parameter. "eq.null" goes past this branch and binds the four letters, not an SQL
            // null.
            static const std::map<std::string, std::string> kIs = {{"null", " is null"},
                                                                   {"true", " is true"},
                                                                   {"false", " is false"},
                                                                   {"unknown", " is unknown"}};
            const auto it = kIs.find(operand);
            if (it == kIs.end())
                return tracker_core::err(unparsable("filter", expr));
            return column(name) + it->second;
        }
        static const std::map<std::string, std::string> kOps = {{"eq", " = "}, {"neq", " <> "},
                                                                {"gt", " > "}, {"gte", " >= "},
                                                                {"lt", " < "}, {"lte", " <= "}};
        const auto it = kOps.find(op);
        if (it == kOps.end())
            return tracker_core::err(unparsable("filter", expr));
        return column(name) + it->second + placeholder(operand);
    }

    const PgDatabase& db_;
    std::string table_;
    std::string qualified_;
    std::vector<PgParam> params_;
};

enum class Resolution { None, Merge, Ignore };

// Searches the whole text, since a Prefer header can list several preferences; merge wins when
// both resolutions are named.
Resolution resolution_of(const std::string& prefer) {
    if (prefer.find("resolution=merge-duplicates") != std::string::npos)
        return Resolution::Merge;
    if (prefer.find("resolution=ignore-duplicates") != std::string::npos)
        return Resolution::Ignore;
    return Resolution::None;
}

// The keys every row names, checked against the relation's columns; rows that name other
// keys than the first are refused, as PostgREST refuses them.
HttpResult<std::vector<std::string>> payload_keys(const json& rows, const std::string& table,
                                                  const PgRelation& rel) {
    std::vector<std::string> keys;
    for (const auto& row : rows) {
        if (!row.is_object())
            return tracker_core::err(rest_error(400, "PGRST102", "All object keys must match"));
        std::vector<std::string> these;
        for (const auto& item : row.items())
            these.push_back(item.key());
        std::sort(these.begin(), these.end());
        // The first row is known by its address, which works because the loop walks references
        // into rows. Its sorted keys are the pattern for the rest: a row with id and memo followed
        // by one with only id is refused, since one column list has to serve all rows.
        if (&row == &rows.front())
            keys = these;
        else if (these != keys)
            return tracker_core::err(rest_error(400, "PGRST102", "All object keys must match"));
    }
    for (const auto& key : keys) {
        if (std::find(rel.columns.begin(), rel.columns.end(), key) == rel.columns.end()) {
            return tracker_core::err(rest_error(
                400, "PGRST204",
                "Could not find the '" + key + "' column of '" + table + "' in the schema cache"));
        }
    }
    return keys;
}

// The block columns the devserver's own store keeps; columns a later migration adds take
// their defaults.
constexpr const char* kBlockColumns =
    "id, contract_id, block_start, tracked_secs, source, memo, active_window_title, "
    "screenshot_path, thumbnail_path, screenshot_missing, capture_withheld, captured_at, "
    "deleted_at";

}  // namespace

// The body keeps the SQLSTATE as its code, which storage_refusal() reads later.
HttpError postgrest_answer(const PgError& error) {
    const auto text = [](const std::optional<std::string>& v) -> json {
        return v ? json(*v) : json(nullptr);
    };
    return rest_error(status_of(error.sqlstate), error.sqlstate, error.message, text(error.detail),
                      text(error.hint));
}

// Maps each relation of schema public to its columns and primary key. It takes no lock, so the
// caller must have the connection to itself. The attnum and attisdropped tests leave out system
// and dropped columns. A view has no primary index: the left join gives null, coalesce makes that
// false, and primary_key stays empty.
tracker_core::Result<PgCatalog, std::string> load_catalog(PgDatabase& db) {
    const auto rows = db.exec(
        "select c.relname, a.attname, coalesce(a.attnum = any(i.indkey), false) "
        "from pg_class c join pg_namespace n on n.oid = c.relnamespace "
        "join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped "
        "left join pg_index i on i.indrelid = c.oid and i.indisprimary "
        "where n.nspname = 'public' and c.relkind in ('r', 'v', 'm', 'p') "
        "order by c.relname, a.attnum");
    if (!rows)
        return tracker_core::err("cannot read the catalog: " + rows.error().message);
    PgCatalog catalog;
    // There is one row per column, in column order, as a relation has at most one primary index.
    // None of the three values can be null, which the dereferences rely on.
    for (const auto& row : rows->rows) {
        auto& rel = catalog[*row[0]];
        rel.columns.push_back(*row[1]);
        if (*row[2] == "t")
            rel.primary_key.push_back(*row[1]);
    }
    return catalog;
}

HttpResult<const PgRelation*> PgRest::relation(const std::string& table) const {
    const auto it = catalog_.find(table);
    if (it == catalog_.end()) {
        return tracker_core::err(
            rest_error(404, "PGRST205",
                       "Could not find the table 'public." + table + "' in the schema cache"));
    }
    // Points into catalog_, so it is valid only while that entry exists.
    return &it->second;
}

HttpStatus PgRest::ensure_user(const Principal& who, const std::string& email) {
    // The caller's lock guards known_users_ as well as the connection. The insert below uses the
    // connection's own role, and a user who is already in the table keeps the stored email.
    if (known_users_.count(who.user_id) != 0)
        return tracker_core::ok_unit;
    const auto done = db_.exec(
        "insert into auth.users (id, aud, role, email, created_at, updated_at) "
        "values ($1, 'authenticated', 'authenticated', $2, now(), now()) "
        "on conflict (id) do nothing",
        {who.user_id, email});
    if (!done)
        return tracker_core::err(postgrest_answer(done.error()));
    // Remembered only after the insert worked, so a failed attempt is tried again on the next
    // call.
    known_users_.insert(who.user_id);
    return tracker_core::ok_unit;
}

HttpResult<ordered_json> PgRest::run_as(const Principal& who, const std::string& email,
                                        const Sql& sql) {
    const auto guard = db_.lock();
    // Runs before the transaction begins, so the user row stays even if the statement is rolled
    // back.
    DEVSERVER_CHECK(ensure_user(who, email));
    // Declared after guard and so destroyed before it: on an early return the rollback is sent
    // while the lock is still held.
    PgTransaction tx(db_);
    const json claims = {{"sub", who.user_id},
                         {"role", "authenticated"},
                         {"aud", "authenticated"},
                         {"email", email}};
    // The third argument, true, limits both settings to this transaction, so its end gives the
    // connection back its own role for the next caller.
    const auto setup = tx.exec(
        "select set_config('role', 'authenticated', true), "
        "set_config('request.jwt.claims', $1, true)",
        {claims.dump()});
    if (!setup)
        return tracker_core::err(postgrest_answer(setup.error()));
    const auto rows = tx.exec(sql.text, sql.params);
    if (!rows)
        return tracker_core::err(postgrest_answer(rows.error()));
    // A deferred constraint can still fail here, so the rows already read count only once the
    // commit has gone through.
    const auto committed = tx.commit();
    if (!committed)
        return tracker_core::err(postgrest_answer(committed.error()));
    // An insert or update without "returning" has no rows and answers null. Otherwise the first
    // column must hold JSON text, because parse throws on anything else.
    if (rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0])
        return ordered_json(nullptr);
    return ordered_json::parse(*rows->rows[0][0]);
}

HttpResult<ordered_json> PgRest::select(const Principal& who, const std::string& email,
                                        const std::string& table, const httplib::Params& params) {
    DEVSERVER_CHECK(relation(table));
    Translator t(db_, table);
    QUORVEL_TRY(columns, t.select_list(params));
    QUORVEL_TRY(where, t.where(params));
    QUORVEL_TRY(order, t.order(params));
    QUORVEL_TRY(limits, t.limits(params));
    // The inner select applies filters, order and limits; the outer one packs its rows into a
    // single JSON array. With no rows json_agg gives null, which coalesce turns into []. For
    // select=id and memo=eq.x on a table t, the inner text is select "t"."id" from public."t"
    // where "t"."memo" = $1.
    const std::string text = "select coalesce(json_agg(r), '[]')::text from (select " + columns +
                             " from " + t.table() + where + order + limits + ") r";
    return run_as(who, email, {text, t.take_params()});
}

HttpStatus PgRest::upsert(const Principal& who, const std::string& email, const std::string& table,
                          const httplib::Params& params, const std::string& prefer,
                          const json& body) {
    QUORVEL_TRY(rel, relation(table));
    const json rows = body.is_array() ? body : json::array({body});
    if (rows.empty())
        return tracker_core::ok_unit;
    QUORVEL_TRY(keys, payload_keys(rows, table, *rel));
    Translator t(db_, table);
    // Only the keys the rows name are listed, so other columns take their defaults; without the
    // list, json_populate_recordset would supply null for them. That function also converts each
    // JSON value to its column's type.
    std::string names;
    for (const auto& key : keys)
        names += (names.empty() ? "" : ", ") + db_.quote_identifier(key);
    // No keys: one row of defaults per element, as "insert ... select from" gives.
    std::string text = "insert into " + t.table() + (names.empty() ? "" : " (" + names + ")") +
                       " select " + names + " from json_populate_recordset(null::" + t.table() +
                       ", " + t.placeholder(rows.dump()) + "::json)";
    const auto resolution = resolution_of(prefer);
    if (resolution != Resolution::None) {
        // on_conflict replaces the primary key as the target and does not add to it:
        // on_conflict=contract_id,block_start gives on conflict ("contract_id", "block_start").
        // With no resolution the clause is left out, and a duplicate comes back as 23505 with
        // status 409.
        std::vector<std::string> target = rel->primary_key;
        if (const auto it = params.find("on_conflict"); it != params.end())
            target = split(it->second, ',');
        std::string conflict;
        for (const auto& col : target)
            conflict += (conflict.empty() ? "" : ", ") + db_.quote_identifier(col);
        std::string updates;
        for (const auto& key : keys) {
            updates += (updates.empty() ? "" : ", ") + db_.quote_identifier(key) + " = excluded." +
                       db_.quote_identifier(key);
        }
        text += " on conflict (" + conflict + ")";
        // "do update set" needs at least one column, so rows without keys end in "do nothing" even
        // for a merge. The whole || expression is the condition that picks between the two texts.
        text += resolution == Resolution::Ignore || updates.empty() ? " do nothing"
                                                                    : " do update set " + updates;
    }
    DEVSERVER_CHECK(run_as(who, email, {text, t.take_params()}));
    return tracker_core::ok_unit;
}

HttpStatus PgRest::patch(const Principal& who, const std::string& email, const std::string& table,
                         const httplib::Params& params, const json& body) {
    QUORVEL_TRY(rel, relation(table));
    if (!body.is_object())
        return tracker_core::err(rest_error(400, "PGRST102", "All object keys must match"));
    QUORVEL_TRY(keys, payload_keys(json::array({body}), table, *rel));
    // An empty object changes nothing and succeeds without a statement. Otherwise a key with a
    // null value sets its column to null, while a column the body leaves out keeps its value.
    if (keys.empty())
        return tracker_core::ok_unit;
    Translator t(db_, table);
    std::string sets;
    for (const auto& key : keys) {
        sets += (sets.empty() ? "" : ", ") + db_.quote_identifier(key) + " = s." +
                db_.quote_identifier(key);
    }
    // Takes $1 before the filters are translated, so the first bound filter value gets $2.
    const std::string record = t.placeholder(body.dump());
    QUORVEL_TRY(where, t.where(params));
    const std::string text = "update " + t.table() + " set " + sets +
                             " from json_populate_record(null::" + t.table() + ", " + record +
                             "::json) s" + where;
    DEVSERVER_CHECK(run_as(who, email, {text, t.take_params()}));
    return tracker_core::ok_unit;
}

namespace {

// The storage service's answer to a refused object row.
HttpError storage_refusal(const HttpError& error) {
    // The body comes from postgrest_answer(), so its code is the SQLSTATE. A state other than the
    // two below becomes 500 whatever its earlier status: a lost connection, 08006, arrives as 503
    // and leaves as 500.
    const std::string code = error.body.is_object() ? error.body.value("code", "") : "";
    if (code == "42501")
        return {403, "Unauthorized", "new row violates row-level security policy", nullptr};
    if (code == "23505")
        return {409, "Duplicate", "The resource already exists", nullptr};
    return {500, "internal", error.message, nullptr};
}

}  // namespace

HttpStatus PgRest::write_object(const Principal& who, const std::string& email,
                                const std::string& path, const std::string& content_type,
                                std::size_t size, bool upsert) {
    const json metadata = {{"mimetype", content_type}, {"size", size}};
    std::string text =
        "insert into storage.objects (bucket_id, name, owner, metadata) "
        "values ('tracker-screenshots', $1, $2, $3::jsonb)";
    // Without this clause a second write to the same path breaks the unique key and comes back as
    // 409 Duplicate. With it, the row stays and its metadata, owner and update time are replaced.
    if (upsert)
        text +=
            " on conflict (bucket_id, name) do update set metadata = excluded.metadata, "
            "owner = excluded.owner, updated_at = now()";
    const auto done = run_as(who, email, {text, {path, who.user_id, metadata.dump()}});
    if (!done)
        return tracker_core::err(storage_refusal(done.error()));
    return tracker_core::ok_unit;
}

HttpResult<bool> PgRest::erase_object(const Principal& who, const std::string& email,
                                      const std::string& path) {
    // The comparison is cast to the text true or false, which run_as() parses as a JSON boolean. A
    // path that matches no row gives false and not an error.
    const auto done = run_as(who, email,
                             {"with gone as (delete from storage.objects where bucket_id = "
                              "'tracker-screenshots' and name = $1 returning 1) "
                              "select (count(*) > 0)::text from gone",
                              {path}});
    if (!done)
        return tracker_core::err(storage_refusal(done.error()));
    return *done == true;
}

HttpStatus PgRest::set_ai_summary(const std::string& contract_id, bool enabled) {
    const auto guard = db_.lock();
    // An id that matches no contract also succeeds, as an update of zero rows is no error.
    const auto done = db_.exec("update public.contracts set ai_summary_enabled = $1 where id = $2",
                               {enabled ? "true" : "false", contract_id});
    if (!done)
        return tracker_core::err(postgrest_answer(done.error()));
    return tracker_core::ok_unit;
}

HttpStatus PgRest::record_consents(const Principal& who, const std::string& email,
                                   const json& documents) {
    const auto guard = db_.lock();
    DEVSERVER_CHECK(ensure_user(who, email));
    // documents has to be a JSON array: ["a","b"] gives two rows for the user. A row that would
    // repeat a unique key is skipped, so the stored one stays as it was.
    const auto done = db_.exec(
        "insert into public.policy_consents (user_id, document) "
        "select $1, d from json_array_elements_text($2::json) d on conflict do nothing",
        {who.user_id, documents.dump()});
    if (!done)
        return tracker_core::err(postgrest_answer(done.error()));
    return tracker_core::ok_unit;
}

HttpResult<ordered_json> PgRest::all_time_blocks() {
    const auto guard = db_.lock();
    // An aggregate without "group by" returns exactly one row, and coalesce makes it [] for an
    // empty table, so rows[0][0] holds a value. Blocks come oldest first, and id settles the order
    // of equal starts.
    const auto rows = db_.exec(
        "select coalesce(json_agg(b order by b.block_start, b.id), '[]')::text "
        "from public.time_blocks b");
    if (!rows)
        return tracker_core::err(postgrest_answer(rows.error()));
    return ordered_json::parse(*rows->rows[0][0]);
}

// Copies the local store in two phases: SQLite turns each table into one JSON array, then each
// array is bound as $1 of one insert. Rows already present are skipped and not updated, so a
// repeated run adds only what is new.
tracker_core::Result<tracker_core::Unit, std::string> PgRest::import_from(const Db& store) {
    const auto as_json = [&](const char* sql) {
        auto stmt = store.prepare(sql);
        return stmt.step() ? stmt.text(0) : std::string("[]");
    };
    const std::string users =
        as_json("SELECT json_group_array(json_object('id', id, 'email', email)) FROM users");
    const std::string contracts = as_json(
        "SELECT json_group_array(json_object('id', id, 'user_id', user_id, 'title', title, "
        "'client_name', client_name, 'hourly_rate', hourly_rate, 'weekly_limit_hours', "
        "weekly_limit_hours, 'ai_summary_enabled', ai_summary_enabled, 'status', status)) "
        "FROM contracts");
    const std::string blocks = as_json(
        "SELECT json_group_array(json_object('id', id, 'contract_id', contract_id, "
        "'block_start', block_start, 'tracked_secs', tracked_secs, 'source', source, 'memo', "
        "memo, 'active_window_title', active_window_title, 'screenshot_path', screenshot_path, "
        "'thumbnail_path', thumbnail_path, 'screenshot_missing', screenshot_missing, "
        "'capture_withheld', capture_withheld, 'captured_at', captured_at, 'deleted_at', "
        "deleted_at)) FROM time_blocks");
    const std::string objects = as_json(
        "SELECT json_group_array(json_object('bucket', bucket, 'path', path, 'content_type', "
        "content_type, 'size', size)) FROM objects");
    const auto guard = db_.lock();
    PgTransaction tx(db_);
    // The order matters because later rows refer to earlier ones: contracts name a user_id, blocks
    // a contract_id, and objects find their owner through contracts. For the path "c1/shot.png"
    // split_part gives "c1". Comparing ids as text lets a first part that is no valid id simply
    // match nothing, and the left join then keeps the object with a null owner.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"insert into auth.users (id, aud, role, email, created_at, updated_at) "
         "select id, 'authenticated', 'authenticated', email, now(), now() "
         "from json_to_recordset($1::json) as u(id uuid, email text) on conflict do nothing",
         users},
        {"insert into public.contracts (id, user_id, title, client_name, hourly_rate, "
         "weekly_limit_hours, ai_summary_enabled, status) "
         "select id, user_id, title, client_name, hourly_rate, weekly_limit_hours, "
         "ai_summary_enabled, status from json_populate_recordset(null::public.contracts, "
         "$1::json) r where not exists (select 1 from public.contracts c where c.id = r.id)",
         contracts},
        {"insert into public.time_blocks (" + std::string(kBlockColumns) + ") select " +
             kBlockColumns +
             " from json_populate_recordset(null::public.time_blocks, $1::json) r "
             "where not exists (select 1 from public.time_blocks b where b.id = r.id)",
         blocks},
        {"insert into storage.objects (bucket_id, name, owner, metadata) "
         "select o.bucket, o.path, c.user_id, jsonb_build_object('mimetype', o.content_type, "
         "'size', o.size) from json_to_recordset($1::json) as o(bucket text, path text, "
         "content_type text, size bigint) "
         "left join public.contracts c on c.id::text = split_part(o.path, '/', 1) "
         "on conflict do nothing",
         objects}};
    // One failed step ends the copy, and leaving the function rolls back the steps before it, so
    // no partial copy stays.
    for (const auto& [sql, rows] : steps) {
        const auto done = tx.exec(sql, {rows});
        if (!done)
            return tracker_core::err("cannot copy the demo data: " + done.error().message);
    }
    const auto committed = tx.commit();
    if (!committed)
        return tracker_core::err("cannot copy the demo data: " + committed.error().message);
    return tracker_core::ok_unit;
}

}  // namespace devserver
