/*
 * Answers sign-in, signing and deletion requests on one loopback server, without storing any
 * objects. A storage request first passes caller(), which checks the apikey and takes the user
 * from the bearer token; the Access callback given by the test then decides which paths that user
 * may reach. Sign calls are recorded before that decision and deletions after it, so the two lists
 * mean different things. Accounts, keys and records are shared between the server's threads and
 * the test under one mutex, which is not held while the callback runs.
 */
#pragma once
// A loopback stand-in of the project's auth service (its JWKS and the password grant, whose
// access tokens the test mints) and storage service for the diary's tests: the storage `sign`
// endpoint (one object, or many with "paths") and object deletion, in the storage service's forms
// (most errors HTTP 400 with the real code in "statusCode"). Which objects a caller may reach is
// asked of the database under the caller's own rights, as the real service asks storage.objects;
// the calls are recorded for the test.

#include <sodium.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stand_ins.hpp"

namespace portal_test {

// The Access callback runs on the server's threads, possibly for several requests at once, so it
// has to cope with concurrent calls.
class StorageStandIn : public LoopbackServer {
  public:
    struct SignCall {
        std::string sub;
        std::vector<std::string> paths;
    };
    // The object names among `paths` that user `sub` may read (or delete, when `write`).
    using Access = std::function<std::vector<std::string>(
        const std::string& sub, const std::vector<std::string>& paths, bool write)>;

    StorageStandIn(std::string secret_key, Access access)
        : secret_key_(std::move(secret_key)), access_(std::move(access)) {
        http_.Get("/auth/v1/.well-known/jwks.json",
                  [this](const httplib::Request&, httplib::Response& res) {
                      std::lock_guard lock(mutex_);
                      res.set_content(jwks_.dump(), "application/json");
                  });
        http_.Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            std::lock_guard lock(mutex_);
            // A body that isn't an object, or whose email isn't a string, is treated as an unknown
            // user. The condition below then stops at the end() test, before it reads the password
            // from the body or through the iterator.
            const auto user =
                body.is_object() && body.contains("email") && body["email"].is_string()
                    ? passwords_.find(body["email"].get<std::string>())
                    : passwords_.end();
            if (req.get_param_value("grant_type") != "password" || user == passwords_.end() ||
                body.value("password", std::string()) != user->second.password) {
                res.status = 400;
                res.set_content(
                    R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})",
                    "application/json");
                return;
            }
            // token() runs for each sign-in, so it can give a fresh token every time. It is called
            // with mutex_ held and must not call this object's own methods that lock it, which
            // would deadlock.
            res.set_content(nlohmann::json{{"access_token", user->second.token()},
                                           {"token_type", "bearer"},
                                           {"expires_in", 3600},
                                           {"refresh_token", "refresh-for-test"},
                                           {"user", {{"id", user->second.id}}}}
                                .dump(),
                            "application/json");
        });
        // The route must match the whole path, and a bucket can't contain a slash. "sign/b"
        // therefore comes here for many objects, while "sign/b/u1/x.png" goes to the next route
        // with bucket "b" and path "u1/x.png".
        http_.Post(R"(/storage/v1/object/sign/([^/]+))",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       sign(req, res, req.matches[1].str(), std::nullopt);
                   });
        http_.Post(R"(/storage/v1/object/sign/([^/]+)/(.+))",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       sign(req, res, req.matches[1].str(), req.matches[2].str());
                   });
        http_.Delete(R"(/storage/v1/object/([^/]+)/(.+))", [this](const httplib::Request& req,
                                                                  httplib::Response& res) {
            const auto sub = caller(req, res);
            if (!sub)
                return;
            const std::string path = req.matches[2].str();
            // The final true asks for the right to delete, not just to read. The bucket isn't
            // passed on, so the callback decides by path alone.
            if (access_(*sub, {path}, true).empty()) {
                error(res, "404", "not_found", "Object not found");
                return;
            }
            std::lock_guard lock(mutex_);
            // Only deletions that were allowed are recorded. Nothing else changes, so deleting the
            // same path again succeeds for as long as the callback still allows it.
            deleted_.push_back(path);
            res.set_content(R"({"message":"Successfully deleted"})", "application/json");
        });
        start();
    }
    // Stops the server before the callback and the records that its handlers use are destroyed.
    ~StorageStandIn() override { stop(); }

    // A user of the password grant: the access token it answers comes from `token`.
    struct Account {
        std::string id;
        std::string password;
        std::function<std::string()> token;
    };
    // Adding an email a second time replaces the earlier account.
    void add_account(const std::string& email, Account account) {
        std::lock_guard lock(mutex_);
        passwords_[email] = std::move(account);
    }
    void set_jwks(nlohmann::json jwks) {
        std::lock_guard lock(mutex_);
        jwks_ = std::move(jwks);
    }
    std::vector<SignCall> sign_calls() {
        std::lock_guard lock(mutex_);
        return sign_calls_;
    }
    std::vector<std::string> deleted() {
        std::lock_guard lock(mutex_);
        return deleted_;
    }
    // Lets a test look only at the calls made after this point. Accounts and keys stay.
    void forget_calls() {
        std::lock_guard lock(mutex_);
        sign_calls_.clear();
        deleted_.clear();
    }

  private:
    static void error(httplib::Response& res, const std::string& status, const std::string& code,
                      const std::string& message) {
        // The status parameter goes only into the body, as a string; the HTTP status is 400
        // whichever code is given.
        res.status = 400;
        res.set_content(
            nlohmann::json{{"statusCode", status}, {"error", code}, {"message", message}}.dump(),
            "application/json");
    }

    // The bearer token's subject; the portal has verified the token before it calls here.
    std::optional<std::string> caller(const httplib::Request& req, httplib::Response& res) const {
        // The apikey is checked first, and a wrong one is the only refusal here with a real HTTP
        // 401. On every refusal the response is already filled in, so the caller just returns.
        if (req.get_header_value("apikey") != secret_key_) {
            res.status = 401;
            res.set_content(R"({"message":"Invalid API key"})", "application/json");
            return std::nullopt;
        }
        const std::string auth = req.get_header_value("Authorization");
        // Finds the two dots around the token's payload. In "Bearer h.p.s" they are at 8 and 10,
        // so the part taken below is the one character at 9, "p". The signature after the second
        // dot isn't checked.
        const auto first = auth.find('.');
        const auto second = first == std::string::npos ? first : auth.find('.', first + 1);
        if (auth.rfind("Bearer ", 0) != 0 || second == std::string::npos) {
            error(res, "403", "Unauthorized", "invalid JWT");
            return std::nullopt;
        }
        const std::string part = auth.substr(first + 1, second - first - 1);
        // Decoded data is shorter than its base64 text, so a buffer of the text's length is large
        // enough. It is cut to the real length afterwards, as trailing zero bytes would make the
        // JSON invalid.
        std::string raw(part.size(), '\0');
        std::size_t len = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(),
                              part.c_str(), part.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
            error(res, "403", "Unauthorized", "invalid JWT");
            return std::nullopt;
        }
        raw.resize(len);
        const auto claims = nlohmann::json::parse(raw, nullptr, false);
        if (!claims.is_object() || !claims.contains("sub") || !claims["sub"].is_string()) {
            error(res, "403", "Unauthorized", "invalid JWT");
            return std::nullopt;
        }
        return claims["sub"].get<std::string>();
    }

    // Gives a path relative to the storage service's base, without a host:
    // "/object/sign/b/u1/x.png?token=signed-for-test" for bucket "b". The token is the same for
    // every object.
    static std::string signed_url(const std::string& bucket, const std::string& path) {
        return "/object/sign/" + bucket + "/" + path + "?token=signed-for-test";
    }

    // Serves both sign routes: `one` holds the path from the URL, or is empty when the paths come
    // in the body. The two forms differ in their answer, a single object against an array.
    void sign(const httplib::Request& req, httplib::Response& res, const std::string& bucket,
              const std::optional<std::string>& one) {
        const auto sub = caller(req, res);
        if (!sub)
            return;
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        // Both forms need a whole number of at least 1 here; 0 or "60" as a string is refused.
        if (!body.is_object() || !body.contains("expiresIn") ||
            !body["expiresIn"].is_number_integer() || body["expiresIn"].get<int>() < 1) {
            error(res, "400", "Bad Request", "body must have required property 'expiresIn'");
            return;
        }
        std::vector<std::string> paths;
        if (one) {
            paths.push_back(*one);
        } else {
            if (!body.contains("paths") || !body["paths"].is_array()) {
                error(res, "400", "Bad Request", "body must have required property 'paths'");
                return;
            }
            for (const auto& p : body["paths"])
                paths.push_back(p.get<std::string>());
        }
        {
            // Recorded before access is asked, so sign_calls() also shows requests for objects the
            // user can't reach. Requests refused above are not in it. The scope ends before the
            // callback, so that it runs without the lock.
            std::lock_guard lock(mutex_);
            sign_calls_.push_back({*sub, paths});
        }
        const auto visible = access_(*sub, paths, false);
        const auto may = [&](const std::string& p) {
            return std::find(visible.begin(), visible.end(), p) != visible.end();
        };
        if (one) {
            if (!may(*one)) {
                error(res, "404", "not_found", "Object not found");
                return;
            }
            res.set_content(nlohmann::json{{"signedURL", signed_url(bucket, *one)}}.dump(),
                            "application/json");
            return;
        }
        auto out = nlohmann::json::array();
        // There is one entry per requested path, in the order of the request. A path that can't be
        // reached gets an error text and a null URL in its own entry, and the response as a whole
        // still succeeds.
        for (const auto& p : paths) {
            if (may(p))
                out.push_back(
                    {{"error", nullptr}, {"path", p}, {"signedURL", signed_url(bucket, p)}});
            else
                out.push_back({{"error",
                                "Either the object does not exist or you do not have "
                                "access to it"},
                               {"path", p},
                               {"signedURL", nullptr}});
        }
        res.set_content(out.dump(), "application/json");
    }

    std::string secret_key_;
    Access access_;
    std::mutex mutex_;
    // An empty object with no "keys" member until set_jwks is called.
    nlohmann::json jwks_ = nlohmann::json::object();
    std::vector<SignCall> sign_calls_;
    std::vector<std::string> deleted_;
    std::map<std::string, Account> passwords_;
};

}  // namespace portal_test
