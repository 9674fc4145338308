#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tracker_core/result.hpp"
#include "updater/download.hpp"
#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

// The update facility: finding an offer in the release manifest, and downloading, verifying
// and installing its archive. Each step sits behind a small interface so the logic can be
// driven with fakes; make_system_facility assembles the real ones.
namespace app_lib::updater {

// A failure of the facility. The text is technical (it may carry the update address or a
// local path) and is meant for the log, never for the user.
struct UpdateError {
    std::string text;
    // What the user is told, for a failure that has a sentence of its own; empty for the
    // caller's general one.
    std::string_view sentence{};
};

// Told instead of the connection sentence when this build has no key to check updates with.
inline constexpr std::string_view kUpdatesOffSentence = "Updates are off in this build.";

template <typename T>
using UpdateResult = tracker_core::Result<T, UpdateError>;
using UpdateStatus = tracker_core::Status<UpdateError>;

class ManifestFetcher {
  public:
    virtual ~ManifestFetcher() = default;
    // The manifest's text; absent when no release is published (the manifest is missing).
    virtual UpdateResult<std::optional<std::string>> fetch() = 0;
};

class ArchiveDownloader {
  public:
    virtual ~ArchiveDownloader() = default;
    // Downloads `url` to `target`, calling `on_chunk` for every chunk received.
    virtual UpdateStatus download(const std::string& url, const std::filesystem::path& target,
                                  const ChunkObserver& on_chunk) = 0;
};

class ArchiveVerifier {
  public:
    virtual ~ArchiveVerifier() = default;
    // Checks `archive` against the manifest's signature text (base64 of a .minisig file),
    // and that the signed trusted comment names `version`, the version the manifest offers,
    // and `platform`, this build's platform key.
    virtual UpdateStatus verify(const std::filesystem::path& archive, const std::string& signature,
                                const std::string& version, const std::string& platform) = 0;
};

class Installer {
  public:
    virtual ~Installer() = default;
    // A fresh work folder for one installation; fails when the installation cannot be
    // replaced, before anything is downloaded.
    virtual UpdateResult<std::filesystem::path> begin() = 0;
    // Unpacks and swaps in the verified archive; returns the program to restart into.
    virtual UpdateResult<std::filesystem::path> install(const std::filesystem::path& work,
                                                        const std::filesystem::path& archive) = 0;
    // Removes the work folder.
    virtual void discard(const std::filesystem::path& work) = 0;
};

struct Facility {
    std::string current_version;
    std::string platform;  // platform_key() in the application
    std::shared_ptr<ManifestFetcher> manifest;
    std::shared_ptr<ArchiveDownloader> downloader;
    std::shared_ptr<ArchiveVerifier> verifier;
    std::shared_ptr<Installer> installer;
};

// An update on offer and the archive that carries it.
struct Offer {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    PlatformEntry archive;
};

// Fetches and reads the manifest; an offer when its version is newer than the running one
// (which then must have an archive for this platform), otherwise none.
UpdateResult<std::optional<Offer>> find_update(const Facility& facility);

// Downloads the offer's archive into a work folder beside the installation, calls
// `on_downloaded`, verifies the signature and swaps the new version in. The work folder is
// removed afterwards; any failure leaves the installation as it was. Returns the program to
// restart into.
UpdateResult<std::filesystem::path> download_and_install(
    const Facility& facility, const Offer& offer, const ChunkObserver& on_chunk,
    const std::function<void()>& on_downloaded);

// "<supabase_url>/storage/v1/object/public/desktop-releases/latest.json".
std::string manifest_url(std::string_view supabase_url);

// The public key fixed at build time (base64 of the two-line minisign key text); empty when
// none was configured.
std::string_view build_public_key();

// The real parts, one by one.
// GET of the manifest over HTTP(S) with a 15-second time-out.
std::shared_ptr<ManifestFetcher> make_http_manifest_fetcher(std::string url);
// download_to_file.
std::shared_ptr<ArchiveDownloader> make_curl_downloader();
// minisign verification against `key`, refusing an archive whose signed trusted comment
// ("quorvel-app <version> <platform>") does not name the offered version and this platform.
std::shared_ptr<ArchiveVerifier> make_minisign_verifier(const minisign::PublicKey& key);
// The installation found by `locate` when an installation begins (the running program's by
// default, located before anything moves: after the swap its own path lies in the old folder).
std::shared_ptr<Installer> make_folder_installer(
    std::function<InstallResult<Installation>()> locate = locate_running_installation);

struct SystemConfig {
    std::string manifest_url;
    std::string public_key_base64;
    std::string current_version;
};

// The real facility: the manifest over HTTP(S), the archive through libcurl, minisign
// verification against the configured key, the installation of the running program. Fails
// when no key is configured ("no update public key configured"), when the key cannot be
// used, or when the running version is not a semantic version.
UpdateResult<Facility> make_system_facility(const SystemConfig& config);

}  // namespace app_lib::updater
