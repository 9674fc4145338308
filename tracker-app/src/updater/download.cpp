#include "updater/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tracker_core/http.hpp"

namespace app_lib::updater {
namespace {

using tracker_core::err;

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A temporary file beside the target, removed unless it was moved into place.
class TempFile {
  public:
    static tracker_core::Result<TempFile, DownloadError> beside(
        const std::filesystem::path& target) {
        std::string pattern = target.string() + ".part-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            return err(DownloadError{DownloadErrorKind::File, 0,
                                     "cannot create " + pattern + ": " + std::strerror(errno)});
        std::FILE* file = ::fdopen(fd, "wb");
        if (file == nullptr) {
            ::close(fd);
            ::unlink(pattern.c_str());
            return err(DownloadError{DownloadErrorKind::File, 0, std::strerror(errno)});
        }
        return TempFile(std::move(pattern), file);
    }

    TempFile(TempFile&& other) noexcept
        : path_(std::move(other.path_)), file_(std::move(other.file_)), keep_(other.keep_) {
        other.keep_ = true;
    }
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        file_.reset();
        if (!keep_)
            ::unlink(path_.c_str());
    }

    std::FILE* file() const { return file_.get(); }

    // Flushes, closes and renames the file to `target`.
    tracker_core::Status<DownloadError> commit(const std::filesystem::path& target) {
        std::FILE* file = file_.release();
        const bool flushed = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
        int saved = errno;
        const bool closed = std::fclose(file) == 0;
        if (flushed && !closed)
            saved = errno;
        if (!flushed || !closed)
            return err(DownloadError{DownloadErrorKind::File, 0,
                                     "cannot write " + path_ + ": " + std::strerror(saved)});
        if (::rename(path_.c_str(), target.c_str()) != 0)
            return err(
                DownloadError{DownloadErrorKind::File, 0,
                              "cannot rename to " + target.string() + ": " + std::strerror(errno)});
        keep_ = true;
        return tracker_core::ok_unit;
    }

  private:
    TempFile(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}

    std::string path_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    bool keep_ = false;
};

struct Transfer {
    CURL* easy = nullptr;
    std::FILE* file = nullptr;
    const ChunkObserver* on_chunk = nullptr;
    int write_errno = 0;
};

std::optional<std::uint64_t> content_length(CURL* easy) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

size_t write_chunk(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (std::fwrite(data, 1, length, transfer.file) != length) {
        transfer.write_errno = errno;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    if (*transfer.on_chunk)
        (*transfer.on_chunk)(length, content_length(transfer.easy));
    return length;
}

template <typename T>
void set(CURL* c, CURLoption option, T value) {
    curl_easy_setopt(c, option, value);
}

void configure(CURL* c, const std::string& url, const DownloadOptions& options, Transfer& transfer,
               char* error_buffer) {
    set(c, CURLOPT_URL, url.c_str());
    set(c, CURLOPT_NOSIGNAL, 1L);
    set(c, CURLOPT_FOLLOWLOCATION, 1L);
    set(c, CURLOPT_MAXREDIRS, 5L);
    set(c, CURLOPT_PROTOCOLS_STR, "http,https");
    set(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(c, CURLOPT_SSL_VERIFYPEER, 1L);
    set(c, CURLOPT_SSL_VERIFYHOST, 2L);
    set(c, CURLOPT_FAILONERROR, 1L);
    set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    set(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    set(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_window.count()));
    set(c, CURLOPT_ERRORBUFFER, error_buffer);
    set(c, CURLOPT_WRITEFUNCTION, write_chunk);
    set(c, CURLOPT_WRITEDATA, &transfer);
}

}  // namespace

std::string DownloadError::message() const {
    switch (kind) {
        case DownloadErrorKind::Transport:
            return "the download failed: " + detail;
        case DownloadErrorKind::HttpStatus:
            return "the download was answered with HTTP status " + std::to_string(status);
        case DownloadErrorKind::File:
            return "the download could not be saved: " + detail;
    }
    return "the download failed";
}

tracker_core::Status<DownloadError> download_to_file(const std::string& url,
                                                     const std::filesystem::path& target,
                                                     const ChunkObserver& on_chunk,
                                                     const DownloadOptions& options) {
    tracker_core::http::ensure_global_init();
    QUORVEL_TRY(temp, TempFile::beside(target));
    Easy easy(curl_easy_init());
    if (!easy)
        return err(DownloadError{DownloadErrorKind::Transport, 0, "curl_easy_init failed"});

    Transfer transfer{easy.get(), temp.file(), &on_chunk, 0};
    char error_buffer[CURL_ERROR_SIZE] = {};
    configure(easy.get(), url, options, transfer, error_buffer);
    const CURLcode code = curl_easy_perform(easy.get());
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);

    if (code == CURLE_HTTP_RETURNED_ERROR)
        return err(DownloadError{DownloadErrorKind::HttpStatus, status, {}});
    if (code == CURLE_WRITE_ERROR && transfer.write_errno != 0)
        return err(DownloadError{DownloadErrorKind::File, 0, std::strerror(transfer.write_errno)});
    if (code != CURLE_OK)
        return err(
            DownloadError{DownloadErrorKind::Transport, 0,
                          error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code)});
    if (status < 200 || status > 299)
        return err(DownloadError{DownloadErrorKind::HttpStatus, status, {}});
    return temp.commit(target);
}

}  // namespace app_lib::updater
