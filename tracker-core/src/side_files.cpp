/*
 * Keeps single queue blocks as SQLite files of their own in one folder and later moves them into
 * the main queue. A write enqueues the block into a fresh file under a temporary name, closes it,
 * syncs it, renames it and syncs the folder, and that order must hold. A merge clears leftovers
 * with the temporary ending, then reads each finished file, hands its blocks and their owners to
 * the given queue and deletes the file once they have all been taken. Nothing is remembered
 * between calls except the folder path, so the file names alone tell finished files from
 * unfinished ones.
 */
#include "tracker_core/side_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tracker_core/logging.hpp"

namespace tracker_core {
namespace {

constexpr std::string_view kPrefix = "unsaved-";
constexpr std::string_view kSuffix = ".sqlite3";
constexpr std::string_view kTemporary = ".partial";

std::shared_ptr<spdlog::logger> log() {
    return logger("tracker_core::side_files");
}

// Reads errno, so it has to run straight after the failing call, before any cleanup can overwrite
// the value.
QueueError file_error(const std::string& what, const std::filesystem::path& path) {
    return QueueError::sqlite(what + " " + path.string() + ": " + std::strerror(errno));
}

// An open descriptor, closed when it goes.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Opens the path just to fsync it, which lets one helper serve both files and, with O_DIRECTORY in
// the flags, folders.
Status<QueueError> sync_path(const std::filesystem::path& path, int flags) {
    const Descriptor fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        return err(file_error("could not sync", path));
    return ok_unit;
}

// The file and the log and index SQLite may leave beside it.
void remove_with_journals(const std::filesystem::path& path) {
    // The empty suffix stands for the database file itself. Unlinking a name that does not exist
    // fails and is ignored, so callers need not know which of the four are there.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        (void)::unlink((path.string() + suffix).c_str());
}

struct SideBlock {
    FinalizedBlock block;
    std::optional<std::string> owner;
};

// The blocks of one side file with their accounts; its connection is closed on return.
QueueResult<std::vector<SideBlock>> read_side_file(const std::filesystem::path& path) {
    QUORVEL_TRY(side, OfflineQueue::open(path, std::chrono::milliseconds{0}));
    QUORVEL_TRY(blocks, side->pending());
    std::vector<SideBlock> out;
    for (auto& block : blocks) {
        // The owner is looked up before the block is moved from, because the lookup needs the
        // block's id.
        QUORVEL_TRY(owner, side->owner_of(block.block.id));
        out.push_back(SideBlock{std::move(block), std::move(owner)});
    }
    return out;
}

// Recognises a duplicate by SQLite's message text, so the error's detail has to carry that text
// through unchanged.
bool is_duplicate(const QueueError& e) {
    return e.detail.find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace

std::filesystem::path SideFiles::path_of(const Uuid& id) const {
    return dir_ / (std::string(kPrefix) + id.to_string() + std::string(kSuffix));
}

Status<QueueError> SideFiles::write(const FinalizedBlock& block,
                                    const std::optional<std::string>& owner) const {
    const std::filesystem::path final_path = path_of(block.block.id);
    const std::filesystem::path partial = final_path.string() + std::string(kTemporary);
    // A leftover from an earlier attempt would otherwise be opened as an existing queue and mix
    // its contents into this write.
    remove_with_journals(partial);
    {
        // Opened without waiting: nobody else uses this file.
        auto queue = OfflineQueue::open(partial, std::chrono::milliseconds{0});
        if (!queue) {
            remove_with_journals(partial);
            return err(std::move(queue).error());
        }
        if (auto written = (*queue)->enqueue_as(block, owner); !written) {
            // Closes the connection before its files are unlinked.
            queue->reset();
            remove_with_journals(partial);
            return written;
        }
    }  // closing the only connection moves the log into the file and deletes it
    std::error_code ec;
    // The rename below moves just the main file, so a block still sitting in the log would be left
    // behind.
    if (std::filesystem::exists(partial.string() + "-wal", ec)) {
        remove_with_journals(partial);
        return err(QueueError::sqlite("the side file's log was not moved into it"));
    }
    // The contents must reach the disk before the final name points at them; otherwise a crash
    // could leave a finished name on an incomplete file.
    if (auto synced = sync_path(partial, O_RDONLY); !synced) {
        remove_with_journals(partial);
        return synced;
    }
    if (::rename(partial.c_str(), final_path.c_str()) != 0) {
        // The error is built before the cleanup, since unlink may change errno.
        QueueError e = file_error("could not rename", partial);
        remove_with_journals(partial);
        return err(std::move(e));
    }
    remove_with_journals(partial);  // the index SQLite may have left
    // The rename is a change to the folder, so it lasts through a power cut only once the folder
    // is synced. An error here is returned although the file already has its final name.
    return sync_path(dir_, O_RDONLY | O_DIRECTORY);
}

void SideFiles::remove(const Uuid& id) const {
    remove_with_journals(path_of(id));
}

std::vector<std::filesystem::path> SideFiles::list() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // A folder that cannot be opened yields an empty list through the error code instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
        const std::string name = entry.path().filename().string();
        // Names ending in ".sqlite3.partial" or ".sqlite3-wal" fail the suffix test, so unfinished
        // files and SQLite's companions stay out.
        if (name.starts_with(kPrefix) && name.ends_with(kSuffix))
            out.push_back(entry.path());
    }
    return out;
}

std::size_t SideFiles::merge_into(OfflineQueue& queue) const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(kPrefix) &&
            name.ends_with(std::string(kSuffix) + std::string(kTemporary)))
            remove_with_journals(entry.path());
    }
    std::size_t merged = 0;
    for (const auto& path : list()) {
        auto blocks = read_side_file(path);
        if (!blocks) {
            log()->error("the unsaved block in {} could not be read: {}", path.string(),
                         blocks.error().message());
            continue;
        }
        bool all_written = true;
        for (const auto& [block, owner] : *blocks) {
            auto written = queue.enqueue_as(block, owner);
            // A duplicate arises when an earlier run enqueued the block but stopped before
            // deleting its file. It falls through and is counted, so the file can go.
            if (!written && !is_duplicate(written.error())) {
                all_written = false;
                log()->error("the unsaved block {} could not be written to the offline queue: {}",
                             block.block.id.to_string(), written.error().message());
                continue;
            }
            ++merged;
            log()->info("unsaved block {} was written to the offline queue",
                        block.block.id.to_string());
        }
        // One failed block keeps the whole file. Those already taken then come back as duplicates
        // at the next merge.
        if (all_written)
            remove_with_journals(path);
    }
    return merged;
}

}  // namespace tracker_core
