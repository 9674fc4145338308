/*
 * Runs update checks and the installation through the callbacks of an UpdaterContext. The
 * background thread and the check command both go through check(), which obtains a facility, looks
 * for an offer and records the outcome in the pending slot, the mutex-guarded state they share
 * with the installation. The installation does not rely on that slot: it looks for the offer again
 * and empties the slot once the update is in place or has been withdrawn. Error details go to the
 * log, while the commands answer with a sentence meant for the user.
 */
#include "updater/updater.hpp"

#include <condition_variable>

#include "tracker_core/logging.hpp"

namespace app_lib::updater {
namespace {

using tracker_core::err;

std::shared_ptr<spdlog::logger> updater_log() {
    return tracker_core::logger("app_lib::updater");
}

AvailableUpdate available_of(const Offer& offer) {
    return AvailableUpdate{offer.version, offer.current_version, offer.notes};
}

std::string text_of(std::string_view sentence) {
    return std::string(sentence);
}

}  // namespace

PendingUpdate PENDING;

nlohmann::ordered_json to_json(const AvailableUpdate& update) {
    nlohmann::ordered_json json;
    json["version"] = update.version;
    json["current_version"] = update.current_version;
    json["notes"] = update.notes ? nlohmann::ordered_json(*update.notes) : nullptr;
    return json;
}

// Returns a copy made under the lock, so the caller can read it while another thread replaces the
// value.
std::optional<AvailableUpdate> PendingUpdate::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void PendingUpdate::set(std::optional<AvailableUpdate> update) {
    std::lock_guard lock(mutex_);
    value_ = std::move(update);
}

std::string without_detail(std::string_view context, const UpdateError& error,
                           std::string_view sentence) {
    updater_log()->warn("{}: {}", context, error.text);
    // A sentence carried by the error wins; the caller's sentence is the fallback for an error
    // without one.
    return std::string(error.sentence.empty() ? sentence : error.sentence);
}

UpdateResult<std::optional<AvailableUpdate>> check(const UpdaterContext& context) {
    QUORVEL_TRY(facility, context.obtain());
    QUORVEL_TRY(offer, find_update(facility));
    if (!offer) {
        context.pending->set(std::nullopt);
        return std::optional<AvailableUpdate>{};
    }
    const AvailableUpdate update = available_of(*offer);
    // Stored before the event goes out, so a view that reacts by asking for the pending update
    // already finds this one.
    context.pending->set(update);
    if (context.emit_available)
        context.emit_available(update);
    return std::optional<AvailableUpdate>(update);
}

void background_check(const UpdaterContext& context) {
    const auto outcome = check(context);
    if (!outcome)
        updater_log()->warn("update check failed: {}", outcome.error().text);
    else if (*outcome)
        updater_log()->info("update available: {} (running {})", (*outcome)->version,
                            (*outcome)->current_version);
    else
        updater_log()->info("update check: already on the latest version");
}

tracker_core::Result<std::optional<AvailableUpdate>, std::string> check_for_update(
    const UpdaterContext& context) {
    if (context.package_managed) {
        updater_log()->info("manual update check: this copy is updated by the package manager");
        return err(text_of(kPackageManagedSentence));
    }
    auto outcome = check(context);
    if (!outcome)
        return err(without_detail("update check failed", outcome.error(), kUnreachableSentence));
    // Two levels are tested: the outer result tells whether the check worked, the inner optional
    // whether it found anything.
    if (!*outcome)
        updater_log()->info("manual update check: already on the latest version");
    else
        updater_log()->info("manual update check: {} available", (*outcome)->version);
    return std::move(outcome).value();
}

std::optional<AvailableUpdate> pending_update(const UpdaterContext& context) {
    return context.pending->get();
}

tracker_core::Status<std::string> install_update(const UpdaterContext& context) {
    if (context.package_managed)
        return err(text_of(kPackageManagedSentence));
    // Unlike emit_available and restart, tracking is called without a test for emptiness, so the
    // context must provide it. Its error text is returned as it is.
    const auto tracking = context.tracking();
    if (!tracking)
        return err(tracking.error());
    if (*tracking)
        return err(text_of(kTrackingSentence));

    auto facility = context.obtain();
    if (!facility)
        return err(without_detail("could not build the updater", facility.error(),
                                  kInstallFailedSentence));
    auto offer = find_update(*facility);
    if (!offer)
        return err(
            without_detail("re-check before install failed", offer.error(), kUnreachableSentence));
    if (!*offer) {
        // The slot may still hold an offer from an earlier check; emptying it keeps pending_update
        // from returning one that is gone.
        context.pending->set(std::nullopt);
        return err(text_of(kWithdrawnSentence));
    }

    updater_log()->info("installing update {} over {}", (*offer)->version,
                        (*offer)->current_version);
    // A new reporter for each installation starts its byte count at zero. With a total of 200
    // bytes arriving one by one, the first chunk reports 0, the second 1, and the third nothing,
    // since 300 / 200 is still 1.
    ProgressReporter progress(context.emit_progress);
    const auto program = download_and_install(
        *facility, **offer,
        [&](std::uint64_t length, std::optional<std::uint64_t> total) {
            progress.on_chunk(length, total);
        },
        [] { updater_log()->info("update downloaded; swapping the bundle in place"); });
    if (!program)
        return err(
            without_detail("update install failed", program.error(), kInstallFailedSentence));

    // This has to come before the restart, which does not return in the application.
    context.pending->set(std::nullopt);
    updater_log()->info("update installed; restarting");
    if (context.restart)
        context.restart(*program);
    return tracker_core::ok_unit;
}

std::jthread spawn_background_checks(UpdaterContext context, CheckSchedule schedule) {
    if (context.package_managed) {
        updater_log()->info(
            "this copy is updated by the system's package manager; no update checks");
        return {};
    }
    // The thread owns its copy of the context, but the copied `pending` pointer still refers to
    // the shared slot, which must outlive the thread.
    return std::jthread([context = std::move(context), schedule](std::stop_token stop) {
        if (!schedule.pause(stop, schedule.first))
            return;
        while (true) {
            background_check(context);
            // The stop token reaches the pauses but not the check, so a stop requested during a
            // check takes effect here, after it finishes.
            if (!schedule.pause(stop, schedule.interval))
                return;
        }
    });
}

}  // namespace app_lib::updater
