#pragma once

#include <httplib.h>

#include <string>
#include <tracker_core/http.hpp>

#include "config.hpp"
#include "database.hpp"

namespace portal {

// The browser sign-in of /portal/authorize: email and password, or an emailed one-time code,
// both through the auth service's own endpoints; then a magic link from the admin API whose
// hashed token goes to the application's callback with the state. The state must be the
// application's nonce (32 characters of A-Z, a-z, 0-9, "-" and "_"); every form carries a
// CSRF token bound to the state and to a cookie; failed attempts are limited per address and
// per account in the database.
class SignIn {
  public:
    SignIn(const Config& config, Database& db, tracker_core::http::Client& auth_client);

    void page(const httplib::Request& req, httplib::Response& res) const;
    void submit(const httplib::Request& req, httplib::Response& res) const;

  private:
    struct Outcome;
    Outcome sign_in(const std::string& action, const std::string& email,
                    const httplib::Request& req) const;
    tracker_core::http::HttpResult auth_post(const std::string& path, const std::string& body,
                                             bool admin) const;
    std::string csrf_for(const std::string& nonce, const std::string& state) const;
    bool csrf_valid(const std::string& token, const std::string& cookie,
                    const std::string& state) const;

    const Config& config_;
    Database& db_;
    tracker_core::http::Client& auth_client_;
    std::string csrf_key_;
};

// The browser's address, by which failed sign-ins are limited: the peer, or behind a reverse
// proxy on this host (a loopback peer) the last address of its X-Forwarded-For, which that
// proxy appends.
std::string client_address(const httplib::Request& req);

// Whether the text has the form of the application's state nonce.
bool is_app_state(const std::string& state);

// The application's callback for a sign-in: the fixed scheme and path, the state and the
// percent-encoded token hash.
std::string callback_url(const std::string& state, const std::string& token_hash);

// Text made safe for HTML element content and attribute values.
std::string html_escape(const std::string& text);

}  // namespace portal
