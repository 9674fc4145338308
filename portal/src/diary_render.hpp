#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "diary_week.hpp"

namespace portal {

// Object path -> signed URL of the picture, for the thumbnails the reader may see.
using SignedUrls = std::unordered_map<std::string, std::string>;

// What the week page offers beside the blocks.
struct WeekPageOptions {
    bool can_delete = false;  // the contractor, in the current week
    std::string csrf;         // the delete form's token
};

// "H:MM" for seconds (rounded down to the minute).
std::string format_hours(std::int64_t secs);
// The amount with two decimals.
std::string format_amount(double amount);

// /portal/contracts: the reader's contracts with this week's hours and amount.
std::string render_contracts_page(const std::vector<ContractLine>& lines, const IsoWeek& week);

// /portal/contracts/{id}?week=: the week's diary, day by day.
std::string render_week_page(const DiaryWeek& data, const IsoWeek& week, const SignedUrls& thumbs,
                             const WeekPageOptions& options);

// The week as CSV: one line per block, then the day and week totals.
std::string render_week_csv(const DiaryWeek& data, const IsoWeek& week);

// A page for an answer that is not the diary: signed out, not invited, no such week.
std::string render_message_page(const std::string& title, const std::string& text,
                                bool offer_sign_in);

// The diary's style sheet and script, served as static files.
const std::string& diary_css();
const std::string& diary_js();

}  // namespace portal
