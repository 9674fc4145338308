#include "storage.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <tracker_core/instant.hpp>

namespace devserver {
namespace {

bool allowed_path_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) != 0 || c == '.' || c == '-' || c == '_' || c == '/';
}

std::string sha256_hex(const std::string& bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes through a temporary file and a rename so that a reader never sees half an object.
void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    const auto temp = file.string() + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw StoreFailure("could not write " + temp);
    }
    std::filesystem::rename(temp, file);
}

bool object_exists(const Db& db, const std::string& path) {
    auto stmt = db.prepare("SELECT 1 FROM objects WHERE bucket = ?1 AND path = ?2");
    stmt.bind(1, SqlValue::of(std::string(kScreenshotBucket))).bind(2, SqlValue::of(path));
    return stmt.step();
}

// The screenshot bucket takes WebP pictures up to a size well above any screenshot.
HttpStatus check_bucket_rules(const std::string& content_type, const std::string& bytes) {
    std::string media = content_type.substr(0, content_type.find(';'));
    while (!media.empty() && media.back() == ' ')
        media.pop_back();
    if (media != "image/webp")
        return http_error(415, "invalid_mime_type", "mime type " + media + " is not supported");
    if (bytes.size() > kScreenshotSizeLimit)
        return http_error(413, "Payload too large", "The object exceeded the maximum allowed size");
    return tracker_core::ok_unit;
}

const char* const kNoAccess = "Either the object does not exist or you do not have access to it";

HttpResult<std::int64_t> expires_in_of(const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("expiresIn"))
        return http_error(400, "Bad Request", "body must have required property 'expiresIn'");
    const auto& value = body["expiresIn"];
    if (!value.is_number_integer())
        return http_error(400, "Bad Request", "body/expiresIn must be integer");
    if (value.get<std::int64_t>() < 1)
        return http_error(400, "Bad Request", "body/expiresIn must be >= 1");
    return value.get<std::int64_t>();
}

HttpStatus check_bucket(const std::string& bucket) {
    if (bucket != kScreenshotBucket)
        return http_error(404, "Bucket not found", "Bucket not found");
    return tracker_core::ok_unit;
}

// What the policies let the signer see: a missing object and another user's look alike.
bool may_sign(const Db& db, const Signer& signer, const std::string& path) {
    return validate_object_path(path) && object_exists(db, path) &&
           (!signer || path_owned_by(db, *signer, path));
}

std::string signed_url(const JwtKey& key, const std::string& path, std::int64_t expires_in) {
    const std::string url = std::string(kScreenshotBucket) + "/" + path;
    const std::int64_t now_ms = now_millis();
    // Rounded up, so that a URL lives at least the seconds asked for.
    const std::int64_t expires = (now_ms + expires_in * 1000 + 999) / 1000;
    const std::string token = key.sign({{"url", url}, {"iat", now_ms / 1000}, {"exp", expires}});
    return "/object/sign/" + url + "?token=" + token;
}

struct BucketPath {
    std::string bucket;
    std::string path;
};

BucketPath split_bucket(const std::string& bucket_and_path) {
    const auto slash = bucket_and_path.find('/');
    if (slash == std::string::npos)
        return {bucket_and_path, {}};
    return {bucket_and_path.substr(0, slash), bucket_and_path.substr(slash + 1)};
}

std::string content_type_of(const Db& db, const std::string& path) {
    auto stmt = db.prepare("SELECT content_type FROM objects WHERE bucket = ?1 AND path = ?2");
    stmt.bind(1, SqlValue::of(std::string(kScreenshotBucket))).bind(2, SqlValue::of(path));
    return stmt.step() ? stmt.text(0) : std::string("application/octet-stream");
}

}  // namespace

HttpResult<nlohmann::json> sign_object(const Db& db, const JwtKey& key, const Signer& signer,
                                       const std::string& bucket_and_path,
                                       const nlohmann::json& body) {
    const auto [bucket, path] = split_bucket(bucket_and_path);
    DEVSERVER_CHECK(check_bucket(bucket));
    DEVSERVER_CHECK(validate_object_path(path));
    QUORVEL_TRY(expires_in, expires_in_of(body));
    if (!may_sign(db, signer, path))
        return http_error(404, "not_found", "Object not found");
    return nlohmann::json{{"signedURL", signed_url(key, path, expires_in)}};
}

HttpResult<nlohmann::json> sign_objects(const Db& db, const JwtKey& key, const Signer& signer,
                                        const std::string& bucket, const nlohmann::json& body) {
    DEVSERVER_CHECK(check_bucket(bucket));
    QUORVEL_TRY(expires_in, expires_in_of(body));
    if (!body.contains("paths") || !body["paths"].is_array())
        return http_error(400, "Bad Request", "body must have required property 'paths'");
    auto out = nlohmann::json::array();
    for (const auto& item : body["paths"]) {
        if (!item.is_string())
            return http_error(400, "Bad Request", "body/paths must be array of strings");
        const std::string path = item.get<std::string>();
        if (may_sign(db, signer, path)) {
            out.push_back({{"error", nullptr},
                           {"path", path},
                           {"signedURL", signed_url(key, path, expires_in)}});
        } else {
            out.push_back({{"error", kNoAccess}, {"path", path}, {"signedURL", nullptr}});
        }
    }
    return out;
}

HttpResult<SignedObject> read_signed(const Db& db, const JwtKey& key, const ObjectStore& objects,
                                     const std::string& bucket_and_path, const std::string& token) {
    if (token.empty())
        return http_error(400, "Bad Request", "querystring must have required property 'token'");
    const auto claims = key.verify(token);
    if (!claims || !claims->contains("exp") || !(*claims)["exp"].is_number_integer())
        return http_error(400, "InvalidJWT", "invalid signature");
    if ((*claims)["exp"].get<std::int64_t>() <= now_epoch())
        return http_error(400, "InvalidJWT", "jwt expired");
    if (text_member(*claims, "url") != bucket_and_path)
        return http_error(400, "InvalidSignature", "The url do not match the signature");
    const auto [bucket, path] = split_bucket(bucket_and_path);
    const auto bytes = object_exists(db, path) ? objects.read(path) : std::nullopt;
    if (!bytes)
        return http_error(404, "not_found", "Object not found");
    return SignedObject{content_type_of(db, path), *bytes};
}

HttpStatus validate_object_path(std::string_view raw_path) {
    const auto bad = [] {
        return http_error(400, "InvalidKey", "the object path is not a plain relative path");
    };
    if (raw_path.empty() || raw_path.size() > 1024)
        return bad();
    std::size_t start = 0;
    while (start <= raw_path.size()) {
        const auto end = std::min(raw_path.find('/', start), raw_path.size());
        const auto segment = raw_path.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return bad();
        for (const char c : segment) {
            if (!allowed_path_char(c))
                return bad();
        }
        start = end + 1;
    }
    return tracker_core::ok_unit;
}

std::string raw_path_after(const std::string& target, std::string_view prefix) {
    const std::string path = target.substr(0, target.find('?'));
    if (path.compare(0, prefix.size(), prefix) != 0)
        return {};
    return path.substr(prefix.size());
}

bool path_owned_by(const Db& db, const Principal& who, const std::string& path) {
    const std::string first = path.substr(0, path.find('/'));
    return first.size() == 36 && path.size() > first.size() &&
           user_owns_contract(db, who.user_id, first);
}

void ObjectStore::put(const Db& db, const std::string& path, const std::string& content_type,
                      const std::string& bytes) const {
    write_file(objects_root / kScreenshotBucket / path, bytes);
    db.prepare(
          "INSERT INTO objects (bucket, path, content_type, size, sha256, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(bucket, path) DO UPDATE SET "
          "content_type = excluded.content_type, size = excluded.size, "
          "sha256 = excluded.sha256, updated_at = excluded.updated_at")
        .bind_all(
            {SqlValue::of(std::string(kScreenshotBucket)), SqlValue::of(path),
             SqlValue::of(content_type), SqlValue::of(static_cast<std::int64_t>(bytes.size())),
             SqlValue::of(sha256_hex(bytes)),
             SqlValue::of(
                 tracker_core::format_rfc3339_z(std::chrono::time_point_cast<tracker_core::Nanos>(
                     std::chrono::system_clock::now())))})
        .run();
}

HttpResult<nlohmann::json> ObjectStore::upload(const Db& db, const std::string& path,
                                               const std::string& content_type,
                                               const std::string& bytes, bool upsert,
                                               const ObjectRows& rows) const {
    DEVSERVER_CHECK(validate_object_path(path));
    DEVSERVER_CHECK(check_bucket_rules(content_type, bytes));
    DEVSERVER_CHECK(rows.write(path, content_type, bytes.size(), upsert));
    put(db, path, content_type, bytes);
    return nlohmann::json{{"Key", std::string(kScreenshotBucket) + "/" + path}};
}

HttpStatus ObjectStore::remove(const Db& db, const std::string& path,
                               const ObjectRows& rows) const {
    DEVSERVER_CHECK(validate_object_path(path));
    // Objects the policies hide from the caller are not found, as for a real project.
    QUORVEL_TRY(erased, rows.erase(path));
    if (!erased)
        return http_error(404, "not_found", "Object not found");
    db.prepare("DELETE FROM objects WHERE bucket = ?1 AND path = ?2")
        .bind(1, SqlValue::of(std::string(kScreenshotBucket)))
        .bind(2, SqlValue::of(path))
        .run();
    std::error_code ignored;
    std::filesystem::remove(objects_root / kScreenshotBucket / path, ignored);
    return tracker_core::ok_unit;
}

std::optional<std::string> ObjectStore::read(const std::string& path) const {
    if (!validate_object_path(path))
        return std::nullopt;
    return read_file(objects_root / kScreenshotBucket / path);
}

std::optional<std::string> ObjectStore::read_public(const std::string& bucket,
                                                    const std::string& path) const {
    if (!validate_object_path(bucket) || !validate_object_path(path))
        return std::nullopt;
    return read_file(public_root / bucket / path);
}

nlohmann::ordered_json list_objects(const Db& db) {
    auto stmt = db.prepare(
        "SELECT bucket, path, content_type, size, sha256, updated_at FROM objects "
        "ORDER BY bucket, path");
    auto list = nlohmann::ordered_json::array();
    while (stmt.step()) {
        list.push_back({{"bucket", stmt.text(0)},
                        {"path", stmt.text(1)},
                        {"content_type", stmt.text(2)},
                        {"size", stmt.integer(3)},
                        {"sha256", stmt.text(4)},
                        {"updated_at", stmt.text(5)}});
    }
    return list;
}

}  // namespace devserver
