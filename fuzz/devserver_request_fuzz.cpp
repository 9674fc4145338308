// What a client puts in a request line to the development backend: query strings are
// decoded without surprises, and an object path that passes the check never leads out of
// the bucket's folder, however it is spelt.

#include <filesystem>
#include <string>

#include "fuzz_check.hpp"
#include "http_util.hpp"
#include "storage.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string target(quorvel_fuzz::as_text(data, size));
    (void)devserver::query_params(target);

    const std::string prefix =
        "/storage/v1/object/" + std::string(devserver::kScreenshotBucket) + "/";
    for (const std::string& raw : {target, devserver::raw_path_after(prefix + target, prefix)}) {
        if (!devserver::validate_object_path(raw))
            continue;
        const fs::path bucket = fs::path("/srv/objects") / devserver::kScreenshotBucket;
        const fs::path joined = (bucket / raw).lexically_normal();
        const fs::path inside = joined.lexically_relative(bucket);
        FUZZ_CHECK(!inside.empty());
        FUZZ_CHECK(*inside.begin() != "..");
        FUZZ_CHECK(!fs::path(raw).is_absolute());
        FUZZ_CHECK(raw.find('\0') == std::string::npos);
    }
    return 0;
}
