#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tracker_core/instant.hpp"
#include "tracker_core/model.hpp"
#include "tracker_core/uuid.hpp"

namespace app_lib {

// The last capture of this run, in memory only: it feeds the popover's capture card.
struct LatestCapture {
    tracker_core::Bytes thumbnail;
    std::optional<std::string> screenshot_path;
    std::optional<std::string> thumbnail_path;
    std::optional<std::string> ai_summary;
    tracker_core::Uuid block_id;
    tracker_core::Instant captured_at;

    bool operator==(const LatestCapture&) const = default;
};

// {"block_id", "captured_at" (+00:00 form), "thumbnail_data_uri", "ai_summary"}.
nlohmann::ordered_json to_view(const LatestCapture& capture);

// The latest capture shared by the tick loop, the summaries and the commands: one value
// behind a plain mutex, held only to copy or change it.
class LatestCaptureStore {
  public:
    void replace(LatestCapture capture);
    std::optional<LatestCapture> get() const;
    // Sets the caption when the store still shows this block; whether it did.
    bool annotate(const tracker_core::Uuid& block_id, std::string summary);
    // Empties the store, whatever it holds now.
    void clear();

  private:
    mutable std::mutex mutex_;
    std::optional<LatestCapture> capture_;
};

}  // namespace app_lib
