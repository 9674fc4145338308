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

// The storage policies admit only paths under a contract of the caller's; a write elsewhere
// is refused as the row-level check refuses it.
HttpStatus check_owner(const Db& db, const Principal& who, const std::string& path) {
    if (!path_owned_by(db, who, path))
        return http_error(403, "Unauthorized", "new row violates row-level security policy");
    return tracker_core::ok_unit;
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

}  // namespace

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

HttpResult<nlohmann::json> ObjectStore::upload(const Db& db, const Principal& who,
                                               const std::string& path,
                                               const std::string& content_type,
                                               const std::string& bytes, bool upsert) const {
    DEVSERVER_CHECK(validate_object_path(path));
    DEVSERVER_CHECK(check_owner(db, who, path));
    DEVSERVER_CHECK(check_bucket_rules(content_type, bytes));
    if (!upsert && object_exists(db, path)) {
        return http_error(409, "Duplicate", "The resource already exists");
    }
    put(db, path, content_type, bytes);
    return nlohmann::json{{"Key", std::string(kScreenshotBucket) + "/" + path}};
}

HttpStatus ObjectStore::remove(const Db& db, const Principal& who, const std::string& path) const {
    DEVSERVER_CHECK(validate_object_path(path));
    // Objects the policies hide from the caller are not found, as for a real project.
    if (!path_owned_by(db, who, path) || !object_exists(db, path))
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
