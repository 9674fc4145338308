/*
 * Judges one time block row and words each refusal as PostgreSQL and PostgREST would. The checks
 * read the row through value_of and return either ok_unit or an error built by postgrest_error,
 * stopping at the first rule that is broken. They keep no state between calls, and only
 * check_slot_limit reads the database. check_block_constraints reads the source, start and seconds
 * without testing them for null, so check_not_null belongs before it.
 */
#include "block_rules.hpp"

#include <cctype>
#include <cstdio>

namespace devserver {
namespace {

// Both the length of a slot and the most seconds it may hold. The refusal text in check_slot_limit
// writes the number out, so a change here has to be repeated there.
constexpr std::int64_t kSlotSecs = 600;
// One slot ahead of the clock, and 15 minutes for a device clock that runs fast.
constexpr auto kAheadAllowed = std::chrono::seconds(kSlotSecs) + std::chrono::minutes(15);

// A column missing from the row reads the same as one holding null. The reference points into the
// row or at the static null, so it must not outlive the row.
const SqlValue& value_of(const RowValues& row, const std::string& name) {
    static const SqlValue null_value = SqlValue::null();
    const auto it = row.find(name);
    return it == row.end() ? null_value : it->second;
}

// PostgreSQL leaves out the "Failing row contains" detail when row-level security applies to the
// writer, as it does to every user of this table.
HttpError check_violation(const char* constraint) {
    // The details argument keeps its null default, which is how the left-out detail reaches the
    // client.
    return postgrest_error(400, "23514",
                           std::string("new row for relation \"time_blocks\" violates check "
                                       "constraint \"") +
                               constraint + "\"");
}

// in_contract_folder uses this for the later characters of a segment too, where it admits the dot
// as well. The cast is needed because isalnum is undefined for the negative values a signed char
// can hold.
bool is_segment_start(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// The folder rule of the object paths: the contract id, then one or more "/"-separated
// segments of letters, digits, ".", "_" and "-" that do not start with a dot.
bool in_contract_folder(const std::string& path, const std::string& contract_id) {
    // A bare contract id names no object and is refused. The prefix alone settles nothing: for
    // contract "ab" the path "abc/x" gets past this test and fails in the loop, where a "/" has to
    // come next.
    if (!path.starts_with(contract_id) || path.size() == contract_id.size())
        return false;
    std::string_view rest = std::string_view(path).substr(contract_id.size());
    while (!rest.empty()) {
        // Each round needs a slash and a valid first character, which rules out empty segments, a
        // trailing slash and "..": "ab/x/../y" fails in its second round. The size test has to
        // come before rest[1] is read.
        if (rest.front() != '/' || rest.size() < 2 || !is_segment_start(rest[1]))
            return false;
        rest.remove_prefix(2);
        while (!rest.empty() && rest.front() != '/') {
            if (!is_segment_start(rest.front()) && rest.front() != '.')
                return false;
            rest.remove_prefix(1);
        }
    }
    return true;
}

bool path_passes(const RowValues& row, const char* column) {
    // A null path passes, as it does in a PostgreSQL check constraint, which fails only when its
    // expression is false.
    const SqlValue& path = value_of(row, column);
    return path.kind == SqlValue::Kind::Null ||
           in_contract_folder(path.text, value_of(row, "contract_id").text);
}

bool on_grid(const SqlValue& start) {
    const auto parsed = tracker_core::parse_rfc3339_instant(start.text);
    if (!parsed)
        return false;
    // PostgreSQL keeps microseconds; a fraction below that is rounded away.
    const auto micros = std::chrono::round<std::chrono::microseconds>(parsed->time_since_epoch());
    // The cast drops the fraction, so the comparison holds for whole seconds only. 10:20:00 is
    // 37200 seconds into its day, exactly 62 slots; 10:25:00 leaves 300 over and fails. A day is a
    // whole number of slots, so counting from the epoch gives the same grid every day.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(micros);
    return micros == whole && whole.count() % kSlotSecs == 0;
}

}  // namespace

HttpError postgrest_error(int status, std::string sqlstate, std::string message,
                          nlohmann::json details) {
    // The error takes copies because both strings are moved into the body afterwards. send_error
    // sends that body whole instead of its own two-key form.
    HttpError error{status, sqlstate, message};
    error.body = {{"code", std::move(sqlstate)},
                  {"details", std::move(details)},
                  {"hint", nullptr},
                  {"message", std::move(message)}};
    return error;
}

std::string pg_timestamptz(tracker_core::Instant t) {
    using namespace std::chrono;
    // Rounding comes before the split into day and time so that a carry reaches the date:
    // 23:59:59.9999996 becomes midnight of the next day.
    const auto micros = round<microseconds>(t);
    // floor, unlike a truncating cast, keeps the time of day from going negative for instants
    // before 1970.
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> time{micros - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()),
                  static_cast<long long>(time.hours().count()),
                  static_cast<long long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    std::string out = text;
    if (const auto fraction = time.subseconds().count(); fraction != 0) {
        std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
        std::string digits = text;
        // The fraction is not zero here, so the loop meets another digit before the point: 120000
        // microseconds become ".12".
        while (digits.back() == '0')
            digits.pop_back();
        out += digits;
    }
    return out + "+00";
}

HttpStatus check_not_ahead(const RowValues& row, tracker_core::Instant now) {
    const SqlValue& start = value_of(row, "block_start");
    if (start.kind == SqlValue::Kind::Null)
        return tracker_core::ok_unit;
    const auto parsed = tracker_core::parse_rfc3339_instant(start.text);
    // The allowance is 1500 seconds, bound included: at 10:00:00 a slot starting 10:20:00 passes
    // and one starting 10:30:00 is refused. A start that cannot be parsed passes here and is
    // refused by on_grid.
    if (!parsed || *parsed <= now + kAheadAllowed)
        return tracker_core::ok_unit;
    return tracker_core::err(postgrest_error(
        400, "22008",
        "the slot starting " + pg_timestamptz(*parsed) + " lies beyond the server's clock"));
}

HttpStatus check_not_null(const RowValues& row) {
    // Only the first null is reported, so the order of this list decides which column the client
    // hears about.
    for (const char* column : {"id", "contract_id", "block_start", "tracked_secs", "source"}) {
        if (value_of(row, column).kind == SqlValue::Kind::Null) {
            return tracker_core::err(
                postgrest_error(400, "23502",
                                std::string("null value in column \"") + column +
                                    "\" of relation \"time_blocks\" violates not-null constraint"));
        }
    }
    return tracker_core::ok_unit;
}

HttpStatus check_slot_limit(const Db& db, const RowValues& row) {
    if (value_of(row, "deleted_at").kind != SqlValue::Kind::Null ||
        value_of(row, "block_start").kind == SqlValue::Kind::Null)
        return tracker_core::ok_unit;
    auto owner = db.prepare("SELECT user_id FROM contracts WHERE id = ?1");
    owner.bind(1, value_of(row, "contract_id"));
    if (!owner.step())
        return tracker_core::ok_unit;
    // The start is compared as stored, so the row must carry it in the same form as the table
    // does.
    auto others = db.prepare(
        "SELECT COALESCE(SUM(b.tracked_secs), 0) FROM time_blocks b "
        "JOIN contracts c ON c.id = b.contract_id "
        "WHERE c.user_id = ?1 AND b.block_start = ?2 AND b.id <> ?3 AND b.deleted_at IS NULL");
    others.bind(1, SqlValue::of(owner.text(0)))
        .bind(2, value_of(row, "block_start"))
        .bind(3, value_of(row, "id"));
    // A sum without GROUP BY yields one row even when no block matches, and COALESCE turns its
    // null into 0.
    others.step();
    const std::int64_t held = others.integer(0);
    // A full slot is allowed: with 400 seconds held, a row of 200 passes and one of 201 is
    // refused. The message gives what the other blocks hold, without this row.
    if (held + value_of(row, "tracked_secs").integer <= kSlotSecs)
        return tracker_core::ok_unit;
    const auto start = tracker_core::parse_rfc3339_instant(value_of(row, "block_start").text);
    const std::string start_text =
        start ? pg_timestamptz(*start) : value_of(row, "block_start").text;
    return tracker_core::err(postgrest_error(400, "23514",
                                             "the slot starting " + start_text + " already holds " +
                                                 std::to_string(held) + " of its 600 seconds"));
}

HttpStatus check_block_constraints(const RowValues& row) {
    // A row that breaks several rules is answered with the first, so a new check goes in at the
    // place its constraint name has in the alphabet.
    if (!path_passes(row, "screenshot_path"))
        return tracker_core::err(check_violation("time_blocks_screenshot_in_contract_folder"));
    const std::string& source = value_of(row, "source").text;
    if (source != "tracked" && source != "manual")
        return tracker_core::err(check_violation("time_blocks_source_known"));
    if (!on_grid(value_of(row, "block_start")))
        return tracker_core::err(check_violation("time_blocks_start_on_grid"));
    if (!path_passes(row, "thumbnail_path"))
        return tracker_core::err(check_violation("time_blocks_thumbnail_in_contract_folder"));
    const std::int64_t secs = value_of(row, "tracked_secs").integer;
    if (secs < 0 || secs > kSlotSecs)
        return tracker_core::err(check_violation("time_blocks_tracked_secs_range"));
    return tracker_core::ok_unit;
}

HttpError row_security_refusal(bool using_expression) {
    // PostgreSQL adds the parenthesis when an upsert meets an existing row that the policy hides,
    // rather than a new row that the policy rejects.
    return postgrest_error(403, "42501",
                           std::string("new row violates row-level security policy ") +
                               (using_expression ? "(USING expression) " : "") +
                               "for table \"time_blocks\"");
}

}  // namespace devserver
