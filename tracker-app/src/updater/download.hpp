#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tracker_core/result.hpp"

// Downloading one file over HTTP(S) with libcurl, reporting each received chunk.
namespace app_lib::updater {

// Called for every chunk written: its length, and the total size when the server sent it.
using ChunkObserver = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

struct DownloadOptions {
    std::chrono::milliseconds connect_timeout{15'000};
    // The transfer is abandoned when fewer than `low_speed_bytes` per second arrive for
    // `low_speed_window`, and in any case after `total_timeout`.
    long low_speed_bytes = 1;
    std::chrono::seconds low_speed_window{60};
    std::chrono::milliseconds total_timeout{30 * 60 * 1000};
};

enum class DownloadErrorKind { Transport, HttpStatus, File };

struct DownloadError {
    DownloadErrorKind kind = DownloadErrorKind::Transport;
    long status = 0;     // the HTTP status of HttpStatus
    std::string detail;  // libcurl's or the operating system's words

    std::string message() const;
};

// Downloads `url` into a temporary file beside `target` and renames it to `target` once the
// whole body has arrived (a 2xx answer only; redirects are followed). On failure nothing is
// left at `target` or beside it. TLS peers and host names are always verified.
tracker_core::Status<DownloadError> download_to_file(const std::string& url,
                                                     const std::filesystem::path& target,
                                                     const ChunkObserver& on_chunk,
                                                     const DownloadOptions& options = {});

}  // namespace app_lib::updater
