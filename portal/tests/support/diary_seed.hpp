#pragma once
// The realistic week the diary's tests read: contractor A's contract shared with client C,
// with every cell state and time past the weekly limit, A's private contract and B's own.

#include <cstdio>
#include <string>

#include "backend.hpp"

namespace portal_test {

inline constexpr const char* kDiary = "d0000000-0000-4000-8000-0000000000d1";  // A's, shared with C
inline constexpr const char* kPrivate = "d0000000-0000-4000-8000-0000000000d2";  // A's, not shared
inline constexpr const char* kBlockShown = "d1000000-0000-4000-8000-000000000001";

// This week's Monday (UTC) plus an interval, as SQL.
inline std::string at(const std::string& interval) {
    return "(date_trunc('week', now() at time zone 'UTC') at time zone 'UTC' + interval '" +
           interval + "')";
}

// Contract kDiary: Monday 09:00-11:50 in full (18 blocks, one deleted, one withheld, one
// missing, two manual) and Tuesday 14:00-14:20, with a two-hour weekly limit, so that Monday's
// last hour and Tuesday lie past it. kPrivate has a block on Wednesday; B has its own.
// The week lies at fixed times of this week whatever today is, so some of its blocks may lie
// ahead of the clock, which the slot rule's trigger refuses: the seed is written with the
// triggers off (the rules themselves are the migrations' tests' business).
inline std::string seed_sql() {
    std::string sql =
        "set session_replication_role = replica;"
        "insert into auth.users (id, email) values ('" +
        std::string(kUserC) +
        "', 'c@quorvel.test');"
        "insert into public.contracts (id, user_id, title, client_name, hourly_rate, "
        "weekly_limit_hours) values ('" +
        kDiary + "', '" + kUserA + "', 'Shop <rebuild>', 'Client & Sons', 60, 2), ('" + kPrivate +
        "', '" + kUserA + "', 'Private work', 'Other client', 90, null);";
    for (int i = 0; i < 18; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "d1000000-0000-4000-8000-%012d", i + 1);
        const bool deleted = i == 3, withheld = i == 4, missing = i == 5, manual = i >= 16;
        const std::string path = std::string(kDiary) + "/2027-01-04/" + id;
        sql +=
            "insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source, "
            "memo, active_window_title, screenshot_path, thumbnail_path, screenshot_missing, "
            "capture_withheld, captured_at, deleted_at) values ('" +
            std::string(id) + "', '" + kDiary + "', " +
            at(std::to_string(9 * 60 + i * 10) + " minutes") + ", " + (i == 17 ? "300" : "600") +
            ", '" + (manual ? "manual" : "tracked") + "', 'Checkout <flow>', " +
            (withheld || missing ? "null" : "'Editor — cart.js'") + ", " +
            (withheld || missing ? "null" : "'" + path + ".webp'") + ", " +
            (withheld || missing ? "null" : "'" + path + "-thumb.webp'") + ", " +
            (missing ? "true" : "false") + ", " + (withheld ? "true" : "false") + ", " +
            (withheld || missing ? "null" : "now()") + ", " + (deleted ? "now()" : "null") + ");";
    }
    for (int i = 0; i < 3; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "d1000000-0000-4000-8000-%012d", 100 + i);
        sql +=
            "insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source) "
            "values ('" +
            std::string(id) + "', '" + kDiary + "', " +
            at("1 day 14 hours " + std::to_string(i * 10) + " minutes") + ", 600, 'tracked');";
    }
    sql +=
        "insert into public.time_blocks (id, contract_id, block_start, tracked_secs, source) "
        "values ('d2000000-0000-4000-8000-000000000001', '" +
        std::string(kPrivate) + "', " + at("2 days 8 hours") +
        ", 600, 'tracked'), ('b9000000-0000-4000-8000-000000000001', '" + kContractB + "', " +
        at("8 hours") +
        ", 600, 'tracked');"
        "set session_replication_role = origin;";
    return sql;
}

}  // namespace portal_test
