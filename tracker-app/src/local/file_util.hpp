#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "tracker_core/result.hpp"

namespace app_lib::file_util {

// How a written file gets its permissions.
enum class Permissions {
    umasked,  // created with the mode, less the process umask
    exact,    // created 0600, then set to exactly the mode (also when the file already existed)
};

// Writes `content` to `path` in full and flushes it to disk. The file is opened write-only
// with O_CREAT | O_CLOEXEC | O_NOFOLLOW and `extra_flags` (O_TRUNC, O_EXCL). Returns 0 or
// the errno of the step that failed.
int write_file(const std::filesystem::path& path, std::string_view content, int extra_flags,
               mode_t mode, Permissions permissions);

// fsyncs a folder so a completed rename in it is durable; a failure loses nothing already
// visible, so it is not reported.
void sync_folder(const std::filesystem::path& folder);

struct ReplaceOptions {
    mode_t mode = 0600;
    Permissions permissions = Permissions::exact;
    // The folder to fsync after the rename, if any.
    std::optional<std::filesystem::path> sync_folder;
};

// Which file a replacement failed on (the temporary file while writing it, the target when
// renaming) and the errno.
struct FileError {
    std::filesystem::path path;
    int code = 0;
};

// Writes `content` to `temp_path` (truncating it), flushes it and renames it over `target`,
// so a reader sees the old content or the new, never a part. The temporary file is removed
// when a step fails.
tracker_core::Status<FileError> replace_file_atomically(const std::filesystem::path& target,
                                                        std::string_view content,
                                                        const std::filesystem::path& temp_path,
                                                        const ReplaceOptions& options);

// An XDG base directory: $`variable` when it is an absolute path (a relative one is invalid
// by the base-directory rules and is ignored), else $HOME/`home_fallback`; absent when
// neither is set.
std::optional<std::filesystem::path> xdg_base_dir(const char* variable, const char* home_fallback);

}  // namespace app_lib::file_util
