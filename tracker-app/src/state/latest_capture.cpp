#include "state/latest_capture.hpp"

#include <sodium.h>

namespace app_lib {
namespace {

bool looks_like_webp(const tracker_core::Bytes& b) {
    return b.size() >= 12 && b[0] == 'R' && b[1] == 'I' && b[2] == 'F' && b[3] == 'F' &&
           b[8] == 'W' && b[9] == 'E' && b[10] == 'B' && b[11] == 'P';
}

std::string base64(const tracker_core::Bytes& bytes) {
    const auto variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the encoder's terminating NUL
    return out;
}

}  // namespace

nlohmann::ordered_json to_view(const LatestCapture& capture) {
    nlohmann::ordered_json view;
    view["block_id"] = capture.block_id.to_string();
    view["captured_at"] = tracker_core::format_rfc3339_offset(capture.captured_at);
    const char* media = looks_like_webp(capture.thumbnail) ? "image/webp" : "image/jpeg";
    view["thumbnail_data_uri"] =
        std::string("data:") + media + ";base64," + base64(capture.thumbnail);
    view["ai_summary"] = capture.ai_summary ? nlohmann::ordered_json(*capture.ai_summary)
                                            : nlohmann::ordered_json(nullptr);
    return view;
}

void LatestCaptureStore::replace(LatestCapture capture) {
    std::lock_guard hold(mutex_);
    capture_ = std::move(capture);
}

std::optional<LatestCapture> LatestCaptureStore::get() const {
    std::lock_guard hold(mutex_);
    return capture_;
}

bool LatestCaptureStore::annotate(const tracker_core::Uuid& block_id, std::string summary) {
    std::lock_guard hold(mutex_);
    if (!capture_ || capture_->block_id != block_id)
        return false;
    capture_->ai_summary = std::move(summary);
    return true;
}

void LatestCaptureStore::clear() {
    std::lock_guard hold(mutex_);
    capture_.reset();
}

}  // namespace app_lib
