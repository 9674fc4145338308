/*
 * Serves the diary's web pages: the contract list, a week as page or CSV, single screenshots,
 * deletion, invitations, and signing in and out. add_routes binds the addresses to methods; those
 * that show or change diary data first turn the session cookie into verified claims and a token,
 * and answer 401 without them. The claims go with the queries to the database, which decides what
 * the reader may see or change, and the token goes to the storage service to sign or remove
 * pictures. The forms that delete, invite or revoke must also carry a value derived from the
 * token. The session lives in the cookie; no table of sessions is kept here.
 */
#include "diary_pages.hpp"

#include <sodium.h>

#include <chrono>
#include <tracker_core/logging.hpp>

#include "api.hpp"
#include "deadline_server.hpp"
#include "diary_render.hpp"
#include "diary_week.hpp"
#include "sign_in.hpp"

namespace portal {

// Gives one text value holding a JSON array, so single_text can read it. There is no where clause:
// which contracts come back rests on what the database shows the reader, so this must go through
// run_as_user. The left join keeps contracts without time in the week that starts on $1, and
// coalesce turns their totals into 0. json_agg over no rows is null, hence the '[]' fallback. The
// reader's own contracts sort first, as true comes before false in descending order.
const char* const kContractsSql = R"SQL(
select coalesce(json_agg(json_build_object(
    'id', c.id, 'title', c.title, 'client_name', c.client_name, 'hourly_rate', c.hourly_rate,
    'weekly_limit_hours', c.weekly_limit_hours, 'own', c.user_id = auth.uid(),
    'week_secs', coalesce(w.tracked_secs, 0), 'week_amount', coalesce(w.amount, 0))
  order by c.user_id = auth.uid() desc, c.client_name, c.title, c.id), '[]'::json)::text
from public.contracts c
left join public.contract_weekly_totals w on w.contract_id = c.id and w.week = $1::date
)SQL";

// One statement for the whole week: the contract (null when the reader may not see it), its
// blocks, the daily totals and the weekly total from the views the application reads, and for
// the contractor the invitations in force.
const char* const kWeekSql = R"SQL(
select json_build_object(
  'contract', (select json_build_object(
      'id', c.id, 'title', c.title, 'client_name', c.client_name, 'hourly_rate', c.hourly_rate,
      'weekly_limit_hours', c.weekly_limit_hours, 'own', c.user_id = auth.uid())
    from public.contracts c where c.id = $1::uuid),
  'blocks', coalesce((select json_agg(b order by b.start, b.id) from (
      select id, extract(epoch from block_start)::bigint as start, tracked_secs, source, memo,
             active_window_title, screenshot_path, thumbnail_path, screenshot_missing,
             capture_withheld, deleted_at is not null as deleted
      from public.time_blocks
      where contract_id = $1::uuid
        and block_start >= $2::date::timestamp at time zone 'UTC'
        and block_start < ($2::date + 7)::timestamp at time zone 'UTC') b), '[]'::json),
  'daily', coalesce((select json_agg(json_build_object(
      'day', d.day, 'tracked_secs', d.tracked_secs, 'amount', d.amount) order by d.day)
    from public.contract_daily_totals d
    where d.contract_id = $1::uuid and d.day >= $2::date and d.day < $2::date + 7), '[]'::json),
  'weekly', (select json_build_object('tracked_secs', w.tracked_secs, 'amount', w.amount)
    from public.contract_weekly_totals w where w.contract_id = $1::uuid and w.week = $2::date),
  'viewers', coalesce((select json_agg(json_build_object(
      'id', v.id, 'email', v.email, 'accepted', v.accepted_at is not null) order by v.email)
    from public.contract_viewers v
    where v.contract_id = $1::uuid and v.revoked_at is null and public.owns_contract($1::uuid)),
    '[]'::json)
)::text
)SQL";

namespace {

using nlohmann::json;
// Lifetime asked for each signed picture address, in seconds. Thumbnail addresses are written into
// the week page, so a thumbnail first loaded more than 300 seconds after signing is refused; a
// full screenshot gets a fresh address on each request to shot.
constexpr int kSignedSeconds = 300;
constexpr const char* kBucket = "tracker-screenshots";

std::shared_ptr<spdlog::logger> log() {
    return tracker_core::logger("portal::diary");
}

// Walks the Cookie header piece by piece and returns the first match. For the name diary in "a=1;
// diary=xyz", the first piece is "a=1"; the second loses its leading space, starts with "diary="
// and gives "xyz". A missing header reads as empty text, skips the loop and gives nullopt.
std::optional<std::string> cookie_value(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        // The last piece has no semicolon after it, so find gives npos; min turns that into the
        // header's end, and pos = end + 1 then ends the loop.
        const auto end = std::min(header.find(';', pos), header.size());
        auto piece = header.substr(pos, end - pos);
        while (!piece.empty() && piece.front() == ' ')
            piece.erase(0, 1);
        // The equals sign is part of the comparison, so a longer cookie name that merely begins
        // with this one does not match.
        if (piece.compare(0, name.size() + 1, name + "=") == 0)
            return piece.substr(name.size() + 1);
        pos = end + 1;
    }
    return std::nullopt;
}

std::chrono::sys_days today_utc() {
    return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

std::string iso_date(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd{day};
    char text[16];
    // Zero padding gives the form that the queries cast with ::date, such as 2027-01-04: ten
    // characters and the closing zero, within the 16 bytes.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return text;
}

// The week of the query's "week", this week when there is none; nullopt for a bad name.
std::optional<IsoWeek> requested_week(const httplib::Request& req) {
    // A "week" that is present but empty does not count as absent; it goes to parse_iso_week like
    // any other value.
    if (!req.has_param("week"))
        return week_of(today_utc());
    return parse_iso_week(req.get_param_value("week"));
}

// Reads the single value that the statements here are built to return. No row, several rows, a
// null and an empty text all come back as "", so callers can treat "" as nothing found but cannot
// tell these cases apart.
std::string single_text(const Rows& rows) {
    if (rows.rows.size() != 1 || rows.rows[0].empty() || !rows.rows[0][0])
        return {};
    return *rows.rows[0][0];
}

// Status 303 makes the browser fetch the target with GET even after a POST, so reloading the page
// that follows does not send the form again.
void redirect(httplib::Response& res, const std::string& to) {
    res.status = 303;
    res.set_header("Location", to);
}

}  // namespace

// Derives the form token from the access token with an unkeyed libsodium hash. The same session
// gives the same value each time, so nothing has to be stored between showing a form and receiving
// it, and a new access token makes forms shown earlier stop matching.
std::string diary_csrf_token(const std::string& access_token) {
    unsigned char hash[32];
    crypto_generichash(hash, sizeof hash,
                       reinterpret_cast<const unsigned char*>(access_token.data()),
                       access_token.size(), nullptr, 0);
    // The 32 hash bytes become 64 hex digits, plus one place for the closing zero that
    // sodium_bin2hex writes.
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

DiaryPages::DiaryPages(const Config& config, Database& db, tracker_core::http::Client& client,
                       const TokenVerifier& verifier)
    : config_(config), db_(db), client_(client), verifier_(verifier) {}

// Gives the verified claims together with the raw token, since the database calls need the former
// and the storage calls the latter. An absent, empty or rejected cookie gives nullopt, which the
// callers answer through send_signed_out. The token is moved only after verify has read it.
std::optional<DiaryPages::Reader> DiaryPages::reader(const httplib::Request& req) const {
    auto token = cookie_value(req, kDiaryCookie);
    if (!token || token->empty())
        return std::nullopt;
    auto claims = verifier_.verify(*token);
    if (!claims)
        return std::nullopt;
    return Reader{std::move(claims).value(), std::move(*token)};
}

void DiaryPages::send_page(httplib::Response& res, int status, std::string html) const {
    res.status = status;
    // Everything not listed is blocked by default-src 'none'. The storage service's origin must
    // stay in img-src, because thumbnails load from there and shot redirects there. form-action,
    // base-uri and frame-ancestors do not fall back to default-src, so they have to be named.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'self'; script-src 'self'; img-src 'self' " +
                       config_.supabase_url +
                       "; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_content(std::move(html), "text/html; charset=utf-8");
}

void DiaryPages::send_signed_out(httplib::Response& res) const {
    send_page(res, 401, render_message_page("Signed out", "Sign in to see your work diary.", true));
}

bool DiaryPages::form_allowed(const httplib::Request& req, const Reader& who) const {
    // A form of this site, carrying the token of the session it was shown to.
    const std::string expected = diary_csrf_token(who.token);
    const std::string csrf = req.get_param_value("csrf");
    // The sizes are compared first because sodium_memcmp reads the given number of bytes from both
    // sides; a shorter csrf value would be read past its end. Its running time does not depend on
    // where the texts differ.
    return same_origin(req) && csrf.size() == expected.size() &&
           sodium_memcmp(csrf.data(), expected.data(), expected.size()) == 0;
}

bool DiaryPages::same_origin(const httplib::Request& req) const {
    // A browser names the page a form was sent from; a form of another site is refused.
    if (!req.has_header("Origin"))
        return true;
    const std::string origin = req.get_header_value("Origin");
    const std::string host = req.get_header_value("Host");
    return origin == "https://" + host || origin == "http://" + host;
}

// Binds the addresses to the methods. The handlers keep this pointer, so the object must live as
// long as the server may call them. Each handler names its route before doing anything else, so
// the log line has a template even when the request is refused, and the template shows {id} in
// place of the real ids.
void DiaryPages::add_routes(httplib::Server& http) {
    http.Get("/portal/assets/diary.css", [](const httplib::Request&, httplib::Response& res) {
        set_request_route("/portal/assets/diary.css");
        res.set_content(diary_css(), "text/css; charset=utf-8");
    });
    http.Get("/portal/assets/diary.js", [](const httplib::Request&, httplib::Response& res) {
        set_request_route("/portal/assets/diary.js");
        res.set_content(diary_js(), "text/javascript; charset=utf-8");
    });
    http.Get("/portal/signin", [this](const httplib::Request& req, httplib::Response& res) {
        set_request_route("/portal/signin");
        sign_in_page(req, res);
    });
    http.Post("/portal/signin", [this](const httplib::Request& req, httplib::Response& res) {
        set_request_route("/portal/signin");
        sign_in(req, res);
    });
    http.Post("/portal/signout", [this](const httplib::Request& req, httplib::Response& res) {
        set_request_route("/portal/signout");
        sign_out(req, res);
    });
    http.Get("/portal/contracts", [this](const httplib::Request& req, httplib::Response& res) {
        set_request_route("/portal/contracts");
        contracts(req, res);
    });
    // The group [^/]+ cannot take a slash, and cpp-httplib matches the pattern against the whole
    // path, so this route does not catch the longer addresses below, such as the one ending in
    // /csv. The groups become matches[1] and matches[2] in the methods.
    http.Get(R"(/portal/contracts/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) {
                 set_request_route("/portal/contracts/{id}");
                 week(req, res, false);
             });
    http.Get(R"(/portal/contracts/([^/]+)/csv)",
             [this](const httplib::Request& req, httplib::Response& res) {
                 set_request_route("/portal/contracts/{id}/csv");
                 week(req, res, true);
             });
    http.Get(R"(/portal/contracts/([^/]+)/shots/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) {
                 set_request_route("/portal/contracts/{id}/shots/{blockId}");
                 shot(req, res);
             });
    http.Post(R"(/portal/contracts/([^/]+)/delete)",
              [this](const httplib::Request& req, httplib::Response& res) {
                  set_request_route("/portal/contracts/{id}/delete");
                  delete_capture(req, res);
              });
    http.Post(R"(/portal/contracts/([^/]+)/viewers/([^/]+)/revoke)",
              [this](const httplib::Request& req, httplib::Response& res) {
                  set_request_route("/portal/contracts/{id}/viewers/{invitationId}/revoke");
                  revoke(req, res);
              });
    http.Post(R"(/portal/contracts/([^/]+)/viewers)",
              [this](const httplib::Request& req, httplib::Response& res) {
                  set_request_route("/portal/contracts/{id}/viewers");
                  invite(req, res);
              });
}

void DiaryPages::contracts(const httplib::Request& req, httplib::Response& res) const {
    const auto who = reader(req);
    if (!who) {
        send_signed_out(res);
        return;
    }
    const IsoWeek week = week_of(today_utc());
    const auto rows =
        db_.run_as_user(who->claims.raw.dump(), kContractsSql, {Param(iso_date(week.monday))});
    // A failed query and unreadable JSON are brought into one error type, so a single branch
    // answers both with 503. The false passed to parse makes bad text a discarded value instead of
    // an exception. In the log, the database's own message is preferred when the query was what
    // failed.
    const auto lines = rows ? parse_contract_lines(json::parse(single_text(*rows), nullptr, false))
                            : tracker_core::Result<std::vector<ContractLine>, std::string>(
                                  tracker_core::err(std::string(kBadDiaryData)));
    if (!lines) {
        log()->error("contracts list failed: {}", rows ? lines.error() : rows.error().message);
        send_page(res, 503,
                  render_message_page("Not available",
                                      "The diary could not be read just now. "
                                      "Try again in a minute.",
                                      false));
        return;
    }
    send_page(res, 200, render_contracts_page(*lines, week));
}

// Serves the page and the CSV from the same read, so both follow the same rules on who may see the
// week. Checks run from cheap to costly: session, week name, form of the id, and only then the
// database.
void DiaryPages::week(const httplib::Request& req, httplib::Response& res, bool csv) const {
    const auto who = reader(req);
    if (!who) {
        send_signed_out(res);
        return;
    }
    const std::string id = req.matches[1].str();
    const auto week = requested_week(req);
    if (!week) {
        send_page(res, 404,
                  render_message_page("No such week",
                                      "The week must be written as year, W and week number, "
                                      "for example 2027-W01.",
                                      false));
        return;
    }
    const auto not_invited = [&] {
        send_page(res, 404,
                  render_message_page("Not invited",
                                      "This contract is not one of yours, and you have not "
                                      "been invited to it.",
                                      false));
    };
    // An id that is not a proper UUID gets the same answer as a contract the reader may not see,
    // and does not reach the ::uuid casts, where it would make the whole statement fail.
    if (!is_canonical_uuid(id)) {
        not_invited();
        return;
    }
    // The order of the parameters is fixed by the SQL: $1 is the contract, $2 the Monday. For
    // 2027-W01 that is 2027-01-04, so blocks are read from that midnight UTC up to, but not
    // including, 2027-01-11.
    const auto rows = db_.run_as_user(who->claims.raw.dump(), kWeekSql,
                                      {Param(id), Param(iso_date(week->monday))});
    auto data = rows ? parse_diary_week(json::parse(single_text(*rows), nullptr, false))
                     : tracker_core::Result<std::optional<DiaryWeek>, std::string>(
                           tracker_core::err(std::string(kBadDiaryData)));
    if (!data) {
        log()->error("week read failed: {}", rows ? data.error() : rows.error().message);
        send_page(res, 503,
                  render_message_page("Not available",
                                      "The diary could not be read just now. "
                                      "Try again in a minute.",
                                      false));
        return;
    }
    // The result has two layers: an error means the read failed, while a good result with nothing
    // in it means no contract came back for this reader. The outer layer must be tested first.
    if (!*data) {
        not_invited();
        return;
    }
    const DiaryWeek& diary = **data;
    if (csv) {
        res.set_header("Content-Disposition",
                       "attachment; filename=\"diary-" + week->name + ".csv\"");
        res.set_content(render_week_csv(diary, *week), "text/csv; charset=utf-8");
        return;
    }
    // The pictures of rows the database has just returned to this reader, in one call.
    std::vector<std::string> paths;
    // Only captures in the Shown state are sent for signing, so no address is made for the others.
    // If signing fails, thumbs stays empty and the page is still sent.
    for (const auto& b : diary.blocks) {
        if (capture_state(b) == CaptureState::Shown && b.thumbnail_path)
            paths.push_back(*b.thumbnail_path);
    }
    SignedUrls thumbs;
    sign_thumbnails(*who, paths, thumbs);
    WeekPageOptions options;
    // This only decides what the page offers. The update in delete_capture tests ownership and the
    // current week again, since a page may stay open past Monday 00:00 UTC.
    options.can_delete = diary.contract.own && week->monday == week_of(today_utc()).monday;
    options.csrf = diary_csrf_token(who->token);
    send_page(res, 200, render_week_page(diary, *week, thumbs, options));
}

// Sends the browser to a signed address instead of passing the picture through this server. Bad
// ids, an unseen, deleted or withheld block, a failed query and a failed signing share one 404
// answer, so it does not tell whether the block exists.
void DiaryPages::shot(const httplib::Request& req, httplib::Response& res) const {
    const auto who = reader(req);
    const std::string contract = req.matches[1].str();
    const std::string block = req.matches[2].str();
    if (!who) {
        send_signed_out(res);
        return;
    }
    const auto missing = [&] {
        send_page(res, 404,
                  render_message_page("No such screenshot",
                                      "This screenshot does not exist or is not shared with you.",
                                      false));
    };
    if (!is_canonical_uuid(contract) || !is_canonical_uuid(block)) {
        missing();
        return;
    }
    // The contract is part of the condition, so a block id under another contract's address finds
    // nothing. Here $1 is the block and $2 the contract, the reverse of their order in the
    // address.
    const auto rows = db_.run_as_user(
        who->claims.raw.dump(),
        "select screenshot_path from public.time_blocks where id = $1::uuid and contract_id = "
        "$2::uuid and deleted_at is null and not capture_withheld",
        {Param(block), Param(contract)});
    const std::string path = rows ? single_text(*rows) : std::string();
    const auto url = path.empty() ? std::nullopt : sign_one(*who, path);
    if (!url) {
        missing();
        return;
    }
    redirect(res, *url);
}

// Marks the row as deleted first and removes the pictures afterwards, so a refused update leaves
// them untouched. The rules are conditions of the update itself, so the test and the change happen
// in one statement; a repeated request finds deleted_at already set, changes no row and gets the
// 404.
void DiaryPages::delete_capture(const httplib::Request& req, httplib::Response& res) const {
    const auto who = reader(req);
    if (!who) {
        send_signed_out(res);
        return;
    }
    const std::string contract = req.matches[1].str();
    const std::string block = req.get_param_value("block");
    if (!form_allowed(req, *who)) {
        send_page(res, 403,
                  render_message_page("Not allowed",
                                      "The form has expired. Open the diary "
                                      "again and repeat the deletion.",
                                      false));
        return;
    }
    if (!is_canonical_uuid(contract) || !is_canonical_uuid(block)) {
        send_page(res, 404, render_message_page("No such capture", "Nothing was deleted.", false));
        return;
    }
    // Only the contractor's own capture of the current week; the row keeps its block but no
    // longer counts, and both pictures are removed, as the application's delete does.
    const auto rows = db_.run_as_user(
        who->claims.raw.dump(),
        "update public.time_blocks set deleted_at = now() where id = $1::uuid and contract_id = "
        "$2::uuid and deleted_at is null and public.owns_contract(contract_id) and block_start >= "
        "date_trunc('week', now() at time zone 'UTC') at time zone 'UTC' "
        "returning json_build_array(screenshot_path, thumbnail_path)::text",
        {Param(block), Param(contract)});
    // The update returns an array even for a row without pictures, as the text [null, null]. An
    // empty text therefore means that no row was changed or the query failed, not that the capture
    // had no pictures.
    const std::string paths = rows ? single_text(*rows) : std::string();
    if (paths.empty()) {
        send_page(res, 404,
                  render_message_page("Not deleted",
                                      "Only your own captures of the current week can be "
                                      "deleted, once.",
                                      false));
        return;
    }
    // Null paths are skipped. A failed removal is only logged by remove_object: the row is already
    // marked as deleted, so the reader is sent back to the diary all the same.
    for (const auto& path : json::parse(paths, nullptr, false)) {
        if (path.is_string())
            remove_object(*who, path.get<std::string>());
    }
    // The address carries no week and so opens the current one, the only week in which a capture
    // can be deleted.
    redirect(res, "/portal/contracts/" + contract);
}

void DiaryPages::invite(const httplib::Request& req, httplib::Response& res) const {
    const auto who = reader(req);
    if (!who) {
        send_signed_out(res);
        return;
    }
    const std::string contract = req.matches[1].str();
    if (!form_allowed(req, *who) || !is_canonical_uuid(contract)) {
        send_page(res, 403, render_message_page("Not allowed", "Nobody was invited.", false));
        return;
    }
    // The address from the form is passed on as typed, and portal.invite_viewer accepts or refuses
    // it. An error from the call is answered as bad input with 400; the returned value is not
    // looked at.
    const auto rows =
        db_.run_as_user(who->claims.raw.dump(), "select portal.invite_viewer($1::uuid, $2)::text",
                        {Param(contract), Param(req.get_param_value("email"))});
    if (!rows) {
        send_page(res, 400,
                  render_message_page("Not invited",
                                      "Give the client's email address, on one of your own "
                                      "contracts.",
                                      false));
        return;
    }
    redirect(res, "/portal/contracts/" + contract);
}

void DiaryPages::revoke(const httplib::Request& req, httplib::Response& res) const {
    const auto who = reader(req);
    if (!who) {
        send_signed_out(res);
        return;
    }
    const std::string contract = req.matches[1].str();
    const std::string invitation = req.matches[2].str();
    if (!form_allowed(req, *who) || !is_canonical_uuid(contract) ||
        !is_canonical_uuid(invitation)) {
        send_page(res, 403, render_message_page("Not allowed", "Nothing was revoked.", false));
        return;
    }
    // Only the invitation id goes to the database; the contract id from the address serves for the
    // redirect back.
    const auto rows = db_.run_as_user(
        who->claims.raw.dump(), "select portal.revoke_viewer($1::uuid)::text", {Param(invitation)});
    // The result is cast to text in the SQL, and PostgreSQL then writes a boolean as "true".
    // Without the cast it would arrive as "t", which is what sign_in compares with.
    if (!rows || single_text(*rows) != "true") {
        send_page(res, 404,
                  render_message_page("Not revoked",
                                      "This invitation is not one of yours, or it was revoked "
                                      "already.",
                                      false));
        return;
    }
    redirect(res, "/portal/contracts/" + contract);
}

void DiaryPages::sign_in_page(const httplib::Request&, httplib::Response& res) const {
    std::string page = render_message_page("Sign in",
                                           "Sign in with your Quorvel account to see "
                                           "your work diary or a diary shared with you.",
                                           false);
    const std::string form =
        "<form method=\"post\" action=\"/portal/signin\" class=\"signin\"><p><label for=\"email\">"
        "Email</label><br><input id=\"email\" name=\"email\" type=\"email\" autocomplete="
        "\"username\" required></p><p><label for=\"password\">Password</label><br><input "
        "id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" "
        "required></p><p><button type=\"submit\" class=\"button\">Sign in</button></p></form>";
    // Swaps the message page's link paragraph for the form. The +4 takes in the closing tag: a
    // paragraph starting at 100 whose closing tag is at 150 gives a length of 54.
    // render_message_page must go on writing this exact opening text; if it is not found, at is
    // npos and replace throws std::out_of_range.
    const auto at = page.find("<p><a href=\"/portal/contracts\">");
    page.replace(at, page.find("</p>", at) + 4 - at, form);
    send_page(res, 200, std::move(page));
}

// Checks the count of failures before the password is sent on, then trades email and password for
// an access token, verifies that token as reader does, and stores it in the cookie.
void DiaryPages::sign_in(const httplib::Request& req, httplib::Response& res) const {
    const std::string email = req.get_param_value("email");
    const auto refused = [&](int status, const std::string& text) {
        send_page(res, status, render_message_page("Not signed in", text, true));
    };
    if (!same_origin(req) || email.empty() || email.size() > 254) {
        refused(400, "Give your email address and password.");
        return;
    }
    const std::string address = client_address(req);
    std::string account = email;
    // The lower-case copy is used only for counting failures, so Ann@ and ann@ share one count;
    // the auth service gets the address as typed. The cast to unsigned char is needed because
    // std::tolower is undefined for negative values.
    for (auto& c : account)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto allowed = db_.run_as_service("select portal.sign_in_allowed($1, $2)",
                                            {Param(address), Param(account)});
    if (!allowed || single_text(*allowed) != "t") {
        refused(allowed ? 429 : 503, allowed ? "Too many failed attempts. Try again later."
                                             : "Signing in is not available just now.");
        return;
    }
    tracker_core::http::Request call;
    call.method = "POST";
    call.url = config_.supabase_url + "/auth/v1/token?grant_type=password";
    call.headers = {"apikey: " + config_.secret_key, "Content-Type: application/json"};
    const std::string body =
        json{{"email", email}, {"password", req.get_param_value("password")}}.dump();
    call.set_body(body);
    call.idempotent = false;
    const auto answer = client_.send(call);
    const auto session =
        answer && answer->success() ? json::parse(answer->body, nullptr, false) : json();
    // Anything but an object with a text access_token leaves this empty, and verify is then not
    // called. The type is tested before get, which would throw on another type.
    const std::string token = session.is_object() && session.contains("access_token") &&
                                      session["access_token"].is_string()
                                  ? session["access_token"].get<std::string>()
                                  : std::string();
    const auto claims = token.empty() ? std::nullopt : std::optional(verifier_.verify(token));
    if (!claims || !*claims) {
        const auto noted = db_.run_as_service("select portal.note_sign_in_failure($1, $2)",
                                              {Param(address), Param(account)});
        if (!noted)
            log()->error("a failed sign-in could not be counted");
        refused(401, "The email address or the password is not right.");
        return;
    }
    // An invited client's invitations are accepted by signing in with the invited address.
    const auto accepted =
        db_.run_as_user((**claims).raw.dump(), "select portal.accept_invitations()::text", {});
    // A failure here is logged and does not stop the sign-in, so the reader still gets a session.
    if (!accepted)
        log()->error("invitations could not be accepted: {}", accepted.error().message);
    // The cookie lasts as long as the token: one that expires in 3600 seconds gives Max-Age=3600.
    // A token already past its time would give a negative number; it is raised to 0, which makes
    // the browser drop the cookie at once.
    const std::int64_t lifetime = std::max<std::int64_t>(
        0, (**claims).exp - std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
    // HttpOnly keeps the token out of reach of page scripts, and SameSite=Lax keeps the browser
    // from sending it with a POST from another site. Path=/portal limits it to these pages.
    res.set_header("Set-Cookie", std::string(kDiaryCookie) + "=" + token +
                                     "; Path=/portal; Max-Age=" + std::to_string(lifetime) +
                                     "; Secure; HttpOnly; SameSite=Lax");
    redirect(res, "/portal/contracts");
}

void DiaryPages::sign_out(const httplib::Request& req, httplib::Response& res) const {
    (void)req;
    // A browser replaces a cookie only when name and path agree, so both must stay the same as in
    // sign_in. Max-Age=0 then removes it.
    res.set_header("Set-Cookie", std::string(kDiaryCookie) +
                                     "=; Path=/portal; Max-Age=0; Secure; HttpOnly; SameSite=Lax");
    redirect(res, "/portal/signin");
}

// Asks the storage service for a temporary address of one object, under the reader's own token. A
// failed call, unreadable JSON or a missing signedURL all give nullopt, which shot turns into its
// 404.
std::optional<std::string> DiaryPages::sign_one(const Reader& who, const std::string& path) const {
    tracker_core::http::Request call;
    call.method = "POST";
    call.url = config_.supabase_url + "/storage/v1/object/sign/" + kBucket + "/" + path;
    call.headers = {"apikey: " + config_.secret_key, "Authorization: Bearer " + who.token,
                    "Content-Type: application/json"};
    const std::string body = json{{"expiresIn", kSignedSeconds}}.dump();
    call.set_body(body);
    const auto answer = client_.send(call);
    if (!answer || !answer->success())
        return std::nullopt;
    const auto signed_url = json::parse(answer->body, nullptr, false);
    if (!signed_url.is_object() || !signed_url.contains("signedURL") ||
        !signed_url["signedURL"].is_string())
        return std::nullopt;
    return config_.supabase_url + "/storage/v1" + signed_url["signedURL"].get<std::string>();
}

// Signs a week's thumbnails in one call instead of one per picture, and fills out with path to
// address. Entries without a text signedURL are skipped, so a path may be absent from the map;
// with no paths no call is made.
void DiaryPages::sign_thumbnails(const Reader& who, const std::vector<std::string>& paths,
                                 SignedUrls& out) const {
    if (paths.empty())
        return;
    tracker_core::http::Request call;
    call.method = "POST";
    call.url = config_.supabase_url + "/storage/v1/object/sign/" + kBucket;
    call.headers = {"apikey: " + config_.secret_key, "Authorization: Bearer " + who.token,
                    "Content-Type: application/json"};
    const std::string body = json{{"expiresIn", kSignedSeconds}, {"paths", paths}}.dump();
    call.set_body(body);
    const auto answer = client_.send(call);
    if (!answer || !answer->success()) {
        log()->warn("thumbnails could not be signed");
        return;
    }
    const auto items = json::parse(answer->body, nullptr, false);
    if (!items.is_array())
        return;
    for (const auto& item : items) {
        if (item.is_object() && item.contains("path") && item["path"].is_string() &&
            item.contains("signedURL") && item["signedURL"].is_string()) {
            out[item["path"].get<std::string>()] =
                config_.supabase_url + "/storage/v1" + item["signedURL"].get<std::string>();
        }
    }
}

// Removes one object under the reader's token. It returns nothing, so a caller cannot learn of a
// failure; the warning in the log is its only trace.
void DiaryPages::remove_object(const Reader& who, const std::string& path) const {
    tracker_core::http::Request call;
    call.method = "DELETE";
    call.url = config_.supabase_url + "/storage/v1/object/" + kBucket + "/" + path;
    call.headers = {"apikey: " + config_.secret_key, "Authorization: Bearer " + who.token};
    const auto answer = client_.send(call);
    if (!answer || !answer->success())
        log()->warn("a deleted capture's picture could not be removed");
}

}  // namespace portal
