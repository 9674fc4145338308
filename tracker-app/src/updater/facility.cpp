#include "updater/facility.hpp"

#include <stdexcept>

#include "tracker_core/http.hpp"
#include "tracker_core/logging.hpp"
#include "tracker_core/supabase.hpp"
#include "updater/version.hpp"

#ifndef QUORVEL_UPDATER_PUBKEY_B64
#define QUORVEL_UPDATER_PUBKEY_B64 ""
#endif

namespace app_lib::updater {
namespace {

namespace fs = std::filesystem;
using tracker_core::err;

constexpr std::string_view kManifestPath = "/storage/v1/object/public/desktop-releases/latest.json";
constexpr std::chrono::milliseconds kManifestTimeout{15'000};

// Removes the work folder when the installation attempt ends, however it ends.
class WorkFolder {
  public:
    WorkFolder(Installer& installer, fs::path path)
        : installer_(installer), path_(std::move(path)) {}
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() { installer_.discard(path_); }
    const fs::path& path() const { return path_; }

  private:
    Installer& installer_;
    fs::path path_;
};

class HttpManifestFetcher : public ManifestFetcher {
  public:
    explicit HttpManifestFetcher(std::string url)
        : url_(std::move(url)), client_(kManifestTimeout, "cannot create an HTTP handle") {}

    UpdateResult<std::optional<std::string>> fetch() override {
        tracker_core::http::Request request;
        request.method = "GET";
        request.url = url_;
        request.headers = {"Accept: application/json", "Cache-Control: no-cache"};
        auto response = client_.send(request);
        if (!response)
            return err(UpdateError{"fetching " + url_ + " failed: " + response.error().message() +
                                   " (" + response.error().detail + ")"});
        // Withdrawn, or nothing published yet: a plain 404, or the storage service's 400 whose
        // body carries statusCode "404".
        if (tracker_core::storage_status(*response) == 404)
            return std::optional<std::string>{};
        if (!response->success())
            return err(UpdateError{"fetching " + url_ + " was answered with HTTP status " +
                                   std::to_string(response->status)});
        return std::optional<std::string>(std::move(response->body));
    }

  private:
    std::string url_;
    tracker_core::http::Client client_;
};

class CurlArchiveDownloader : public ArchiveDownloader {
  public:
    UpdateStatus download(const std::string& url, const fs::path& target,
                          const ChunkObserver& on_chunk) override {
        auto done = download_to_file(url, target, on_chunk);
        if (!done)
            return err(UpdateError{url + ": " + done.error().message()});
        return tracker_core::ok_unit;
    }
};

class MinisignVerifier : public ArchiveVerifier {
  public:
    explicit MinisignVerifier(minisign::PublicKey key) : key_(key) {}

    UpdateStatus verify(const fs::path& archive, const std::string& signature,
                        const std::string& version, const std::string& platform) override {
        const auto parsed = minisign::decode_signature(signature);
        if (!parsed)
            return err(UpdateError{std::string(minisign::message(parsed.error()))});
        const auto verified = minisign::verify_file(key_, *parsed, archive);
        if (!verified)
            return err(UpdateError{std::string(minisign::message(verified.error())) + " (" +
                                   archive.string() + ")"});
        // The comment is covered by the global signature; its version must be the offered one
        // and its platform this build's.
        const auto named =
            minisign::check_signed_release(verified->trusted_comment, version, platform);
        if (!named)
            return err(UpdateError{std::string(minisign::message(named.error())) +
                                   ": trusted comment \"" + verified->trusted_comment +
                                   "\", manifest version " + version + ", platform " + platform});
        return tracker_core::ok_unit;
    }

  private:
    minisign::PublicKey key_;
};

class FolderInstaller : public Installer {
  public:
    explicit FolderInstaller(std::function<InstallResult<Installation>()> locate)
        : locate_(std::move(locate)) {}

    UpdateResult<fs::path> begin() override {
        auto located = locate_();
        if (!located)
            return err(UpdateError{located.error().message()});
        installation_ = std::move(located).value();
        auto work = create_work_dir(*installation_);
        if (!work)
            return err(UpdateError{work.error().message()});
        return std::move(work).value();
    }

    UpdateResult<fs::path> install(const fs::path& work, const fs::path& archive) override {
        if (!installation_)
            return err(UpdateError{"no installation was located"});
        auto done = install_archive(*installation_, work, archive);
        if (!done)
            return err(UpdateError{done.error().message()});
        return program_path(*installation_);
    }

    void discard(const fs::path& work) override { remove_tree(work); }

  private:
    std::function<InstallResult<Installation>()> locate_;
    std::optional<Installation> installation_;
};

}  // namespace

UpdateResult<std::optional<Offer>> find_update(const Facility& facility) {
    const auto running = parse_version(facility.current_version);
    if (!running)
        return err(UpdateError{"the running version \"" + facility.current_version +
                               "\" is not a semantic version: " + running.error()});
    QUORVEL_TRY(text, facility.manifest->fetch());
    if (!text)
        return std::optional<Offer>{};
    auto manifest = parse_manifest(*text);
    if (!manifest)
        return err(UpdateError{manifest.error().message()});
    if (!is_newer(manifest->version, *running))
        return std::optional<Offer>{};
    auto entry = entry_for(*manifest, facility.platform);
    if (!entry) {
        // The service answered: this release simply has no build for this machine yet.
        tracker_core::logger("app_lib::updater")
            ->info("update check: {} offers no archive for {}", manifest->version_text,
                   facility.platform);
        return std::optional<Offer>{};
    }
    return std::optional<Offer>(Offer{manifest->version_text, facility.current_version,
                                      manifest->notes, std::move(entry).value()});
}

UpdateResult<fs::path> download_and_install(const Facility& facility, const Offer& offer,
                                            const ChunkObserver& on_chunk,
                                            const std::function<void()>& on_downloaded) {
    QUORVEL_TRY(work_path, facility.installer->begin());
    const WorkFolder work(*facility.installer, work_path);
    const fs::path archive = work.path() / "update.tar.gz";
    QUORVEL_TRY(downloaded, facility.downloader->download(offer.archive.url, archive, on_chunk));
    (void)downloaded;
    if (on_downloaded)
        on_downloaded();
    QUORVEL_TRY(verified, facility.verifier->verify(archive, offer.archive.signature, offer.version,
                                                    facility.platform));
    (void)verified;
    return facility.installer->install(work.path(), archive);
}

std::shared_ptr<ManifestFetcher> make_http_manifest_fetcher(std::string url) {
    return std::make_shared<HttpManifestFetcher>(std::move(url));
}

std::shared_ptr<ArchiveDownloader> make_curl_downloader() {
    return std::make_shared<CurlArchiveDownloader>();
}

std::shared_ptr<ArchiveVerifier> make_minisign_verifier(const minisign::PublicKey& key) {
    return std::make_shared<MinisignVerifier>(key);
}

std::shared_ptr<Installer> make_folder_installer(
    std::function<InstallResult<Installation>()> locate) {
    return std::make_shared<FolderInstaller>(std::move(locate));
}

std::string manifest_url(std::string_view supabase_url) {
    while (supabase_url.ends_with('/'))
        supabase_url.remove_suffix(1);
    return std::string(supabase_url) + std::string(kManifestPath);
}

std::string_view build_public_key() {
    return QUORVEL_UPDATER_PUBKEY_B64;
}

UpdateResult<Facility> make_system_facility(const SystemConfig& config) {
    if (config.public_key_base64.empty())
        return err(UpdateError{"no update public key configured", kUpdatesOffSentence});
    const auto key = minisign::decode_public_key(config.public_key_base64);
    if (!key)
        return err(UpdateError{"the update public key cannot be used: " +
                               std::string(minisign::message(key.error()))});
    const auto running = parse_version(config.current_version);
    if (!running)
        return err(UpdateError{"the running version \"" + config.current_version +
                               "\" is not a semantic version: " + running.error()});
    try {
        return Facility{config.current_version,
                        platform_key(),
                        make_http_manifest_fetcher(config.manifest_url),
                        make_curl_downloader(),
                        make_minisign_verifier(*key),
                        make_folder_installer()};
    } catch (const std::runtime_error& e) {
        return err(UpdateError{e.what()});
    }
}

}  // namespace app_lib::updater
