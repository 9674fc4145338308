#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth.hpp"
#include "http_util.hpp"
#include "jwt.hpp"
#include "store.hpp"

namespace devserver {

inline constexpr std::string_view kScreenshotBucket = "tracker-screenshots";
// The bucket's file size limit (the same as the real project's).
inline constexpr std::size_t kScreenshotSizeLimit = 20 * 1024 * 1024;

// Checks an object path exactly as it arrived on the wire (still percent-encoded): only
// letters, digits, ".", "-", "_" and "/" between non-empty segments that are not "." or
// "..". Everything else (encoded bytes, backslashes, NUL, a leading "/") is a 400.
HttpStatus validate_object_path(std::string_view raw_path);

// The raw object path of a request whose target starts with the given prefix.
std::string raw_path_after(const std::string& target, std::string_view prefix);

// Where the rows of objects go when the project's database keeps them: the row is written
// or deleted under the caller's role, so the bucket's policies decide. `write` answers the
// storage refusals (403, 409); `erase` tells whether the caller's row was there.
struct ObjectRows {
    std::function<HttpStatus(const std::string& path, const std::string& content_type,
                             std::size_t size, bool upsert)>
        write;
    std::function<HttpResult<bool>(const std::string& path)> erase;
};

// Objects of the private bucket live under <objects root>/<bucket>/<path>.
struct ObjectStore {
    std::filesystem::path objects_root;  // <data>/objects
    std::filesystem::path public_root;   // <data>/public

    HttpResult<nlohmann::json> upload(const Db& db, const std::string& path,
                                      const std::string& content_type, const std::string& bytes,
                                      bool upsert, const ObjectRows& rows) const;
    // Stores an already checked path, replacing what was there.
    void put(const Db& db, const std::string& path, const std::string& content_type,
             const std::string& bytes) const;
    HttpStatus remove(const Db& db, const std::string& path, const ObjectRows& rows) const;
    // The bytes of a stored object (any owner), for the admin and portal views.
    std::optional<std::string> read(const std::string& path) const;
    // A public file such as "desktop-releases/latest.json".
    std::optional<std::string> read_public(const std::string& bucket,
                                           const std::string& path) const;
};

// [{"bucket","path","content_type","size","sha256","updated_at"}], every stored object.
nlohmann::ordered_json list_objects(const Db& db);

// Does the path start with a contract id the user owns?
bool path_owned_by(const Db& db, const Principal& who, const std::string& path);

// Who asks to sign: a user (who may sign only objects of their own contracts), or the
// service key (nullopt), which may sign any object.
using Signer = std::optional<Principal>;

// POST /storage/v1/object/sign/<bucket>/<path> {"expiresIn": N}:
// {"signedURL": "/object/sign/<bucket>/<path>?token=..."}, the token a JWT naming the
// object and its expiry.
HttpResult<nlohmann::json> sign_object(const Db& db, const JwtKey& key, const Signer& signer,
                                       const std::string& bucket_and_path,
                                       const nlohmann::json& body);

// POST /storage/v1/object/sign/<bucket> {"expiresIn": N, "paths": [...]}: one
// {"error","path","signedURL"} per path, the error set (and no URL) for an object that is
// missing or not the signer's.
HttpResult<nlohmann::json> sign_objects(const Db& db, const JwtKey& key, const Signer& signer,
                                        const std::string& bucket, const nlohmann::json& body);

struct SignedObject {
    std::string content_type;
    std::string bytes;
};

// GET /storage/v1/object/sign/<bucket>/<path>?token=...: the object while the token, made
// for exactly this object, has not expired.
HttpResult<SignedObject> read_signed(const Db& db, const JwtKey& key, const ObjectStore& objects,
                                     const std::string& bucket_and_path, const std::string& token);

}  // namespace devserver
