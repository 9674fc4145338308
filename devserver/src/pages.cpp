/*
 * Builds the HTML of the local portal as strings: sign-in, contracts with their recorded blocks,
 * and plain messages. Each public page function assembles a body and passes it to one shared
 * frame. Text from requests, the database or the block list is escaped where it is inserted,
 * because the frame takes the body as finished HTML. The contracts come from the database, while
 * the blocks are handed in by the caller and matched to them by contract id.
 */
#include "pages.hpp"

#include "http_util.hpp"
#include "seed.hpp"
#include "tracker_core/text.hpp"

namespace devserver {
namespace {

// Escapes the title but inserts the body unchanged, so callers must have escaped all the text in
// it.
std::string page(const std::string& title, const std::string& body) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           html_escape(title) +
           "</title><style>body{font-family:sans-serif;max-width:60rem;margin:2rem auto;"
           "padding:0 1rem}table{border-collapse:collapse}td,th{padding:.3rem .6rem;"
           "border-bottom:1px solid #ddd;text-align:left}img{max-height:4rem}</style>"
           "</head><body>" +
           body + "</body></html>\n";
}

// Lets nullable fields such as the memo show as an empty cell, since get would throw on null.
std::string text_or_empty(const nlohmann::ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Goes through the whole block list for each contract and keeps the rows whose id matches. The
// fields read with at must exist in those blocks, even if null, because at throws on a missing
// key.
std::string blocks_table(const nlohmann::ordered_json& blocks, const std::string& contract_id) {
    std::string rows;
    for (const auto& block : blocks) {
        if (block.value("contract_id", "") != contract_id)
            continue;
        std::string thumb = "no screenshot";
        if (const auto& path = block.at("thumbnail_path"); path.is_string()) {
            thumb = "<img alt=\"thumbnail\" src=\"/portal/objects/" +
                    html_escape(path.get<std::string>()) + "\">";
        }
        // Deleted blocks stay in the table and are marked in the last column.
        rows += "<tr><td>" + html_escape(text_or_empty(block.at("block_start"))) + "</td><td>" +
                block.at("tracked_secs").dump() + " s</td><td>" +
                html_escape(text_or_empty(block.at("memo"))) + "</td><td>" +
                html_escape(text_or_empty(block.at("active_window_title"))) + "</td><td>" + thumb +
                "</td><td>" + (block.at("deleted_at").is_null() ? "" : "deleted") + "</td></tr>";
    }
    if (rows.empty())
        return "<p>No recorded blocks.</p>";
    return "<table><tr><th>Block start (UTC)</th><th>Tracked</th><th>Memo</th><th>Window</th>"
           "<th>Thumbnail</th><th></th></tr>" +
           rows + "</table>";
}

}  // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped again: "<b>"
// becomes "&lt;b&gt;". Both quote characters are covered, which makes the result fit for quoted
// attributes too. Other bytes pass unchanged, so UTF-8 text survives.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The state travels through the form as a hidden field, so the POST to /portal/authorize returns
// the same value.
std::string authorize_page(const std::string& state) {
    return page("Sign in to Quorvel",
                "<h1>Sign in to Quorvel</h1><p>This is the local development portal. Signing in "
                "hands the browser back to the Quorvel app.</p>"
                "<form method=\"post\" action=\"/portal/authorize\">"
                "<input type=\"hidden\" name=\"state\" value=\"" +
                    html_escape(state) + "\"><button type=\"submit\">Sign in as " +
                    html_escape(kDemoEmail) + "</button></form>");
}

// Both values are percent-encoded so that a "&" or "=" inside them cannot split the query.
std::string callback_url(const std::string& state, const std::string& token_hash) {
    return "com.quorvel.app://auth/callback?state=" + tracker_core::percent_encode(state) +
           "&token_hash=" + tracker_core::percent_encode(token_hash);
}

std::string contracts_page(const Db& db, const std::string& user_id,
                           const nlohmann::ordered_json& blocks) {
    // The query is limited to the given user by a bound parameter. The column numbers used below
    // follow the order of the SELECT list, from id as 0 to hourly_rate as 4.
    auto stmt = db.prepare(
        "SELECT id, title, client_name, status, hourly_rate FROM contracts WHERE user_id = ?1 "
        "ORDER BY title");
    stmt.bind(1, SqlValue::of(user_id));
    std::string body = "<h1>Your contracts</h1><p>Signed in as " +
                       html_escape(user_email(db, user_id).value_or("")) + "</p>";
    bool any = false;
    while (stmt.step()) {
        any = true;
        body += "<section><h2>" + html_escape(stmt.optional_text(1).value_or("")) + "</h2><p>" +
                html_escape(stmt.optional_text(2).value_or("")) + " &middot; " +
                html_escape(stmt.text(3)) + " &middot; rate " +
                html_escape(std::to_string(stmt.real(4))) + " per hour &middot; id " +
                html_escape(stmt.text(0)) + "</p>" + blocks_table(blocks, stmt.text(0)) +
                "</section>";
    }
    // The flag tells an empty result apart, since body already holds the heading by then.
    if (!any)
        body += "<p>No contracts.</p>";
    return page("Your contracts", body);
}

std::string signed_out_page() {
    return page("Quorvel portal",
                "<h1>Quorvel portal</h1><p>You are not signed in.</p>"
                "<form method=\"post\" action=\"/portal/login\"><button type=\"submit\">"
                "Sign in as " +
                    html_escape(kDemoEmail) + "</button></form>");
}

// Escapes both arguments itself, so callers pass plain text; page escapes the title separately for
// the title element.
std::string message_page(const std::string& title, const std::string& message) {
    return page(title, "<h1>" + html_escape(title) + "</h1><p>" + html_escape(message) + "</p>");
}

}  // namespace devserver
