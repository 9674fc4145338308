#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <tracker_core/http.hpp>

#include "config.hpp"
#include "database.hpp"
#include "diary_render.hpp"
#include "jwks_cache.hpp"

namespace portal {

// The cookie that holds a browser's session on the diary pages: the auth service's access
// token, verified on every request like a bearer token.
inline constexpr const char* kDiaryCookie = "quorvel_diary_session";

// The work diary's pages for the contractor and for invited clients: the contracts list, a
// week's diary, its CSV, the full screenshots, deleting a capture, inviting a client, and the
// browser sign-in that sets the session cookie. Every read runs as the reader, so the
// database's row-level security decides what each reader sees; pictures are signed by the
// storage service only after the database returned their row.
class DiaryPages {
  public:
    DiaryPages(const Config& config, Database& db, tracker_core::http::Client& client,
               const TokenVerifier& verifier);

    void add_routes(httplib::Server& http);

  private:
    struct Reader {
        Claims claims;
        std::string token;
    };
    std::optional<Reader> reader(const httplib::Request& req) const;
    void send_signed_out(httplib::Response& res) const;
    bool form_allowed(const httplib::Request& req, const Reader& who) const;

    void contracts(const httplib::Request& req, httplib::Response& res) const;
    void week(const httplib::Request& req, httplib::Response& res, bool csv) const;
    void shot(const httplib::Request& req, httplib::Response& res) const;
    void delete_capture(const httplib::Request& req, httplib::Response& res) const;
    void invite(const httplib::Request& req, httplib::Response& res) const;
    void revoke(const httplib::Request& req, httplib::Response& res) const;
    void sign_in_page(const httplib::Request& req, httplib::Response& res) const;
    void sign_in(const httplib::Request& req, httplib::Response& res) const;
    void sign_out(const httplib::Request& req, httplib::Response& res) const;

    std::optional<std::string> sign_one(const Reader& who, const std::string& path) const;
    void sign_thumbnails(const Reader& who, const std::vector<std::string>& paths,
                         SignedUrls& out) const;
    void remove_object(const Reader& who, const std::string& path) const;
    void send_page(httplib::Response& res, int status, std::string html) const;
    bool same_origin(const httplib::Request& req) const;

    const Config& config_;
    Database& db_;
    tracker_core::http::Client& client_;
    const TokenVerifier& verifier_;
};

// The delete form's token for a session: a hash of the access token, which only a page the
// session itself loaded can know (the cookie is HttpOnly).
std::string diary_csrf_token(const std::string& access_token);

// The single statements behind the pages, as run for the reader.
extern const char* const kContractsSql;
extern const char* const kWeekSql;

}  // namespace portal
