#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "store.hpp"

namespace devserver {

// Escapes text for HTML element content and double-quoted attribute values.
std::string html_escape(std::string_view text);

// The sign-in page of the browser round trip; its form posts the state back.
std::string authorize_page(const std::string& state);

// The deep link the authorize form redirects to.
std::string callback_url(const std::string& state, const std::string& token_hash);

// The user's contracts with their recorded blocks (rows of time_blocks, newest first) and
// thumbnails.
std::string contracts_page(const Db& db, const std::string& user_id,
                           const nlohmann::ordered_json& blocks);

// Shown on /portal/contracts without a cookie session: a form to sign in as the demo user.
std::string signed_out_page();

// A short page with a heading and one sentence.
std::string message_page(const std::string& title, const std::string& message);

}  // namespace devserver
