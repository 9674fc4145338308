// settings.json as the user, another program or a damaged disk may leave it: every text is
// loaded, refused as unusable or found missing, never thrown; a loaded record written back
// loads as the same record.

#include <variant>

#include "fuzz_check.hpp"
#include "local/settings.hpp"

namespace settings = app_lib::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const settings::ReadResult read{std::string(quorvel_fuzz::as_text(data, size))};
    const settings::Stored stored = settings::classify(read);
    if (const auto* loaded = std::get_if<settings::Stored::Loaded>(&stored.value)) {
        const auto again = settings::from_json(nlohmann::json::parse(
            settings::to_json(loaded->settings).dump(), nullptr, /*allow_exceptions=*/false));
        FUZZ_CHECK(again.ok() && *again == loaded->settings);
    }
    const auto value = nlohmann::json::parse(quorvel_fuzz::as_text(data, size), nullptr, false);
    if (!value.is_discarded())
        (void)settings::from_json(value);
    return 0;
}
