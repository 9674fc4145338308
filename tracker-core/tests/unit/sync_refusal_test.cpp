// Which failed uploads the sync engine takes as refused for good: only an integrity rule of the
// backend, answered in PostgREST's form; every other failure may pass on a later try.

#include <gtest/gtest.h>

#include "tracker_core/sync.hpp"

namespace tracker_core {
namespace {

TEST(SyncRefusal, OnlyAnIntegrityViolationIsRefusedForGood) {
    const auto status = [](std::uint16_t code, std::string body) {
        return SupabaseError::status_error(code, std::move(body));
    };
    const std::string slot_full =
        R"({"code":"23514","details":null,"hint":null,"message":"the slot starting 2026-01-05 09:00:00+00 already holds 400 of its 600 seconds"})";
    struct Case {
        const char* name;
        SupabaseError error;
        bool refused;
    };
    const Case cases[] = {
        {"check violation", status(400, slot_full), true},
        {"unique key", status(409, R"({"code":"23505","message":"duplicate key"})"), true},
        {"foreign key", status(409, R"({"code":"23503","message":"fk"})"), true},
        {"not null", status(400, R"({"code":"23502","message":"null value"})"), true},
        {"invalid text, not an integrity rule", status(400, R"({"code":"22P02"})"), false},
        {"PostgREST's own error", status(400, R"({"code":"PGRST204"})"), false},
        {"storage's form of a 400",
         status(400, R"({"statusCode":"409","error":"Duplicate","message":"exists"})"), false},
        {"a body that is not JSON", status(400, "Bad Request"), false},
        {"a code that is a number", status(400, R"({"code":23514})"), false},
        {"a code of another length", status(400, R"({"code":"235"})"), false},
        {"row-level security", status(403, R"({"code":"42501","message":"policy"})"), false},
        {"an expired token", status(401, R"({"code":"PGRST303"})"), false},
        {"a server error with an integrity body", status(500, slot_full), false},
        {"a gateway", status(503, slot_full), false},
        {"a transport failure",
         SupabaseError::http(http::TransportError{http::TransportKind::Connection, "refused"}),
         false},
        {"unreadable JSON", SupabaseError::json("bad"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_refused_for_good(c.error), c.refused) << c.name;
    }
}

}  // namespace
}  // namespace tracker_core
