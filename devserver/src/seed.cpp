/*
 * Fills the development database with a fixed demo account: a user, contracts, and past time
 * blocks with generated pictures. The entry point works inside one transaction and goes from the
 * owner down, because contracts need the user's id and blocks need the contracts' ids. Contracts
 * can be written again without effect thanks to their fixed ids, while blocks get random ids and
 * are therefore guarded by a query for existing ones. The pictures are drawn in memory, encoded as
 * WebP and put into the object store under paths that the block's row then records.
 */
#include "seed.hpp"

#include <webp/encode.h>
#include <webp/types.h>

#include <chrono>
#include <string>
#include <tracker_core/instant.hpp>
#include <tracker_core/model.hpp>
#include <tracker_core/uuid.hpp>
#include <vector>

#include "auth.hpp"
#include "http_util.hpp"

namespace devserver {
namespace {

struct DemoContract {
    std::string_view id;
    const char* title;
    const char* client;
    double hourly_rate;
    // Empty means no weekly limit and is stored as SQL NULL, not as 0.
    std::optional<double> weekly_limit_hours;
    bool ai_summary_enabled;
    const char* status;
};

void insert_contract(const Db& db, const std::string& user_id, const DemoContract& c) {
    // The ids are constants, so a second run meets the existing row and OR IGNORE leaves it alone.
    // Changes made to a demo contract since the first run, such as a new title, therefore survive.
    db.prepare(
          "INSERT OR IGNORE INTO contracts (id, user_id, title, client_name, hourly_rate, "
          "weekly_limit_hours, ai_summary_enabled, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind_all({SqlValue::of(std::string(c.id)), SqlValue::of(user_id),
                   SqlValue::of(std::string(c.title)), SqlValue::of(std::string(c.client)),
                   SqlValue::of(c.hourly_rate),
                   c.weekly_limit_hours ? SqlValue::of(*c.weekly_limit_hours) : SqlValue::null(),
                   SqlValue::of(c.ai_summary_enabled), SqlValue::of(std::string(c.status))})
        .run();
}

bool has_blocks(const Db& db, const std::string& user_id) {
    // Blocks are matched to the user through their contract. One block on any of the user's
    // contracts is enough to count, including one that was not seeded.
    auto stmt = db.prepare(
        "SELECT 1 FROM time_blocks b JOIN contracts c ON c.id = b.contract_id "
        "WHERE c.user_id = ?1 LIMIT 1");
    stmt.bind(1, SqlValue::of(user_id));
    return stmt.step();
}

struct Rgb {
    std::uint8_t r, g, b;
};

// A schematic screen: a desktop in the accent colour with one light window holding a
// title bar and a few grey "text" lines.
std::string demo_screen_webp(int width, int height, Rgb accent) {
    // Three bytes per pixel without row padding, so pixel (x, y) starts at (y * width + x) * 3 and
    // the encoder's stride is width * 3.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width * height * 3));
    // Paints the half-open box from (x0, y0) up to but excluding (x1, y1). There is no clipping,
    // so callers must stay inside the picture.
    const auto fill = [&](int x0, int y0, int x1, int y1, Rgb c) {
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                const auto i = static_cast<std::size_t>((y * width + x) * 3);
                rgb[i] = c.r;
                rgb[i + 1] = c.g;
                rgb[i + 2] = c.b;
            }
        }
    };
    fill(0, 0, width, height, accent);
    fill(width / 8, height / 8, width * 7 / 8, height * 7 / 8, {245, 245, 245});
    fill(width / 8, height / 8, width * 7 / 8, height / 8 + height / 16, {60, 60, 60});
    // At 640 x 400 the lines start at x = 128 and y = 100, 140, 180, 220 and 260, and end at x =
    // 320, 400, 480, 320 and 400. Each is 400 / 40 = 10 pixels thick; the max keeps a line visible
    // when the height is below 40.
    for (int line = 0; line < 5; ++line) {
        const int y = height / 4 + line * height / 10;
        fill(width / 5, y, width * (4 + line % 3) / 8, y + std::max(1, height / 40),
             {150, 150, 150});
    }
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeRGB(rgb.data(), width, height, width * 3, 70.0f, &out);
    // The encoder allocates the output buffer itself, so the bytes are copied out before WebPFree
    // releases it.
    std::string bytes(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return bytes;
}

struct DemoBlock {
    std::string_view contract_id;
    std::int64_t start_epoch;
    std::int64_t tracked_secs;
    const char* memo;
    const char* window_title;
    Rgb accent;
};

// A captured block: its row and its screenshot and thumbnail objects.
void insert_block(const Db& db, const ObjectStore& objects, const DemoBlock& b) {
    const tracker_core::Instant start{std::chrono::seconds(b.start_epoch)};
    // A fresh random id on each call: inserting the same block twice would give two rows, so the
    // caller has to check first.
    const auto id = tracker_core::Uuid::new_v4();
    const auto contract = tracker_core::Uuid::parse(b.contract_id).value();
    const std::string shot = tracker_core::screenshot_object_path(contract, start, id);
    const std::string thumb = tracker_core::thumbnail_object_path(contract, start, id);
    objects.put(db, shot, "image/webp", demo_screen_webp(640, 400, b.accent));
    objects.put(db, thumb, "image/webp", demo_screen_webp(160, 100, b.accent));
    db.prepare(
          "INSERT INTO time_blocks (id, contract_id, block_start, block_start_epoch, "
          "tracked_secs, source, memo, active_window_title, screenshot_path, thumbnail_path, "
          "screenshot_missing, capture_withheld, captured_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 'tracked', ?6, ?7, ?8, ?9, 0, 0, ?10)")
        .bind_all({SqlValue::of(id.to_string()), SqlValue::of(std::string(b.contract_id)),
                   SqlValue::of(tracker_core::format_rfc3339_z(start)), SqlValue::of(b.start_epoch),
                   SqlValue::of(b.tracked_secs), SqlValue::of(std::string(b.memo)),
                   SqlValue::of(std::string(b.window_title)), SqlValue::of(shot),
                   SqlValue::of(thumb),
                   SqlValue::of(tracker_core::format_rfc3339_z(start + std::chrono::seconds(599)))})
        .run();
}

// Past blocks: two earlier today, one two days ago, one nine days ago, one on the
// inactive contract.
void insert_demo_blocks(const Db& db, const ObjectStore& objects) {
    constexpr std::int64_t kDay = 86400;
    // Rounds down to the start of the current ten-minute slot: 1000000500 becomes 1000000200. The
    // newest demo block starts 600 seconds before that, so it has already ended and leaves the
    // running slot free.
    const std::int64_t slot = now_epoch() / 600 * 600;
    const DemoBlock blocks[] = {
        {kDemoLimitedContract,
         slot - 600,
         600,
         "Landing page layout",
         "Landing page - Editor",
         {40, 90, 220}},
        {kDemoLimitedContract,
         slot - 1200,
         450,
         "Landing page layout",
         "Landing page - Editor",
         {40, 90, 220}},
        {kDemoAiContract, slot - 2 * kDay, 600, "Ticket triage", "Support inbox", {50, 170, 70}},
        {kDemoPlainContract, slot - 9 * kDay, 300, "Schema mapping", "schema.sql", {140, 60, 180}},
        {kDemoInactiveContract, slot - 3 * kDay, 600, "Old files", "Files", {240, 150, 30}},
    };
    for (const auto& b : blocks)
        insert_block(db, objects, b);
}

}  // namespace

void seed_demo(const Db& db, const ObjectStore& objects,
               const std::optional<std::string>& password) {
    Transaction tx(db);
    const std::string user_id = ensure_user(db, std::string(kDemoEmail));
    const DemoContract contracts[] = {
        {kDemoLimitedContract, "Website redesign", "Northwind Studio", 85.0, 40.0, false, "active"},
        {kDemoAiContract, "Support retainer", "Bluefin Logistics", 60.0, std::nullopt, true,
         "active"},
        {kDemoPlainContract, "Data migration", "Harbor & Pine <Ltd>", 95.0, std::nullopt, false,
         "active"},
        {kDemoInactiveContract, "Archive cleanup", "Old Client Ltd", 50.0, std::nullopt, false,
         "inactive"},
    };
    for (const auto& c : contracts)
        insert_contract(db, user_id, c);
    // Must follow the contracts, since the check joins through them and the new blocks refer to
    // their ids.
    if (!has_blocks(db, user_id))
        insert_demo_blocks(db, objects);
    // Outside the block check on purpose: a password given on a later run still takes effect.
    if (password)
        set_password(db, user_id, *password);
    tx.commit();
}

}  // namespace devserver
