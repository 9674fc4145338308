/*
 * Turns contract lists, a week's blocks and short messages into complete HTML pages, and a week
 * into CSV text, working only from the data passed in. The page renderers open the document with
 * head, append to one string through the small helpers and close it with foot. The week page and
 * the CSV both take a list of over-limit seconds from over_limit_secs and read it by the same
 * index as data.blocks, so the two must stay in step. The week page walks the blocks once with a
 * moving index, by day, hour and ten-minute slot, which needs them sorted by start time. Titles,
 * names, memos, ids and signed URLs go through html_escape on their way into HTML, and free text
 * goes through csv_field on its way into CSV.
 */
#include "diary_render.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "sign_in.hpp"

namespace portal {
namespace {

using namespace std::chrono;

// Monday comes first because the array is indexed both by iso_encoding() - 1 and by the day's
// offset from week.monday. The chart axis cuts each name to three characters, so no name may be
// shorter than that.
constexpr std::array<const char*, 7> kDayNames = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday"};
constexpr std::array<const char*, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Works for 0 to 99 only: the tens digit is value / 10 added to '0', so 7 gives "07", while 100 or
// a negative number would give a character that is not a digit.
std::string two(std::int64_t value) {
    return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// Month and day are padded to two digits, which datetime attributes and element ids rely on: 5
// March 2024 becomes "2024-03-05".
std::string iso_day(sys_days day) {
    const year_month_day ymd{day};
    return std::to_string(static_cast<int>(ymd.year())) + "-" +
           two(static_cast<unsigned>(ymd.month())) + "-" + two(static_cast<unsigned>(ymd.day()));
}

// iso_encoding() runs from 1 for Monday to 7 for Sunday and months run from 1 to 12, hence the two
// subtractions of 1. For 2024-01-01 the day index and the month index are both 0, giving "Monday 1
// January".
std::string long_day(sys_days day) {
    const year_month_day ymd{day};
    return std::string(kDayNames[weekday{day}.iso_encoding() - 1]) + " " +
           std::to_string(static_cast<unsigned>(ymd.day())) + " " +
           kMonthNames[static_cast<unsigned>(ymd.month()) - 1];
}

// UTC time of day as HH:MM with the seconds dropped. The remainder of a negative number is
// negative in C++, so a day is added and the remainder taken again: -1 becomes 86399, which prints
// as "23:59".
std::string clock_of(std::int64_t epoch) {
    const std::int64_t in_day = ((epoch % 86400) + 86400) % 86400;
    return two(in_day / 3600) + ":" + two(in_day % 3600 / 60);
}

// The seconds are written as a fixed ":00" because clock_of drops them, so the result is exact
// only for times on a whole minute.
std::string instant_of(std::int64_t epoch) {
    const sys_days day{days{epoch >= 0 ? epoch / 86400 : (epoch - 86399) / 86400}};
    return iso_day(day) + "T" + clock_of(epoch) + ":00Z";
}

// Rounds down to the UTC day also before 1970, where plain division would round toward zero: for
// -1, (-1 - 86399) / 86400 is -1, the last day of 1969, and not day 0. Days here are UTC days,
// whatever zone the reader is in.
sys_days day_of(std::int64_t epoch) {
    return sys_days{days{epoch >= 0 ? epoch / 86400 : (epoch - 86399) / 86400}};
}

// Rounds to the nearest minute, unlike format_hours, which rounds down: 89 seconds give "1 min"
// and 90 give "2 min". Cell labels therefore need not add up exactly to the day and week totals.
std::string minutes_text(int secs) {
    return std::to_string((secs + 30) / 60) + " min";
}

// These words are both CSS classes in the page and values of the capture column in the CSV, so
// renaming one changes the export as well.
const char* state_class(CaptureState state) {
    switch (state) {
        case CaptureState::Shown:
            return "shown";
        case CaptureState::Deleted:
            return "deleted";
        case CaptureState::Withheld:
            return "withheld";
        case CaptureState::Missing:
            return "missing";
    }
    // Reached only by a value outside the named enumerators. With no default case in the switch, a
    // compiler can still warn when a new state is added and not handled here.
    return "missing";
}

const char* state_text(CaptureState state) {
    switch (state) {
        case CaptureState::Shown:
            return "Screenshot";
        case CaptureState::Deleted:
            return "Capture deleted";
        case CaptureState::Withheld:
            return "Capture withheld";
        case CaptureState::Missing:
            return "Capture missing";
    }
    return "Capture missing";
}

// Leaves the main element open for the caller's content, so each page must end with foot. The
// title is escaped here, and callers pass it raw; escaping it beforehand would show entities in
// the browser's title.
void head(std::string& out, const std::string& title) {
    out +=
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
    out += html_escape(title);
    out +=
        " · Quorvel</title><link rel=\"stylesheet\" href=\"/portal/assets/diary.css\">"
        "<script type=\"module\" src=\"/portal/assets/diary.js\"></script></head><body>"
        "<a class=\"skip\" href=\"#main\">Skip to the diary</a>"
        "<header class=\"top\"><a class=\"brand\" href=\"/portal/contracts\">Quorvel</a>"
        "<form method=\"post\" action=\"/portal/signout\" class=\"signout\"><button "
        "type=\"submit\" class=\"button\">Sign out</button></form></header><main id=\"main\">";
}

void foot(std::string& out) {
    out += "</main></body></html>";
}

// Per day of the week: counted, over the limit and deleted seconds of the blocks.
struct DayBars {
    // The three amounts never overlap: a deleted block goes wholly to deleted, and another block
    // is split between over and counted. Their sum is the full height of the day's bar.
    std::int64_t counted = 0;
    std::int64_t over = 0;
    std::int64_t deleted = 0;
};

std::array<DayBars, 7> day_bars(const DiaryWeek& data, const IsoWeek& week,
                                const std::vector<int>& over) {
    std::array<DayBars, 7> bars{};
    for (std::size_t i = 0; i < data.blocks.size(); ++i) {
        const auto& b = data.blocks[i];
        // Whole days since the week's Monday: a block on Wednesday gives 2. Blocks outside the
        // week are skipped, since the index goes straight into a seven-element array.
        const auto index = (day_of(b.start) - week.monday).count();
        if (index < 0 || index > 6)
            continue;
        auto& bar = bars[static_cast<std::size_t>(index)];
        if (b.deleted)
            bar.deleted += b.tracked_secs;
        else {
            bar.over += over[i];
            bar.counted += b.tracked_secs - over[i];
        }
    }
    return bars;
}

void chart(std::string& out, const std::array<DayBars, 7>& bars) {
    // The tallest day sets the scale, but never below one hour. This avoids a division by zero in
    // an empty week and keeps a short day short: 600 seconds alone in a week draw a bar 16.67
    // high, not a full one.
    std::int64_t top = 3600;
    for (const auto& bar : bars)
        top = std::max(top, bar.counted + bar.over + bar.deleted);
    out +=
        "<figure class=\"chart\"><figcaption id=\"chart-t\">Hours per day: counted, over the "
        "weekly limit, deleted</figcaption><svg viewBox=\"0 0 280 100\" role=\"img\" "
        "aria-labelledby=\"chart-t chart-d\" preserveAspectRatio=\"none\">";
    std::string description;
    for (std::size_t d = 0; d < 7; ++d) {
        // SVG y grows downward, so the stack starts at the bottom edge, 100, and moves up by each
        // part's height. With a top of 28800 seconds, 21600 counted gives height 75 at y 25, and
        // 7200 over gives height 25 at y 0.
        double y = 100.0;
        const std::array<std::pair<const char*, std::int64_t>, 3> parts = {
            {{"counted", bars[d].counted}, {"over", bars[d].over}, {"deleted", bars[d].deleted}}};
        for (const auto& [cls, secs] : parts) {
            if (secs == 0)
                continue;
            const double h = 100.0 * static_cast<double>(secs) / static_cast<double>(top);
            y -= h;
            char rect[160];
            // Seven columns of 40 units fill the 280-unit view box; each bar is 28 wide with 6
            // units free on either side.
            std::snprintf(rect, sizeof rect,
                          "<rect class=\"%s\" x=\"%zu\" y=\"%.2f\" width=\"28\" height=\"%.2f\"/>",
                          cls, d * 40 + 6, y, h);
            out += rect;
        }
        // Written for each day, even one without bars, because the drawing is a single labelled
        // image and this sentence is how a screen reader gets the figures.
        description += std::string(kDayNames[d]) + " " + format_hours(bars[d].counted) +
                       " counted, " + format_hours(bars[d].over) + " over the limit, " +
                       format_hours(bars[d].deleted) + " deleted. ";
    }
    out += "</svg><p class=\"days-axis\" aria-hidden=\"true\">";
    for (const char* name : kDayNames)
        out += std::string("<span>") + std::string(name, 3) + "</span>";
    out += "</p><p id=\"chart-d\" class=\"sr\">" + description + "</p></figure>";
}

// What an hour's cells share, said once at the hour: the memo and the window title.
struct Shared {
    bool memo = false;
    bool title = false;
};

// One block's cell. Classes: the capture state, "d" when it can be deleted, "manual", "over".
void cell(std::string& out, const DiaryBlock& b, int over, const SignedUrls& thumbs,
          const WeekPageOptions& options, Shared shared) {
    const CaptureState state = capture_state(b);
    out += "<li class=\"c ";
    out += state_class(state);
    if (options.can_delete && state == CaptureState::Shown)
        out += " d";
    if (b.source == "manual")
        out += " manual";
    if (over > 0)
        out += " over";
    out += "\"><button data-b=\"";
    out += html_escape(b.id);
    // The clock time in UTC; the script shows it in the reader's zone from the hour's instant.
    out += "\"><b>" + clock_of(b.start) + "</b>";
    // A block without a thumbnail path gives the end iterator, the same result as a path for which
    // no URL was signed, so the test below covers both.
    const auto thumb = b.thumbnail_path ? thumbs.find(*b.thumbnail_path) : thumbs.end();
    if (state == CaptureState::Shown && thumb != thumbs.end()) {
        out += "<img loading=\"lazy\" width=\"160\" height=\"100\" alt=\"Screenshot\" src=\"";
        out += html_escape(thumb->second);
        out += "\">";
    } else if (state != CaptureState::Shown) {
        // A capture that is shown but has no signed URL gets neither picture nor text here; its
        // cell still carries the time and minutes.
        out += "<i>";
        out += state_text(state);
        out += "</i>";
    }
    out += "</button>";
    if (!shared.memo && b.memo)
        out += "<span class=\"memo\">" + html_escape(*b.memo) + "</span>";
    if (!shared.title && b.window_title)
        out += "<span class=\"w\">" + html_escape(*b.window_title) + "</span>";
    out += "<span class=\"n\">" + minutes_text(b.tracked_secs);
    if (b.source == "manual")
        out += " · manual";
    if (over > 0)
        out += " · <strong>" + minutes_text(over) + " over the limit</strong>";
    if (b.deleted)
        out += " · not counted";
    out += "</span></li>";
}

// The blocks of one hour, cell by cell.
void hour_row(std::string& out, const DiaryWeek& data, const std::vector<int>& over,
              std::size_t first, std::size_t end, const SignedUrls& thumbs,
              const WeekPageOptions& options) {
    // Start of the hour in UTC: a block at 37200 (10:20) gives 36000 (10:00). The range must hold
    // at least one block, since the block at first is read here without a check.
    const std::int64_t hour = data.blocks[first].start - data.blocks[first].start % 3600;
    const auto begin = data.blocks.begin() + static_cast<std::ptrdiff_t>(first);
    const auto stop = data.blocks.begin() + static_cast<std::ptrdiff_t>(end);
    const auto& memo = data.blocks[first].memo;
    const auto& title = data.blocks[first].window_title;
    Shared shared;
    // Equality covers absent values too. If no block has a memo, shared.memo is true, the heading
    // prints nothing and the cells skip it as well. One differing block makes it false, and then
    // each cell prints its own.
    shared.memo = std::all_of(begin, stop, [&](const DiaryBlock& b) { return b.memo == memo; });
    shared.title =
        std::all_of(begin, stop, [&](const DiaryBlock& b) { return b.window_title == title; });
    out += "<li class=\"hour\"><h4><time datetime=\"" + instant_of(hour) + "\">" + clock_of(hour) +
           "</time>";
    if (shared.memo && memo)
        out += " <span class=\"memo\">" + html_escape(*memo) + "</span>";
    if (shared.title && title)
        out += " <span class=\"w\">" + html_escape(*title) + "</span>";
    out += "</h4><ol class=\"cells\">";
    std::size_t i = first;
    // Six ten-minute slots make the hour's grid. Blocks at 10:00 and 10:20 fill slots 0 and 2, and
    // the other four become empty cells, so columns line up between hours. A block matches only if
    // it starts exactly on a slot, so starts must be multiples of 600 seconds.
    for (int slot = 0; slot < 6; ++slot) {
        const std::int64_t slot_start = hour + slot * 600;
        if (i == end || data.blocks[i].start != slot_start) {
            out += "<li class=\"c empty\"></li>";
            continue;
        }
        // Several blocks may start in the same slot; each gets its own cell, and i moves past all
        // of them so that the next slot compares against the right block.
        while (i < end && data.blocks[i].start == slot_start) {
            cell(out, data.blocks[i], over[i], thumbs, options, shared);
            ++i;
        }
    }
    out += "</ol></li>";
}

// Counted time and amount are the week's figures less the over-limit seconds at the hourly rate.
// With 39600 seconds recorded, 3600 over, a rate of 30 and an amount of 330, it shows 10:00 and
// 300.00.
void totals(std::string& out, const DiaryWeek& data, std::int64_t over_total) {
    out +=
        "<section class=\"totals\" aria-labelledby=\"totals-t\"><h2 id=\"totals-t\">This "
        "week</h2><dl><div><dt>Recorded</dt><dd>" +
        format_hours(data.week_secs) + "</dd></div>";
    // A contract without a limit gets neither of the two limit rows. The limit may be fractional:
    // 7.5 hours become 27000 seconds and print as "7:30".
    if (data.contract.weekly_limit_hours) {
        out += "<div><dt>Weekly limit</dt><dd>" +
               format_hours(static_cast<std::int64_t>(*data.contract.weekly_limit_hours * 3600)) +
               "</dd></div><div><dt>Over the limit, not counted</dt><dd>" +
               format_hours(over_total) + "</dd></div>";
    }
    out += "<div><dt>Counted</dt><dd>" + format_hours(data.week_secs - over_total) +
           "</dd></div><div><dt>Amount</dt><dd>" +
           format_amount(data.week_amount -
                         static_cast<double>(over_total) * data.contract.hourly_rate / 3600.0) +
           "</dd></div></dl></section>";
}

// One dialog serves the whole page. It is written without a picture or text, and carries the
// contract's id in data-contract.
void dialog(std::string& out, const DiaryWeek& data, const WeekPageOptions& options) {
    out += "<dialog id=\"viewer\" data-contract=\"" + html_escape(data.contract.id) +
           "\" aria-labelledby=\"viewer-t\"><h2 id=\"viewer-t\">Screenshot</h2>"
           "<img id=\"viewer-img\" alt=\"\" hidden><p id=\"viewer-text\"></p>"
           "<p class=\"keys\">Left and right arrow keys: previous and next cell.</p>"
           "<div class=\"row\"><button type=\"button\" id=\"viewer-prev\">Previous</button>"
           "<button type=\"button\" id=\"viewer-next\">Next</button>"
           "<button type=\"button\" id=\"viewer-close\">Close</button></div>";
    // The form is left out entirely when deleting is not offered. Its block field is empty in the
    // markup, so as rendered it names no capture.
    if (options.can_delete) {
        out += "<form method=\"post\" id=\"viewer-delete\" hidden action=\"/portal/contracts/" +
               html_escape(data.contract.id) +
               "/delete\"><input type=\"hidden\" name=\"block\" value=\"\">"
               "<input type=\"hidden\" name=\"csrf\" value=\"" +
               html_escape(options.csrf) +
               "\"><button type=\"submit\" class=\"danger\">Delete this capture</button></form>";
    }
    out += "</dialog>";
}

// The apostrophe goes in before the quoting check, so that it ends up inside the quotes: =1,2
// becomes "'=1,2". Text with a comma, quote or line break is wrapped in quotes with inner quotes
// doubled; other text is returned without quotes.
std::string csv_field(const std::string& text) {
    std::string value = text;
    // A spreadsheet runs a cell that starts with one of these as a formula.
    if (!value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string::npos)
        value.insert(0, "'");
    if (value.find_first_of(",\"\r\n") == std::string::npos)
        return value;
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

// Negative input counts as zero. Hours do not wrap at 24: 5430 seconds give "1:30" and 360000 give
// "100:00".
std::string format_hours(std::int64_t secs) {
    const std::int64_t minutes = std::max<std::int64_t>(secs, 0) / 60;
    return std::to_string(minutes / 60) + ":" + two(minutes % 60);
}

// Adds no currency sign or thousands separator. The CSV writes the result unquoted, so it relies
// on the C locale's point as decimal separator; a comma there would split the field.
std::string format_amount(double amount) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", amount);
    return text;
}

std::string render_contracts_page(const std::vector<ContractLine>& lines, const IsoWeek& week) {
    std::string out;
    head(out, "Contracts");
    out += "<h1>Contracts</h1><p class=\"sub\">Week " + week.name + "</p>";
    if (lines.empty()) {
        out += "<p>No contracts to show.</p>";
    } else {
        out +=
            "<div class=\"scroll\"><table class=\"contracts\"><caption class=\"sr\">Your "
            "contracts and this week's time</caption><thead><tr><th scope=\"col\">Client</th>"
            "<th scope=\"col\">Contract</th><th scope=\"col\">Rate</th><th scope=\"col\">This "
            "week</th><th scope=\"col\">Amount</th><th scope=\"col\">Weekly "
            "limit</th></tr></thead><tbody>";
        for (const auto& line : lines) {
            // Hours and amount are printed as they come with the line, with no over-limit
            // arithmetic; the week page works that out from the blocks.
            const auto& c = line.contract;
            out += "<tr><td>" + html_escape(c.client_name) +
                   "</td><td><a href=\"/portal/contracts/" + html_escape(c.id) +
                   "?week=" + week.name + "\">" +
                   html_escape(c.title.empty() ? std::string("(untitled)") : c.title) + "</a>";
            if (!c.own)
                out += " <span class=\"tag\">shared with you</span>";
            out += "</td><td>" + format_amount(c.hourly_rate) + "</td><td>" +
                   format_hours(line.week_secs) + "</td><td>" + format_amount(line.week_amount) +
                   "</td><td>" +
                   (c.weekly_limit_hours
                        ? format_hours(static_cast<std::int64_t>(*c.weekly_limit_hours * 3600))
                        : std::string("none")) +
                   "</td></tr>";
        }
        out += "</tbody></table></div>";
    }
    foot(out);
    return out;
}

std::string render_week_page(const DiaryWeek& data, const IsoWeek& week, const SignedUrls& thumbs,
                             const WeekPageOptions& options) {
    std::string out;
    out.reserve(64 * 1024 + data.blocks.size() * 160);
    const auto& c = data.contract;
    head(out, c.title.empty() ? std::string("Work diary") : c.title);
    // One entry per block, in block order. The sum feeds the totals, while the single values go to
    // the chart and the cells.
    const std::vector<int> over = over_limit_secs(data.blocks, c.weekly_limit_hours);
    std::int64_t over_total = 0;
    for (const int secs : over)
        over_total += secs;

    out += "<h1>" + html_escape(c.title.empty() ? std::string("(untitled)") : c.title) +
           "</h1><p class=\"sub\">" + html_escape(c.client_name) + " · " +
           format_amount(c.hourly_rate) + " per hour" + (c.own ? "" : " · read-only") + "</p>";
    const std::string base = "/portal/contracts/" + html_escape(c.id);
    out += "<nav class=\"weeks\" aria-label=\"Weeks\"><a rel=\"prev\" href=\"" + base +
           "?week=" + shift_week(week, -1).name + "\">Previous week</a><h2 id=\"week-t\">Week " +
           week.name + "</h2><a rel=\"next\" href=\"" + base + "?week=" + shift_week(week, 1).name +
           "\">Next week</a><a href=\"" + base + "/csv?week=" + week.name +
           "\" download>Download CSV</a></nav>";
    totals(out, data, over_total);
    chart(out, day_bars(data, week, over));

    std::map<sys_days, const DayTotal*> day_totals;
    // The map points into data.days, which outlives it. Days without a total are absent and print
    // as zero below; if a day came twice, the last entry would win.
    for (const auto& t : data.days)
        day_totals[t.day] = &t;
    // Shared by all seven days and never reset, so each block is visited once. That works only
    // with blocks in ascending start order.
    std::size_t i = 0;
    for (int d = 0; d < 7; ++d) {
        const sys_days day = week.monday + days{d};
        const std::string id = "d-" + iso_day(day);
        out += "<section class=\"day\" aria-labelledby=\"" + id + "\"><h3 id=\"" + id +
               "\"><time datetime=\"" + iso_day(day) + "\">" + long_day(day) + "</time>";
        const auto total = day_totals.find(day);
        out += " <span class=\"daytotal\">" +
               format_hours(total == day_totals.end() ? 0 : total->second->tracked_secs) +
               " recorded · " +
               format_amount(total == day_totals.end() ? 0.0 : total->second->amount) +
               "</span></h3>";
        // Steps over blocks that lie before this day, such as any from before Monday; left in
        // place, one of them would stop the index and make every following day look empty.
        while (i < data.blocks.size() && day_of(data.blocks[i].start) < day)
            ++i;
        if (i == data.blocks.size() || day_of(data.blocks[i].start) != day) {
            out += "<p class=\"none\">No time recorded.</p></section>";
            continue;
        }
        out += "<ol class=\"hours\">";
        while (i < data.blocks.size() && day_of(data.blocks[i].start) == day) {
            const std::int64_t hour = data.blocks[i].start - data.blocks[i].start % 3600;
            std::size_t end = i;
            // The end always moves at least one block past i, because the block at i starts within
            // this hour, so the outer loop makes progress. Hours divide the UTC day evenly, so the
            // group cannot run into the next day.
            while (end < data.blocks.size() && data.blocks[end].start < hour + 3600)
                ++end;
            hour_row(out, data, over, i, end, thumbs, options);
            i = end;
        }
        out += "</ol></section>";
    }
    // Sharing is offered to the contract's owner in any week, whereas deleting depends on
    // options.can_delete. The invite form and each revoke form carry the same token as the delete
    // form.
    if (c.own) {
        out += "<form method=\"post\" class=\"invite\" action=\"" + base +
               "/viewers\"><h2>Share this diary</h2><p><label for=\"invite-email\">Client's "
               "email address</label> <input id=\"invite-email\" name=\"email\" type=\"email\" "
               "required><input type=\"hidden\" name=\"csrf\" value=\"" +
               html_escape(options.csrf) +
               "\"> <button type=\"submit\" class=\"button\">Invite, read-only</button></p></form>";
        if (!data.viewers.empty()) {
            out += "<ul class=\"viewers\" aria-label=\"Shared with\">";
            for (const auto& v : data.viewers) {
                // One form per viewer, with the viewer's id in its action. The buttons share the
                // same visible text, so the aria-label adds the address to tell them apart.
                out += "<li>" + html_escape(v.email) +
                       (v.accepted ? " · can read this diary" : " · invited, not signed in yet") +
                       " <form method=\"post\" action=\"" + base + "/viewers/" + html_escape(v.id) +
                       "/revoke\"><input type=\"hidden\" name=\"csrf\" value=\"" +
                       html_escape(options.csrf) +
                       "\"><button type=\"submit\" class=\"button\" "
                       "aria-label=\"Stop sharing with " +
                       html_escape(v.email) + "\">Stop sharing</button></form></li>";
            }
            out += "</ul>";
        }
    }
    dialog(out, data, options);
    foot(out);
    return out;
}

std::string render_week_csv(const DiaryWeek& data, const IsoWeek& week) {
    const std::vector<int> over = over_limit_secs(data.blocks, data.contract.weekly_limit_hours);
    const double rate = data.contract.hourly_rate;
    // Eleven columns, which the day and week rows keep by leaving fields empty. A new column means
    // changing the header and all three kinds of row together.
    std::string out =
        "row,id,start_utc,tracked_secs,counted_secs,over_limit_secs,amount,source,capture,memo,"
        "window_title\r\n";
    std::int64_t over_total = 0;
    for (std::size_t i = 0; i < data.blocks.size(); ++i) {
        const auto& b = data.blocks[i];
        // The amount follows the counted seconds: 600 tracked with 200 over at a rate of 30 leave
        // 400, which is 3.33. A deleted block keeps its tracked seconds but counts 0 and earns
        // 0.00.
        const int counted = b.deleted ? 0 : b.tracked_secs - over[i];
        over_total += over[i];
        out += "block," + csv_field(b.id) + "," + instant_of(b.start) + "," +
               std::to_string(b.tracked_secs) + "," + std::to_string(counted) + "," +
               std::to_string(over[i]) + "," + format_amount(counted * rate / 3600.0) + "," +
               csv_field(b.source) + "," + state_class(capture_state(b)) + "," +
               csv_field(b.memo.value_or("")) + "," + csv_field(b.window_title.value_or("")) +
               "\r\n";
    }
    // Day rows carry the recorded time and amount as given, before any over-limit deduction, so
    // the counted and over-limit columns stay blank.
    for (const auto& t : data.days) {
        out += "day," + iso_day(t.day) + ",," + std::to_string(t.tracked_secs) + ",,," +
               format_amount(t.amount) + ",,,,\r\n";
    }
    // Computed from the week's own figures, not by adding up the rounded rows: three blocks of
    // 3.33 add up to 9.99, while 1200 seconds at a rate of 30 are 10.00.
    out += "week," + week.name + ",," + std::to_string(data.week_secs) + "," +
           std::to_string(data.week_secs - over_total) + "," + std::to_string(over_total) + "," +
           format_amount(data.week_amount - static_cast<double>(over_total) * rate / 3600.0) +
           ",,,,\r\n";
    return out;
}

std::string render_message_page(const std::string& title, const std::string& text,
                                bool offer_sign_in) {
    std::string out;
    head(out, title);
    out += "<h1>" + html_escape(title) + "</h1><p>" + html_escape(text) + "</p>";
    // The link is the reader's way on: a signed-in reader goes back to the contracts list, anyone
    // else to the sign-in page. Both texts are escaped here, so callers pass them raw.
    if (offer_sign_in)
        out += "<p><a class=\"button\" href=\"/portal/signin\">Sign in</a></p>";
    else
        out += "<p><a href=\"/portal/contracts\">Back to your contracts</a></p>";
    foot(out);
    return out;
}

}  // namespace portal
