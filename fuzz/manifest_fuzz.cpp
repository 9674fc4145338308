// The release manifest as whoever controls the download server may write it: read or
// refused with its error; an accepted manifest has a semantic version that matches its
// text and only http(s) archive addresses.

#include "fuzz_check.hpp"
#include "updater/manifest.hpp"

namespace updater = app_lib::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto manifest = updater::parse_manifest(quorvel_fuzz::as_text(data, size));
    if (!manifest) {
        (void)manifest.error().message();
        return 0;
    }
    const auto version = updater::parse_version(manifest->version_text);
    FUZZ_CHECK(version.ok());
    FUZZ_CHECK(updater::compare(*version, manifest->version) == std::strong_ordering::equal);
    for (const auto& [platform, entry] : manifest->platforms) {
        FUZZ_CHECK(entry.url.starts_with("http://") || entry.url.starts_with("https://"));
        FUZZ_CHECK(!entry.signature.empty());
        FUZZ_CHECK(updater::entry_for(*manifest, platform).ok());
    }
    (void)updater::entry_for(*manifest, "linux-x86_64");
    return 0;
}
