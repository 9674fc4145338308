// RFC 3339 instants as they arrive in rows, token pairs and manifests: parsing never fails
// loudly, and every parsed instant survives both of its written forms unchanged.

#include "fuzz_check.hpp"
#include "tracker_core/instant.hpp"
#include "tracker_core/queue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quorvel_fuzz::as_text(data, size);
    const auto parsed = tracker_core::parse_rfc3339_instant(text);
    const auto queued = tracker_core::parse_rfc3339(text);
    FUZZ_CHECK(parsed.ok() == queued.ok());
    if (!parsed)
        return 0;
    FUZZ_CHECK(*queued == *parsed);
    const auto z = tracker_core::parse_rfc3339_instant(tracker_core::format_rfc3339_z(*parsed));
    FUZZ_CHECK(z.ok() && *z == *parsed);
    const auto offset =
        tracker_core::parse_rfc3339_instant(tracker_core::format_rfc3339_offset(*parsed));
    FUZZ_CHECK(offset.ok() && *offset == *parsed);
    (void)tracker_core::utc_date(*parsed);
    return 0;
}
