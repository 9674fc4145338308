/*
 * Answers PostgREST-style reads, inserts, upserts and patches over the local SQLite store. A read
 * picks a TableDef, whose source query is already limited to the caller's rows, and wraps the
 * columns, filters, order and limit of the query string around it. A write is accepted for
 * time_blocks alone: the JSON is turned into typed RowValues, then each row passes the ownership
 * check and the block rules inside one transaction per request. Column names reach the SQL text
 * from fixed lists, while request values are bound in the order of their question marks. Refusals
 * travel back as HttpError through the result types.
 */
#include "rest.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tracker_core/instant.hpp>
#include <tracker_core/uuid.hpp>
#include <vector>

#include "block_rules.hpp"

namespace devserver {
namespace {

// The column types as PostgreSQL names them in its refusals of a value. Times and dates are
// compared as the text they are stored as.
enum class ColType { Uuid, Text, Integer, BigInt, Real, Bool };

struct Column {
    std::string_view name;
    ColType type;
};

// A table or view as the user sees it: a query over their own rows (:user_id)
// and the columns that may be named in a query string.
struct TableDef {
    std::string_view name;
    // A view, not a copy: it must point at a literal or at one of the static strings in tables(),
    // since the definitions live until the program ends.
    std::string_view source;
    std::vector<Column> columns;
};

// The order here must match kBlockColumns entry for entry, because stored_block and
// all_time_blocks read the result by position and take the name and type from that list. A column
// added to one belongs at the same place in the other.
constexpr std::string_view kBlockColumnsSql =
    "b.id, b.contract_id, b.block_start, b.tracked_secs, b.source, b.memo, "
    "b.active_window_title, b.screenshot_path, b.thumbnail_path, b.screenshot_missing, "
    "b.capture_withheld, b.captured_at, b.deleted_at, b.capture_redacted, b.capture_blurred";

const std::vector<Column> kBlockColumns = {
    {"id", ColType::Uuid},
    {"contract_id", ColType::Uuid},
    {"block_start", ColType::Text},
    {"tracked_secs", ColType::Integer},
    {"source", ColType::Text},
    {"memo", ColType::Text},
    {"active_window_title", ColType::Text},
    {"screenshot_path", ColType::Text},
    {"thumbnail_path", ColType::Text},
    {"screenshot_missing", ColType::Bool},
    {"capture_withheld", ColType::Bool},
    {"captured_at", ColType::Text},
    {"deleted_at", ColType::Text},
    {"capture_redacted", ColType::Bool},
    {"capture_blurred", ColType::Bool},
};

// Totals of the user's non-deleted blocks grouped by contract and a UTC period column;
// amount = tracked hours x the contract's hourly rate.
std::string totals_source(std::string_view period_expr, std::string_view period_name) {
    // The rows of a group share one contract and so one rate; MAX merely makes the rate usable
    // beside SUM. Dividing by 3600.0 keeps the fraction: 5400 seconds at a rate of 40 give 5400 *
    // 40 / 3600.0 = 60. Because of the inner join, a contract without live blocks yields no row at
    // all.
    return "SELECT b.contract_id AS contract_id, " + std::string(period_expr) + " AS " +
           std::string(period_name) +
           ", SUM(b.tracked_secs) AS tracked_secs, "
           "SUM(b.tracked_secs) * MAX(c.hourly_rate) / 3600.0 AS amount "
           "FROM time_blocks b JOIN contracts c ON c.id = b.contract_id "
           "WHERE c.user_id = :user_id AND b.deleted_at IS NULL GROUP BY b.contract_id, " +
           std::string(period_name);
}

// The returned columns keep period_name as a view, so the caller must pass text that outlives
// them, such as the literals used in tables().
std::vector<Column> totals_columns(std::string_view period_name) {
    return {{"contract_id", ColType::Uuid},
            {period_name, ColType::Text},
            {"tracked_secs", ColType::BigInt},
            {"amount", ColType::Real}};
}

// Built once, on the first call. The source strings are static and declared before defs because
// defs holds views of them. The lookups hand out pointers into defs and its columns, which stay
// valid because the vector is never changed afterwards.
const std::vector<TableDef>& tables() {
    static const std::string blocks_source =
        "SELECT " + std::string(kBlockColumnsSql) +
        " FROM time_blocks b JOIN contracts c ON c.id = b.contract_id WHERE c.user_id = :user_id";
    // Each period is named by its first day as text. A block on Sunday the 19th counts for day 19,
    // for the week of Monday the 13th and for the month's 01. The step to weekday 0 leaves a
    // Sunday where it is, so the six days back still reach the Monday of the same week.
    static const std::string daily = totals_source("date(b.block_start_epoch, 'unixepoch')", "day");
    // ISO weeks start on Monday: move to the week's Sunday, then back six days.
    static const std::string weekly =
        totals_source("date(b.block_start_epoch, 'unixepoch', 'weekday 0', '-6 days')", "week");
    static const std::string monthly =
        totals_source("strftime('%Y-%m-01', b.block_start_epoch, 'unixepoch')", "month");
    static const std::vector<TableDef> defs = {
        {"contracts",
         "SELECT id, title, client_name, hourly_rate, weekly_limit_hours, ai_summary_enabled, "
         "status FROM contracts WHERE user_id = :user_id",
         {{"id", ColType::Uuid},
          {"title", ColType::Text},
          {"client_name", ColType::Text},
          {"hourly_rate", ColType::Real},
          {"weekly_limit_hours", ColType::Real},
          {"ai_summary_enabled", ColType::Bool},
          {"status", ColType::Text}}},
        {"time_blocks", blocks_source, kBlockColumns},
        {"contract_daily_totals", daily, totals_columns("day")},
        {"contract_weekly_totals", weekly, totals_columns("week")},
        {"contract_monthly_totals", monthly, totals_columns("month")},
        {"policy_consents",
         "SELECT id, user_id, document, accepted_at FROM policy_consents WHERE user_id = :user_id",
         {{"id", ColType::BigInt},
          {"user_id", ColType::Uuid},
          {"document", ColType::Text},
          {"accepted_at", ColType::Text}}},
    };
    return defs;
}

HttpResult<const TableDef*> find_table(const std::string& name) {
    for (const auto& def : tables()) {
        if (def.name == name)
            return &def;
    }
    return tracker_core::err(postgrest_error(
        404, "PGRST205", "Could not find the table 'public." + name + "' in the schema cache"));
}

// Names from the query string pass through here before they are used in SQL. Callers write the
// name of the matched Column, not the request's text, so only listed columns can appear in a
// statement.
HttpResult<const Column*> find_column(const TableDef& def, std::string_view name) {
    for (const auto& col : def.columns) {
        if (col.name == name)
            return &col;
    }
    return tracker_core::err(postgrest_error(
        400, "42703",
        "column " + std::string(def.name) + "." + std::string(name) + " does not exist"));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// Returns at least one part, even for empty text, which is why build_order may read parts[0]
// unchecked. Empty parts are kept: "id,,memo" gives "id", "" and "memo", and the empty name is
// then refused by find_column.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto pos = s.find(sep, start);
        // For the last part pos is npos, and substr cuts the oversized length down to what is
        // left.
        parts.push_back(trim(s.substr(start, pos - start)));
        if (pos == std::string_view::npos)
            break;
        start = pos + 1;
    }
    return parts;
}

// PostgreSQL's refusal of a text its type cannot read (invalid_text_representation).
HttpError unreadable(std::string_view type, std::string_view text) {
    return postgrest_error(
        400, "22P02",
        "invalid input syntax for type " + std::string(type) + ": \"" + std::string(text) + "\"");
}

// Tells a number that is too large from text that is no number. For "integer", "3000000000" parses
// but exceeds the high bound and gives 22003, while "12x" gives 22P02. For "bigint" the bounds
// span the whole 64-bit type, so there only from_chars itself can report the overflow.
HttpResult<SqlValue> whole_number(std::string_view type, std::int64_t low, std::int64_t high,
                                  std::string_view text) {
    std::string_view digits = text;
    // from_chars does not accept a leading plus sign, so it is taken off first; the messages still
    // quote the text as it was sent.
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range || (ec == std::errc{} && (v < low || v > high))) {
        // Out of range is reported only when the digits reach the end of the text. "3000000000x"
        // falls through to the syntax refusal below.
        if (end == digits.data() + digits.size()) {
            return tracker_core::err(postgrest_error(400, "22003",
                                                     "value \"" + std::string(text) +
                                                         "\" is out of range for type " +
                                                         std::string(type)));
        }
    }
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty())
        return tracker_core::err(unreadable(type, text));
    return SqlValue::of(v);
}

// The spellings of true and false that PostgreSQL reads, in any case.
std::optional<bool> boolean_of(std::string_view text) {
    std::string lower;
    for (const char c : trim(text))
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::map<std::string, bool> kSpellings = {
        {"t", true},  {"true", true},   {"y", true},  {"yes", true}, {"on", true},   {"1", true},
        {"f", false}, {"false", false}, {"n", false}, {"no", false}, {"off", false}, {"0", false}};
    const auto it = kSpellings.find(lower);
    if (it == kSpellings.end())
        return std::nullopt;
    return it->second;
}

// A filter's operand read as the column's type, refused as PostgreSQL refuses the cast.
HttpResult<SqlValue> typed_value(const Column& col, std::string_view text) {
    switch (col.type) {
        case ColType::Text:
            return SqlValue::of(std::string(text));
        // The operand is rewritten as to_string spells it, the same form uuid_value stores, so the
        // comparison in SQL does not depend on how the caller wrote the id.
        case ColType::Uuid: {
            const auto parsed = tracker_core::Uuid::parse(std::string(text));
            if (!parsed)
                return tracker_core::err(unreadable("uuid", text));
            return SqlValue::of(parsed->to_string());
        }
        case ColType::Integer:
            return whole_number("integer", INT32_MIN, INT32_MAX, text);
        case ColType::BigInt:
            return whole_number("bigint", INT64_MIN, INT64_MAX, text);
        case ColType::Real: {
            double v = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // The number must use up the whole operand; "1.5h" stops at the h and is refused
            // instead of being read as 1.5.
            if (ec != std::errc{} || end != text.data() + text.size())
                return tracker_core::err(unreadable("double precision", text));
            return SqlValue::of(v);
        }
        case ColType::Bool: {
            const auto value = boolean_of(text);
            if (!value)
                return tracker_core::err(unreadable("boolean", text));
            return SqlValue::of(*value);
        }
    }
    return tracker_core::err(unreadable("text", text));
}

// One "col=op.value" filter as SQL over the source's columns, with its bound values.
struct WhereClause {
    // Holds zero or more conditions, each starting with " AND ", so it has to follow an existing
    // WHERE condition. The question marks in sql and the entries in values must stay equal in
    // number and order.
    std::string sql;
    std::vector<SqlValue> values;
};

// PostgREST's refusal of a filter it cannot parse.
HttpError unparsable_filter(const std::string& expr) {
    return postgrest_error(400, "PGRST100", "failed to parse filter (" + expr + ")");
}

HttpStatus add_filter(const TableDef& def, const std::string& name, const std::string& expr,
                      WhereClause& where) {
    QUORVEL_TRY(col, find_column(def, name));
    // Only the first dot separates the operator, so "eq.a.b" compares with "a.b". As an example,
    // tracked_secs=gte.600 appends AND "tracked_secs" >= ? and binds 600.
    const auto dot = expr.find('.');
    if (dot == std::string::npos) {
        return tracker_core::err(unparsable_filter(expr));
    }
    const std::string op = expr.substr(0, dot);
    const std::string_view operand = std::string_view(expr).substr(dot + 1);
    static const std::map<std::string, std::string> kOps = {
        {"eq", "="}, {"neq", "<>"}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
    const std::string quoted = "\"" + std::string(col->name) + "\"";
    // IS NULL needs its own branch because a comparison with a bound null is never true in SQL. It
    // adds no question mark and therefore no value.
    if (op == "is") {
        if (operand == "null") {
            where.sql += " AND " + quoted + " IS NULL";
            return tracker_core::ok_unit;
        }
        if (operand == "true" || operand == "false") {
            where.sql += " AND " + quoted + " = ?";
            where.values.push_back(SqlValue::of(operand == "true"));
            return tracker_core::ok_unit;
        }
        return tracker_core::err(unparsable_filter(expr));
    }
    const auto it = kOps.find(op);
    if (it == kOps.end())
        return tracker_core::err(unparsable_filter(expr));
    // The operand is converted before anything is appended, so a refused filter leaves no question
    // mark without its value.
    QUORVEL_TRY(value, typed_value(*col, operand));
    where.sql += " AND " + quoted + " " + it->second + " ?";
    where.values.push_back(std::move(value));
    return tracker_core::ok_unit;
}

// Keys listed here are not taken for filters. Any other key is looked up as a column, so a
// misspelt parameter is refused with 42703 and not silently ignored.
bool is_reserved_param(const std::string& key) {
    return key == "select" || key == "order" || key == "limit" || key == "offset" ||
           key == "on_conflict" || key == "columns";
}

HttpResult<WhereClause> build_where(const TableDef& def, const httplib::Params& params) {
    WhereClause where;
    // Params may hold a key several times, and each occurrence adds a condition. That is how a
    // range is asked for: block_start=gte.X together with block_start=lt.Y keeps the rows that
    // meet both.
    for (const auto& [key, value] : params) {
        if (is_reserved_param(key))
            continue;
        DEVSERVER_CHECK(add_filter(def, key, value, where));
    }
    return where;
}

HttpResult<std::vector<const Column*>> build_select(const TableDef& def,
                                                    const httplib::Params& params) {
    std::vector<const Column*> cols;
    const auto it = params.find("select");
    // The star stands for all columns only when it is the whole value. In a list such as "*,id" it
    // is looked up as a column name and refused.
    if (it == params.end() || trim(it->second) == "*") {
        for (const auto& col : def.columns)
            cols.push_back(&col);
        return cols;
    }
    for (const auto name : split(it->second, ',')) {
        QUORVEL_TRY(col, find_column(def, name));
        cols.push_back(col);
    }
    return cols;
}

// Gives empty text when no order is asked for, so the result can be appended as it is. A direction
// sets dir, and a nulls modifier is added behind it: "day.desc.nullslast,amount" becomes ORDER BY
// "day" DESC NULLS LAST, "amount" ASC.
HttpResult<std::string> build_order(const TableDef& def, const httplib::Params& params) {
    const auto it = params.find("order");
    if (it == params.end())
        return std::string();
    std::string sql;
    for (const auto term : split(it->second, ',')) {
        const auto parts = split(term, '.');
        QUORVEL_TRY(col, find_column(def, parts[0]));
        std::string dir = " ASC";
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (parts[i] == "desc") {
                dir = " DESC";
            } else if (parts[i] == "nullsfirst") {
                dir += " NULLS FIRST";
            } else if (parts[i] == "nullslast") {
                dir += " NULLS LAST";
            } else if (parts[i] != "asc") {
                return http_error(400, "bad_order", "unknown order modifier");
            }
        }
        sql += (sql.empty() ? " ORDER BY \"" : ", \"") + std::string(col->name) + "\"" + dir;
    }
    return sql;
}

// Must run after build_where, because it appends its numbers to the same value list and its
// question marks stand last in the statement. The fixed key order puts LIMIT before OFFSET:
// limit=10 and offset=20 give " LIMIT ? OFFSET ?" with 10, then 20.
HttpResult<std::string> build_limit(const httplib::Params& params, WhereClause& where) {
    std::string sql;
    for (const char* key : {"limit", "offset"}) {
        const auto it = params.find(key);
        if (it == params.end())
            continue;
        std::int64_t n = -1;
        const auto& text = it->second;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc{} || end != text.data() + text.size() || n < 0) {
            return http_error(400, "bad_limit", std::string(key) + " must be a whole number");
        }
        // SQLite takes OFFSET only behind a LIMIT, and a negative limit means no bound. An offset
        // alone therefore becomes " LIMIT -1 OFFSET ?".
        if (std::string_view(key) == "offset" && sql.empty())
            sql = " LIMIT -1";
        sql += std::string(std::string_view(key) == "limit" ? " LIMIT ?" : " OFFSET ?");
        where.values.push_back(SqlValue::of(n));
    }
    return sql;
}

nlohmann::ordered_json read_value(const Stmt& stmt, int index, ColType type) {
    // Null is tested before the type, since a null flag would otherwise have to be read as a
    // number and could come out as false.
    if (stmt.is_null(index))
        return nullptr;
    switch (type) {
        case ColType::Uuid:
        case ColType::Text:
            return stmt.text(index);
        case ColType::Integer:
        case ColType::BigInt:
            return stmt.integer(index);
        case ColType::Real:
            return stmt.real(index);
        case ColType::Bool:
            return stmt.integer(index) != 0;
    }
    return nullptr;
}

// ---- writing time blocks -------------------------------------------------------------
//
// A written row passes the backend's rules in the order PostgreSQL applies them: the values'
// types as the body is read, then per row the slot trigger, the row-level security check, the
// check constraints and the primary key. Each refusal is answered in PostgREST's form.

// A value the column's type cannot take (PostgreSQL's invalid_text_representation).
HttpError bad_value(const std::string& type, const nlohmann::json& v) {
    // A string is quoted without its JSON quotes and anything else as its JSON text, so the
    // message shows "abc" for a string and "12" for a number.
    const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
    return postgrest_error(400, "22P02",
                           "invalid input syntax for type " + type + ": \"" + text + "\"");
}

HttpError bad_row(const std::string& what) {
    return postgrest_error(400, "PGRST102", what);
}

HttpResult<SqlValue> uuid_value(const nlohmann::json& v) {
    if (!v.is_string())
        return tracker_core::err(bad_value("uuid", v));
    auto parsed = tracker_core::Uuid::parse(v.get<std::string>());
    // Besides parsing, the text must have 36 characters, the length of the hyphenated form. A
    // filter operand in typed_value has no such length test.
    if (!parsed || v.get<std::string>().size() != 36)
        return tracker_core::err(bad_value("uuid", v));
    return SqlValue::of(parsed->to_string());
}

// The instant is parsed and written again in one form, so stored times can be compared as text:
// 10:00 at +02:00 is kept as 08:00 with Z. A null is accepted only where the caller says the
// column may hold one.
HttpResult<SqlValue> instant_value(const nlohmann::json& v, bool nullable) {
    if (v.is_null() && nullable)
        return SqlValue::null();
    const auto parsed = v.is_string() ? tracker_core::parse_rfc3339_instant(v.get<std::string>())
                                      : tracker_core::Result<tracker_core::Instant, std::string>(
                                            tracker_core::err(std::string("not text")));
    if (!parsed)
        return tracker_core::err(bad_value("timestamp with time zone", v));
    return SqlValue::of(tracker_core::format_rfc3339_z(*parsed));
}

HttpResult<SqlValue> integer_value(const nlohmann::json& v) {
    if (!v.is_number_integer())
        return tracker_core::err(bad_value("integer", v));
    // Unsigned numbers are compared as unsigned first, because one above the signed 64-bit range
    // would change its value when read as int64. A number such as 600.0 does not get this far: it
    // is a JSON float and was refused above.
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT32_MAX
                                             : v.get<std::int64_t>() >= INT32_MIN &&
                                                   v.get<std::int64_t>() <= INT32_MAX;
    if (!fits) {
        return http_error(400, "22003",
                          "value \"" + v.dump() + "\" is out of range for type integer");
    }
    return SqlValue::of(v.get<std::int64_t>());
}

// Serves as the list of columns a body may set and as their type check. Anything else is refused
// with PGRST204, including block_start_epoch, which is derived from block_start and cannot be
// sent. The keys that pass are later written into SQL as column names.
HttpResult<SqlValue> block_value(const std::string& key, const nlohmann::json& v) {
    if (key == "id" || key == "contract_id")
        return uuid_value(v);
    if (key == "block_start")
        return instant_value(v, false);
    if (key == "captured_at" || key == "deleted_at")
        return instant_value(v, true);
    if (key == "tracked_secs")
        return integer_value(v);
    if (key == "source") {
        if (!v.is_string())
            return tracker_core::err(bad_value("text", v));
        return SqlValue::of(v.get<std::string>());
    }
    if (key == "screenshot_missing" || key == "capture_withheld" || key == "capture_redacted" ||
        key == "capture_blurred") {
        if (!v.is_boolean())
            return tracker_core::err(bad_value("boolean", v));
        return SqlValue::of(v.get<bool>());
    }
    if (key == "memo" || key == "active_window_title" || key == "screenshot_path" ||
        key == "thumbnail_path") {
        if (v.is_null())
            return SqlValue::null();
        if (!v.is_string())
            return tracker_core::err(bad_value("text", v));
        return SqlValue::of(v.get<std::string>());
    }
    return tracker_core::err(postgrest_error(
        400, "PGRST204",
        "Could not find the '" + key + "' column of 'time_blocks' in the schema cache"));
}

HttpResult<RowValues> parse_block_values(const nlohmann::json& row) {
    if (!row.is_object())
        return tracker_core::err(bad_row("a row must be a JSON object"));
    RowValues values;
    for (const auto& [key, v] : row.items()) {
        QUORVEL_TRY(value, block_value(key, v));
        values[key] = std::move(value);
    }
    if (const auto it = values.find("block_start"); it != values.end()) {
        auto parsed = tracker_core::parse_rfc3339_instant(it->second.text);
        // The result is used unchecked because instant_value has just written this text and allows
        // no null for block_start. Storing the epoch next to the text keeps the two in step; the
        // totals and the admin order read the epoch, with fractions of a second rounded down.
        values["block_start_epoch"] = SqlValue::of(tracker_core::floor_epoch_seconds(*parsed));
    }
    return values;
}

// The row an insert writes: the columns the body names, the others at their defaults (the
// flags false, the rest null). The not-null columns without a default stay missing.
RowValues with_defaults(const RowValues& given) {
    RowValues row = given;
    // emplace leaves an existing key alone, so a value the body gave is not replaced by its
    // default.
    for (const char* flag :
         {"screenshot_missing", "capture_withheld", "capture_redacted", "capture_blurred"})
        row.emplace(flag, SqlValue::of(false));
    for (const char* column : {"memo", "active_window_title", "screenshot_path", "thumbnail_path",
                               "captured_at", "deleted_at"})
        row.emplace(column, SqlValue::null());
    return row;
}

// A request's rows name one set of columns, as PostgREST requires of a bulk insert.
HttpStatus check_same_keys(const nlohmann::json& rows) {
    // A single object, an empty array and a first entry that is no object pass here; the last of
    // these is refused later by parse_block_values.
    if (!rows.is_array() || rows.empty() || !rows.front().is_object())
        return tracker_core::ok_unit;
    for (const auto& row : rows) {
        // Equal size together with every key of the first row being present means the key sets are
        // the same, so no comparison in the other direction is needed.
        bool same = row.is_object() && row.size() == rows.front().size();
        for (const auto& item : rows.front().items())
            same = same && row.contains(item.key());
        if (!same)
            return tracker_core::err(bad_row("All object keys must match"));
    }
    return tracker_core::ok_unit;
}

// The owner of a stored block's contract, if the block exists.
std::optional<std::string> block_owner(const Db& db, const std::string& block_id) {
    auto stmt = db.prepare(
        "SELECT c.user_id FROM time_blocks b JOIN contracts c ON c.id = b.contract_id "
        "WHERE b.id = ?1");
    stmt.bind(1, SqlValue::of(block_id));
    if (!stmt.step())
        return std::nullopt;
    return stmt.text(0);
}

// A stored block as the values of its columns.
RowValues stored_block(const Db& db, const std::string& block_id) {
    auto stmt = db.prepare("SELECT " + std::string(kBlockColumnsSql) +
                           ", b.block_start_epoch FROM time_blocks b WHERE b.id = ?1");
    stmt.bind(1, SqlValue::of(block_id));
    RowValues row;
    if (!stmt.step())
        return row;
    // Runs one step past the list on purpose: the query adds block_start_epoch behind the listed
    // columns. On that step "last" is tested before kBlockColumns[i], so the list is not read
    // beyond its end.
    for (std::size_t i = 0; i <= kBlockColumns.size(); ++i) {
        const int col = static_cast<int>(i);
        const bool last = i == kBlockColumns.size();
        const std::string name = last ? "block_start_epoch" : std::string(kBlockColumns[i].name);
        const bool integer = last || kBlockColumns[i].type == ColType::Integer ||
                             kBlockColumns[i].type == ColType::Bool;
        row[name] = stmt.is_null(col) ? SqlValue::null()
                    : integer         ? SqlValue::of(stmt.integer(col))
                                      : SqlValue::of(stmt.text(col));
    }
    return row;
}

enum class Resolution { None, Merge, Ignore };

// Looks for the text anywhere in the header, which may carry other preferences too. If both
// resolutions are named, merging wins.
Resolution resolution_of(const std::string& prefer) {
    if (prefer.find("resolution=merge-duplicates") != std::string::npos)
        return Resolution::Merge;
    if (prefer.find("resolution=ignore-duplicates") != std::string::npos)
        return Resolution::Ignore;
    return Resolution::None;
}

HttpError duplicate_key(const std::string& id) {
    return postgrest_error(409, "23505",
                           "duplicate key value violates unique constraint \"time_blocks_pkey\"",
                           "Key (id)=(" + id + ") already exists.");
}

// One row of an insert or upsert, through the rules in PostgreSQL's order; an existing row of
// the same id is merged (or kept) only when it is the caller's, and a merge sets only the
// columns the body names.
HttpStatus insert_block(const Db& db, const Principal& who, const RowValues& given,
                        Resolution resolution) {
    const RowValues values = with_defaults(given);
    // Ownership is asked before check_not_null has run, so contract_id may still be missing here.
    // It is then looked up as empty text, because at() would throw.
    const std::string contract =
        values.count("contract_id") != 0 ? values.at("contract_id").text : std::string();
    if (!user_owns_contract(db, who.user_id, contract))
        return tracker_core::err(row_security_refusal(false));
    DEVSERVER_CHECK(check_not_ahead(values, std::chrono::system_clock::now()));
    DEVSERVER_CHECK(check_slot_limit(db, values));
    DEVSERVER_CHECK(check_not_null(values));
    DEVSERVER_CHECK(check_block_constraints(values));
    // Read only after check_not_null, since with_defaults does not fill in id and at() throws on a
    // missing key.
    const std::string& id = values.at("id").text;
    const auto owner = block_owner(db, id);
    // A taken id is looked up first so that the conflict can be answered in PostgREST's form with
    // the id in the details, before the INSERT would fail on the key.
    if (owner && resolution == Resolution::None)
        return tracker_core::err(duplicate_key(id));
    if (owner && resolution == Resolution::Merge && *owner != who.user_id)
        return tracker_core::err(row_security_refusal(true));

    std::string cols;
    std::string marks;
    std::string updates;
    std::vector<SqlValue> bound;
    // Builds the column list, the marks and the bound values in one pass, which keeps their order
    // the same. Only columns the body named go into updates: if it gave id, contract_id and memo,
    // a merge sets contract_id and memo and leaves the stored flags alone, although the INSERT
    // part carries their defaults.
    for (const auto& [name, value] : values) {
        cols += (cols.empty() ? "" : ", ") + name;
        marks += marks.empty() ? "?" : ", ?";
        if (name != "id" && given.count(name) != 0)
            updates += (updates.empty() ? "" : ", ") + name + " = excluded." + name;
        bound.push_back(value);
    }
    std::string sql = "INSERT INTO time_blocks (" + cols + ") VALUES (" + marks + ")";
    if (resolution == Resolution::Merge && !updates.empty())
        sql += " ON CONFLICT(id) DO UPDATE SET " + updates;
    // DO UPDATE SET with an empty list would not be valid SQL, so a merge with nothing to set
    // keeps the stored row just as ignoring does.
    if (resolution == Resolution::Ignore || (resolution == Resolution::Merge && updates.empty()))
        sql += " ON CONFLICT(id) DO NOTHING";
    db.prepare(sql).bind_all(bound).run();
    return tracker_core::ok_unit;
}

// The conflict clause written by insert_block is always on id, so that is the one target accepted.
// Leaving the parameter out means the same.
HttpStatus check_conflict_target(const httplib::Params& params) {
    const auto it = params.find("on_conflict");
    if (it == params.end() || trim(it->second) == "id")
        return tracker_core::ok_unit;
    return http_error(400, "42P10",
                      "there is no unique or exclusion constraint matching the ON CONFLICT "
                      "specification");
}

// The columns a PATCH sets: some of the block's keys, never "id".
HttpResult<RowValues> parse_patch_values(const nlohmann::json& body) {
    // Values are checked as for an insert, and a new block_start brings its block_start_epoch
    // along. The refusal of an empty body matters to update_block, whose SET list would otherwise
    // be empty.
    QUORVEL_TRY(values, parse_block_values(body));
    if (values.empty())
        return http_error(400, "invalid_row", "nothing to update");
    if (values.count("id") != 0)
        return http_error(400, "invalid_row", "id cannot be changed");
    return values;
}

// Setting any of these columns fires the slot trigger, as its "update of" list says.
bool touches_slot(const RowValues& values) {
    for (const char* name : {"block_start", "tracked_secs", "contract_id", "deleted_at"}) {
        if (values.count(name) != 0)
            return true;
    }
    return false;
}

// One matched row of a PATCH: the stored row with the new values passes the slot trigger (when
// the update names its columns), the row-level security check and the check constraints.
HttpStatus update_block(const Db& db, const Principal& who, const std::string& id,
                        const RowValues& values) {
    // The id must belong to a stored block; for an unknown one stored_block returns an empty row
    // and the at() calls below would throw.
    RowValues merged = stored_block(db, id);
    // Sending the block_start that is already stored is no move. Such a PATCH skips
    // check_not_ahead, so other columns can be changed along with it.
    const bool moved = values.count("block_start") != 0 &&
                       values.at("block_start").text != merged.at("block_start").text;
    for (const auto& [name, value] : values)
        merged[name] = value;
    // The row was found among the caller's own, but this looks at the contract after the change,
    // which stops a block from being moved into another user's contract.
    if (!user_owns_contract(db, who.user_id, merged.at("contract_id").text))
        return tracker_core::err(row_security_refusal(false));
    if (moved)
        DEVSERVER_CHECK(check_not_ahead(merged, std::chrono::system_clock::now()));
    // Asks about the body's values and not the merged row, which names every column and would make
    // the answer yes each time.
    if (touches_slot(values))
        DEVSERVER_CHECK(check_slot_limit(db, merged));
    DEVSERVER_CHECK(check_block_constraints(merged));
    std::string sets;
    std::vector<SqlValue> bound;
    for (const auto& [name, value] : values) {
        sets += (sets.empty() ? "" : ", ") + name + " = ?";
        bound.push_back(value);
    }
    // The id is bound last because its question mark stands behind those of the SET list. Only the
    // columns of the body are written; the merged row serves the checks alone.
    bound.push_back(SqlValue::of(id));
    db.prepare("UPDATE time_blocks SET " + sets + " WHERE id = ?").bind_all(bound).run();
    return tracker_core::ok_unit;
}

HttpStatus require_blocks_table(const std::string& table) {
    // An unknown table is answered with 404 here, before the question of rights. A known one other
    // than time_blocks gives 403, such as "permission denied for view contract_daily_totals".
    QUORVEL_TRY(def, find_table(table));
    if (def->name != "time_blocks") {
        // Users hold only the read right on the other tables and on the views.
        const bool view = def->name.find("_totals") != std::string_view::npos;
        return tracker_core::err(postgrest_error(
            403, "42501",
            std::string("permission denied for ") + (view ? "view " : "table ") + table));
    }
    return tracker_core::ok_unit;
}

}  // namespace

HttpResult<nlohmann::ordered_json> rest_select(const Db& db, const Principal& who,
                                               const std::string& table,
                                               const httplib::Params& params) {
    QUORVEL_TRY(def, find_table(table));
    QUORVEL_TRY(cols, build_select(*def, params));
    QUORVEL_TRY(where, build_where(*def, params));
    QUORVEL_TRY(order, build_order(*def, params));
    QUORVEL_TRY(limit, build_limit(params, where));
    std::string list;
    for (const auto* col : cols)
        list += (list.empty() ? "\"" : ", \"") + std::string(col->name) + "\"";
    // The source is a subquery, so filters and order see only its listed columns and the caller's
    // rows. The condition 1 = 1 gives the " AND ..." parts something to follow.
    const std::string sql = "SELECT " + list + " FROM (" + std::string(def->source) +
                            ") WHERE 1 = 1" + where.sql + order + limit;
    auto stmt = db.prepare(sql);
    // The source names :user_id ahead of the unnamed marks, which then take the filter values and
    // after them limit and offset, as collected in where.values.
    stmt.bind_named(":user_id", SqlValue::of(who.user_id)).bind_unnamed(where.values);
    auto rows = nlohmann::ordered_json::array();
    while (stmt.step()) {
        auto row = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < cols.size(); ++i) {
            // The position in cols is also the position in the SELECT list, and cols gives the
            // type to read. The ordered object keeps the keys in the order the caller selected
            // them.
            row[std::string(cols[i]->name)] = read_value(stmt, static_cast<int>(i), cols[i]->type);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

HttpStatus rest_upsert(const Db& db, const Principal& who, const std::string& table,
                       const httplib::Params& params, const std::string& prefer,
                       const nlohmann::json& body) {
    DEVSERVER_CHECK(require_blocks_table(table));
    DEVSERVER_CHECK(check_conflict_target(params));
    DEVSERVER_CHECK(check_same_keys(body));
    std::vector<RowValues> rows;
    // A single object is wrapped in an array so that both forms share one path. All rows are
    // parsed before the transaction opens, so a value of the wrong type is refused before any row
    // is checked against the store. An empty array writes nothing and succeeds.
    for (const auto& row : body.is_array() ? body : nlohmann::json::array({body})) {
        QUORVEL_TRY(values, parse_block_values(row));
        rows.push_back(std::move(values));
    }
    // Rows are written one after another, each seeing the ones before it; any refusal
    // undoes the whole request.
    Transaction tx(db);
    for (const auto& values : rows) {
        DEVSERVER_CHECK(insert_block(db, who, values, resolution_of(prefer)));
    }
    tx.commit();
    return tracker_core::ok_unit;
}

HttpStatus rest_patch(const Db& db, const Principal& who, const std::string& table,
                      const httplib::Params& params, const nlohmann::json& body) {
    DEVSERVER_CHECK(require_blocks_table(table));
    QUORVEL_TRY(values, parse_patch_values(body));
    QUORVEL_TRY(def, find_table(table));
    QUORVEL_TRY(where, build_where(*def, params));
    // Only real filters count: limit, order and the other reserved keys add nothing to where.sql.
    // A PATCH with limit=1 alone is therefore refused, and it does not fall back to updating all
    // of the caller's blocks.
    if (where.sql.empty()) {
        return http_error(400, "missing_filter", "PATCH needs a filter such as id=eq.<uuid>");
    }
    // Only the caller's rows that match the filters are updated.
    auto matched = db.prepare("SELECT id FROM (" + std::string(def->source) + ") WHERE 1 = 1" +
                              where.sql + " ORDER BY id");
    matched.bind_named(":user_id", SqlValue::of(who.user_id)).bind_unnamed(where.values);
    // The ids are collected before the first update, so no write takes place while the query over
    // the same table is still being stepped. If none match, the request succeeds without a change.
    std::vector<std::string> ids;
    while (matched.step())
        ids.push_back(matched.text(0));
    Transaction tx(db);
    for (const auto& id : ids) {
        DEVSERVER_CHECK(update_block(db, who, id, values));
    }
    tx.commit();
    return tracker_core::ok_unit;
}

// Applies no user filter and includes deleted blocks, so whoever calls this has to decide
// beforehand that the requester may see every user's rows.
nlohmann::ordered_json all_time_blocks(const Db& db) {
    auto stmt = db.prepare("SELECT " + std::string(kBlockColumnsSql) +
                           " FROM time_blocks b ORDER BY b.block_start_epoch, b.id");
    auto rows = nlohmann::ordered_json::array();
    while (stmt.step()) {
        auto row = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < kBlockColumns.size(); ++i) {
            row[std::string(kBlockColumns[i].name)] =
                read_value(stmt, static_cast<int>(i), kBlockColumns[i].type);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace devserver
