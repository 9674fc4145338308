#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tracker_core/model.hpp"
#include "tracker_core/queue.hpp"
#include "tracker_core/result.hpp"
#include "tracker_core/uuid.hpp"

namespace tracker_core {

// Blocks the offline queue could not take (a full disk, the file locked by another process),
// each kept in a small owner-only file of its own in the data folder, so that a crash before the
// queue takes them loses nothing. A side file is a queue file holding that one block, named
// "unsaved-<block id>.sqlite3". It is written under a temporary name, synced, renamed and the
// folder synced, so a file under its final name is always whole.
class SideFiles {
  public:
    explicit SideFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // Writes the block's side file, replacing an older one of the same block, with the account
    // that recorded it (none: not known).
    Status<QueueError> write(const FinalizedBlock& block,
                             const std::optional<std::string>& owner = std::nullopt) const;

    // Removes the block's side file once the queue holds it (or the user deleted it); a block
    // without one is not an error.
    void remove(const Uuid& id) const;

    // The side files under their final names.
    std::vector<std::filesystem::path> list() const;

    // Writes the block of every side file into the queue, still tied to the account that
    // recorded it, and removes the file; a block the
    // queue holds already counts as written. A file that cannot be read or written is kept
    // for the next start and logged. Leftovers of a write a crash cut short are removed. How
    // many blocks were written.
    std::size_t merge_into(OfflineQueue& queue) const;

    std::filesystem::path path_of(const Uuid& id) const;

  private:
    std::filesystem::path dir_;
};

}  // namespace tracker_core
