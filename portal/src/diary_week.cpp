/*
 * Turns week names and the database's JSON into the diary's typed values, and derives figures from
 * parsed blocks. Week arithmetic rests on the Monday of week one, so parsing, naming and shifting
 * a week agree. In the JSON, ids, block times and the day rows' dates and seconds must be present
 * with the right type, or the whole parse fails; other fields fall back to empty, zero, false or
 * nullopt. No state is kept between calls.
 */
#include "diary_week.hpp"

#include <charconv>
#include <cmath>

namespace portal {
namespace {

using namespace std::chrono;
using nlohmann::json;

// The result can lie in the year before: January 4th 2025 is a Saturday (6), and five days back is
// December 30th 2024.
sys_days monday_of_week_one(int year) {
    const sys_days jan4{std::chrono::year{year} / January / 4};
    const unsigned iso = weekday{jan4}.iso_encoding();  // 1 = Monday
    return jan4 - days{iso - 1};
}

// Week-one Mondays lie 364 or 371 days apart, which gives 52 or 53. For 2020 they are 2019-12-30
// and 2021-01-04, 371 days, so 53.
int weeks_in(int year) {
    return static_cast<int>((monday_of_week_one(year + 1) - monday_of_week_one(year)).count() / 7);
}

// Does no bounds check: callers test the text's size first. A sign or space fails the whole field,
// and the callers' four digits at most cannot overflow an int.
std::optional<int> digits(const std::string& text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Holds for 0 to 99 only; 7 gives "07". The braces make a string of two characters, where
// parentheses would mean a count and a fill character.
std::string two(int value) {
    return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

std::optional<std::string> optional_text(const json& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::string text_or_empty(const json& row, const char* key) {
    return optional_text(row, key).value_or("");
}

// Only a JSON true counts; 1, "true" and null all read as false.
bool flag(const json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_boolean() && it->get<bool>();
}

double number_or_zero(const json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::optional<sys_days> parse_day(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    const auto y = digits(text, 0, 4);
    const auto m = digits(text, 5, 2);
    const auto d = digits(text, 8, 2);
    if (!y || !m || !d)
        return std::nullopt;
    const year_month_day ymd{std::chrono::year{*y}, month{static_cast<unsigned>(*m)},
                             day{static_cast<unsigned>(*d)}};
    // The conversion below would accept 2025-02-30 and count on from February 1st to March 2nd, so
    // the date is checked first.
    if (!ymd.ok())
        return std::nullopt;
    return sys_days{ymd};
}

std::optional<DiaryContract> parse_contract(const json& row) {
    // The order matters: a const json may be indexed only with a key it holds, so contains() comes
    // before each row["..."].
    if (!row.is_object() || !row.contains("id") || !row["id"].is_string())
        return std::nullopt;
    DiaryContract c;
    c.id = row["id"].get<std::string>();
    c.title = text_or_empty(row, "title");
    c.client_name = text_or_empty(row, "client_name");
    c.hourly_rate = number_or_zero(row, "hourly_rate");
    // An absent limit stays nullopt, which over_limit_secs reads as no limit; a zero would put all
    // time over it.
    if (row.contains("weekly_limit_hours") && row["weekly_limit_hours"].is_number())
        c.weekly_limit_hours = row["weekly_limit_hours"].get<double>();
    c.own = flag(row, "own");
    return c;
}

std::optional<DiaryBlock> parse_block(const json& row) {
    if (!row.is_object() || !row.contains("id") || !row["id"].is_string() ||
        !row.contains("start") || !row["start"].is_number_integer() ||
        !row.contains("tracked_secs") || !row["tracked_secs"].is_number_integer())
        return std::nullopt;
    DiaryBlock b;
    b.id = row["id"].get<std::string>();
    b.start = row["start"].get<std::int64_t>();
    b.tracked_secs = row["tracked_secs"].get<int>();
    b.source = text_or_empty(row, "source");
    b.memo = optional_text(row, "memo");
    b.window_title = optional_text(row, "active_window_title");
    b.screenshot_path = optional_text(row, "screenshot_path");
    b.thumbnail_path = optional_text(row, "thumbnail_path");
    b.missing = flag(row, "screenshot_missing");
    b.withheld = flag(row, "capture_withheld");
    b.deleted = flag(row, "deleted");
    return b;
}

}  // namespace

// The size test comes first because digits() indexes blindly. "2021-W53" is refused, as 2021 has
// 52 weeks.
std::optional<IsoWeek> parse_iso_week(const std::string& text) {
    if (text.size() != 8 || text[4] != '-' || text[5] != 'W')
        return std::nullopt;
    const auto year = digits(text, 0, 4);
    const auto week = digits(text, 6, 2);
    if (!year || !week || *year < 1970 || *week < 1 || *week > weeks_in(*year))
        return std::nullopt;
    return IsoWeek{monday_of_week_one(*year) + days{7 * (*week - 1)}, text};
}

// A week belongs to the year of its Thursday, hence the three days added to Monday. For Monday
// 2024-12-30 that is 2025-01-02, so the name is "2025-W01".
IsoWeek week_of(sys_days day) {
    const unsigned iso = weekday{day}.iso_encoding();
    const sys_days monday = day - days{iso - 1};
    const int year = static_cast<int>(year_month_day{monday + days{3}}.year());
    const int week = static_cast<int>((monday - monday_of_week_one(year)).count() / 7) + 1;
    std::string name = std::to_string(year);
    // Pads the year to four digits; the min keeps the unsigned subtraction from wrapping when the
    // year is longer.
    name.insert(0, 4 - std::min<std::size_t>(4, name.size()), '0');
    return IsoWeek{monday, name + "-W" + two(week)};
}

// Going through week_of names the week anew, so one week after 2024-W52 is 2025-W01. Negative
// counts go back.
IsoWeek shift_week(const IsoWeek& week, int weeks) {
    return week_of(week.monday + days{7 * weeks});
}

tracker_core::Result<std::optional<DiaryWeek>, std::string> parse_diary_week(const json& data) {
    if (!data.is_object() || !data.contains("contract"))
        return tracker_core::err(std::string(kBadDiaryData));
    if (data["contract"].is_null())
        return std::optional<DiaryWeek>{};
    DiaryWeek week;
    auto contract = parse_contract(data["contract"]);
    if (!contract)
        return tracker_core::err(std::string(kBadDiaryData));
    week.contract = std::move(*contract);
    // An absent or null list reads as empty, while one bad row fails the week. Rows keep the order
    // they came in, and over_limit_secs relies on that order.
    for (const auto& row : data.value("blocks", json::array())) {
        auto block = parse_block(row);
        if (!block)
            return tracker_core::err(std::string(kBadDiaryData));
        week.blocks.push_back(std::move(*block));
    }
    for (const auto& row : data.value("daily", json::array())) {
        const auto day = row.is_object() ? parse_day(text_or_empty(row, "day")) : std::nullopt;
        if (!day || !row.contains("tracked_secs") || !row["tracked_secs"].is_number_integer())
            return tracker_core::err(std::string(kBadDiaryData));
        week.days.push_back(
            {*day, row["tracked_secs"].get<std::int64_t>(), number_or_zero(row, "amount")});
    }
    if (data.contains("weekly") && data["weekly"].is_object()) {
        const auto& w = data["weekly"];
        if (w.contains("tracked_secs") && w["tracked_secs"].is_number_integer())
            week.week_secs = w["tracked_secs"].get<std::int64_t>();
        week.week_amount = number_or_zero(w, "amount");
    }
    for (const auto& row : data.value("viewers", json::array())) {
        if (!row.is_object() || !row.contains("id") || !row["id"].is_string())
            return tracker_core::err(std::string(kBadDiaryData));
        week.viewers.push_back(
            {row["id"].get<std::string>(), text_or_empty(row, "email"), flag(row, "accepted")});
    }
    return std::optional<DiaryWeek>{std::move(week)};
}

tracker_core::Result<std::vector<ContractLine>, std::string> parse_contract_lines(
    const json& data) {
    if (!data.is_array())
        return tracker_core::err(std::string(kBadDiaryData));
    std::vector<ContractLine> lines;
    for (const auto& row : data) {
        auto contract = parse_contract(row);
        if (!contract)
            return tracker_core::err(std::string(kBadDiaryData));
        ContractLine line{std::move(*contract)};
        if (row.contains("week_secs") && row["week_secs"].is_number_integer())
            line.week_secs = row["week_secs"].get<std::int64_t>();
        line.week_amount = number_or_zero(row, "week_amount");
        lines.push_back(std::move(line));
    }
    return lines;
}

// The first match wins, so a block both deleted and withheld is Deleted. A block without a
// thumbnail path is Missing even when its flag is not set.
CaptureState capture_state(const DiaryBlock& block) {
    if (block.deleted)
        return CaptureState::Deleted;
    if (block.withheld)
        return CaptureState::Withheld;
    if (block.missing || !block.thumbnail_path)
        return CaptureState::Missing;
    return CaptureState::Shown;
}

// With a limit of 0.25 hours (900 seconds) and blocks of 600, 600 deleted, 600 and 300, the count
// runs 600, 600, 1200, 1500 and the result is 0, 0, 300, 300.
std::vector<int> over_limit_secs(const std::vector<DiaryBlock>& blocks,
                                 std::optional<double> limit_hours) {
    std::vector<int> over(blocks.size(), 0);
    if (!limit_hours)
        return over;
    const auto limit = static_cast<std::int64_t>(std::floor(*limit_hours * 3600.0));
    std::int64_t counted = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].deleted)
            continue;
        const std::int64_t before = counted;
        counted += blocks[i].tracked_secs;
        // The max charges the block that crosses the limit only for its part beyond it; later
        // blocks are over in full.
        if (counted > limit)
            over[i] = static_cast<int>(counted - std::max(before, limit));
    }
    return over;
}

}  // namespace portal
