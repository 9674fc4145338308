#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tracker_core/result.hpp>
#include <vector>

namespace portal {

// One ISO week: its Monday (UTC day) and its name "YYYY-Www".
struct IsoWeek {
    std::chrono::sys_days monday;
    std::string name;
};

// The week named "YYYY-Www" (week 01 holds January 4th; weeks start on Monday), or nullopt for
// any other text, including a week 53 in a year with 52.
std::optional<IsoWeek> parse_iso_week(const std::string& text);
// The week that holds `day`.
IsoWeek week_of(std::chrono::sys_days day);
// The week before or after `week`.
IsoWeek shift_week(const IsoWeek& week, int weeks);

// A contract as the diary shows it.
struct DiaryContract {
    std::string id;
    std::string title;
    std::string client_name;
    double hourly_rate = 0;
    std::optional<double> weekly_limit_hours;
    bool own = false;  // the reader is the contractor (else an invited client)
};

// One ten-minute block of the week.
struct DiaryBlock {
    std::string id;
    std::int64_t start = 0;  // seconds since the epoch, a multiple of 600
    int tracked_secs = 0;
    std::string source;  // "tracked" or "manual"
    std::optional<std::string> memo;
    std::optional<std::string> window_title;
    std::optional<std::string> screenshot_path;
    std::optional<std::string> thumbnail_path;
    bool missing = false;
    bool withheld = false;
    bool deleted = false;
};

// One row of the daily totals view.
struct DayTotal {
    std::chrono::sys_days day;
    std::int64_t tracked_secs = 0;
    double amount = 0;
};

// An invitation in force, as its contractor sees it.
struct DiaryViewer {
    std::string id;
    std::string email;
    bool accepted = false;
};

// One week of one contract, as the database gave it.
struct DiaryWeek {
    DiaryContract contract;
    std::vector<DiaryBlock> blocks;  // by start
    std::vector<DayTotal> days;      // by day, only days with counted time
    std::int64_t week_secs = 0;      // the weekly totals view
    double week_amount = 0;
    std::vector<DiaryViewer> viewers;  // the contractor's invitations in force
};

// One line of the contracts list.
struct ContractLine {
    DiaryContract contract;
    std::int64_t week_secs = 0;
    double week_amount = 0;
};

// The fixed texts of a page or answer the database's JSON could not be read into.
inline constexpr const char* kBadDiaryData = "the diary data could not be read";

// The JSON object the week statement answers; a null contract is nullopt (not visible).
tracker_core::Result<std::optional<DiaryWeek>, std::string> parse_diary_week(
    const nlohmann::json& data);
// The JSON array the contracts statement answers.
tracker_core::Result<std::vector<ContractLine>, std::string> parse_contract_lines(
    const nlohmann::json& data);

// How a block's capture stands.
enum class CaptureState { Shown, Deleted, Withheld, Missing };
CaptureState capture_state(const DiaryBlock& block);

// Seconds of each block (same order) that lie past the weekly limit: the blocks that are not
// deleted are counted in start order, and whatever passes limit x 3600 seconds is over it, as
// the tracker's session stops at the limit. All zero without a limit.
std::vector<int> over_limit_secs(const std::vector<DiaryBlock>& blocks,
                                 std::optional<double> limit_hours);

}  // namespace portal
