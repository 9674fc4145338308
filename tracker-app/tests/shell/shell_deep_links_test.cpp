/*
 * Checks how links of the application's URL scheme are claimed, filtered, passed between processes
 * and handled. The registration tests write a desktop entry and mimeapps.list under temporary XDG
 * folders. The URL and message tests cover the filter and the framing that carries links over a
 * Unix socket, including their size limits. The dispatcher test runs links on worker threads, and
 * the socket tests put the sender on another thread while the test thread runs Qt's event loop for
 * the server.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "local/installed_copy.hpp"
#include "shell/deep_links.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/executor.hpp"
#include "shell/single_instance.hpp"
#include "temp_dir.hpp"

namespace app_lib::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCallback = "com.quorvel.app://auth/callback?state=s&token_hash=h";

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The error text of a failed result, empty when it succeeded.
template <typename T>
std::string error_of(const tracker_core::Result<T, std::string>& result) {
    // Comparing this with "" makes a failed assertion print the error text, which a bare check of
    // ok() would not.
    return result.ok() ? std::string() : result.error();
}

// The stream is a temporary, so the file is flushed and closed before the next statement reads it.
// Existing content is replaced, and the parent folder must already exist.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

using test_support::TempDir;

// Points XDG_DATA_HOME and XDG_CONFIG_HOME into a temporary folder for one test.
class XdgHomes : public ::testing::Test {
  protected:
    void SetUp() override {
        data_ = home_.path() / "data";
        config_ = home_.path() / "config";
        // The data folder is deliberately not created here, so registration has to make it and its
        // applications subfolder itself.
        fs::create_directories(config_);
        ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    }
    // The variables belong to the whole process, so without this a later test would still be
    // pointed at this test's folders.
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }

    TempDir home_;
    fs::path data_;
    fs::path config_;
};

TEST(DesktopEntry, ExecQuotesTheExecutableAndPassesTheUrl) {
    // The space in the path forces the quotes. The %u stays outside them, because the desktop
    // entry format does not allow field codes inside a quoted argument.
    const std::string entry = scheme_handler_entry("/opt/Quorvel App/quorvel-app");
    EXPECT_EQ(entry,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Quorvel App\n"
              "Exec=\"/opt/Quorvel App/quorvel-app\" %u\n"
              "Terminal=false\n"
              "MimeType=x-scheme-handler/com.quorvel.app;\n");

    struct Case {
        const char* arg;
        const char* quoted;
    };
    // A percent sign is doubled because a single one would start a field code, and that alone
    // needs no quotes. With both escaping steps applied, a double quote comes out as two
    // backslashes and a quote, and one backslash comes out as four.
    const Case cases[] = {
        {"/usr/bin/quorvel-app", "/usr/bin/quorvel-app"},
        {"/home/a/100%/app", "/home/a/100%%/app"},
        {"/home/a/My Apps/app", R"("/home/a/My Apps/app")"},
        // '\' becomes "\\" inside the quotes, and each of those doubles as a string value.
        {R"(/x/"q" `b` $v \s)", R"("/x/\\"q\\" \\`b\\` \\$v \\\\s")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_exec_argument(c.arg), c.quoted) << c.arg;
}

TEST(DesktopEntry, DefaultHandlerIsMergedIntoMimeappsKeepingEverythingElse) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
    };
    // In the third case the old entry has spaces around its equals sign and must still be
    // recognised as the same key. The fourth starts from text with no final newline, so the result
    // gains one, then a blank line and the new section. The last holds a key that merely begins
    // with ours, so matching has to compare the whole key.
    const Case cases[] = {
        {"empty file", "",
         "[Default Applications]\n"
         "x-scheme-handler/com.quorvel.app=com.quorvel.app.desktop\n"},
        {"added to the section, after its last entry",
         "# mine\n[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\n"
         "image/png=gimp.desktop;\n",
         "# mine\n[Default Applications]\ntext/html=firefox.desktop\n"
         "x-scheme-handler/com.quorvel.app=com.quorvel.app.desktop\n\n[Added Associations]\n"
         "image/png=gimp.desktop;\n"},
        {"another handler replaced in place, a repeat dropped",
         "[Default Applications]\nx-scheme-handler/com.quorvel.app = other.desktop;\n"
         "text/plain=vim.desktop\nx-scheme-handler/com.quorvel.app=third.desktop\n",
         "[Default Applications]\nx-scheme-handler/com.quorvel.app=com.quorvel.app.desktop\n"
         "text/plain=vim.desktop\n"},
        {"no defaults section; the key elsewhere is not ours to change",
         "[Added Associations]\nx-scheme-handler/com.quorvel.app=other.desktop;",
         "[Added Associations]\nx-scheme-handler/com.quorvel.app=other.desktop;\n\n"
         "[Default Applications]\n"
         "x-scheme-handler/com.quorvel.app=com.quorvel.app.desktop\n"},
        {"similar keys untouched",
         "[Default Applications]\nx-scheme-handler/com.quorvel.application=x.desktop\n",
         "[Default Applications]\nx-scheme-handler/com.quorvel.application=x.desktop\n"
         "x-scheme-handler/com.quorvel.app=com.quorvel.app.desktop\n"},
    };
    for (const auto& c : cases) {
        const std::string merged = with_default_handler(c.before);
        EXPECT_EQ(merged, c.after) << c.name;
        // Merging its own result must change nothing, or repeated registration would keep altering
        // the user's file.
        EXPECT_EQ(with_default_handler(merged), merged) << c.name << ": not stable";
    }
}

TEST_F(XdgHomes, RegisteringWritesTheEntryAndTheDefaultAndIsRepeatable) {
    write_text(config_ / "mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n");
    // Owner-only access differs from the mode expected of the new entry below, so the later check
    // can tell that rewriting the list kept its mode.
    fs::permissions(config_ / "mimeapps.list", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(error_of(register_url_scheme()), "");
    // The second call meets the files written by the first and must leave one handler line, not
    // two.
    ASSERT_EQ(error_of(register_url_scheme()), "");

    const fs::path entry = data_ / "applications" / "com.quorvel.app.desktop";
    // The link names the running test binary, which is the executable that registration writes
    // into the entry.
    EXPECT_EQ(read_text(entry), scheme_handler_entry(fs::read_symlink("/proc/self/exe")));
    EXPECT_EQ(read_text(config_ / "mimeapps.list"),
              "[Default Applications]\ntext/html=firefox.desktop\n"
              "x-scheme-handler/com.quorvel.app=com.quorvel.app.desktop\n");
    EXPECT_EQ(fs::status(config_ / "mimeapps.list").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // A newly written entry must be readable by everyone (0644). The mask drops the set-id and
    // sticky bits from the comparison.
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Nothing left behind by the temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "applications"), {}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(config_), {}), 1);
}

// An installed copy: the system's entry serves, a per-user one written earlier by a build
// (which would hide it) goes, one the user edited stays, and the default is still set.
TEST_F(XdgHomes, AnInstalledCopyUsesTheSystemEntryInsteadOfWritingItsOwn) {
    // Lays out an installation prefix: the executable in bin and the desktop entry in
    // share/applications beside it, which is where the lookup goes from the executable's path.
    const fs::path prefix = home_.path() / "root" / "usr";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share" / "applications");
    write_text(prefix / "bin" / "quorvel-app", "");
    write_text(prefix / "share" / "applications" / "com.quorvel.app.desktop", "[Desktop Entry]\n");
    const fs::path executable = prefix / "bin" / "quorvel-app";
    const auto system_entry = installed_copy::system_desktop_entry(executable);
    ASSERT_EQ(system_entry, prefix / "share" / "applications" / "com.quorvel.app.desktop");
    // No desktop entry lies beside this build folder, so the lookup gives no value, and that is
    // what selects the per-user entry further down.
    EXPECT_EQ(installed_copy::system_desktop_entry(home_.path() / "build" / "quorvel-app"),
              std::nullopt);

    const fs::path user_entry = data_ / "applications" / "com.quorvel.app.desktop";
    fs::create_directories(user_entry.parent_path());
    // This entry names a different executable from the one being registered, so it has to be
    // recognised as generated by its form and not by its path.
    write_text(user_entry, scheme_handler_entry("/home/me/src/build/tracker-app/quorvel-app"));
    const auto registered = register_url_scheme_for(executable, system_entry);
    ASSERT_EQ(error_of(registered), "");
    // The result is the path of the entry that serves the scheme, here the system's and not a file
    // written by the call.
    EXPECT_EQ(*registered, *system_entry);
    EXPECT_FALSE(fs::exists(user_entry));
    EXPECT_EQ(read_text(config_ / "mimeapps.list"),
              "[Default Applications]\n"
              "x-scheme-handler/com.quorvel.app=com.quorvel.app.desktop\n");

    const std::string edited =
        scheme_handler_entry("/opt/quorvel-app") + "Icon=/home/me/my-icon.png\n";
    // One added line is enough for the entry to count as the user's own, which protects it from
    // the removal seen above.
    EXPECT_FALSE(is_own_scheme_entry(edited));
    write_text(user_entry, edited);
    ASSERT_EQ(error_of(register_url_scheme_for(executable, system_entry)), "");
    EXPECT_EQ(read_text(user_entry), edited);

    // A build of its own writes the per-user entry as before.
    const auto own = register_url_scheme_for(home_.path() / "build" / "quorvel-app", std::nullopt);
    ASSERT_EQ(error_of(own), "");
    EXPECT_EQ(*own, user_entry);
    // This replaces the edited entry left by the previous step: with no system entry given, the
    // per-user file is written even if the user had changed it.
    EXPECT_EQ(read_text(user_entry), scheme_handler_entry(home_.path() / "build" / "quorvel-app"));
}

TEST_F(XdgHomes, ALinkedMimeappsStaysALinkAndAnUnwritableHomeIsAnError) {
    fs::create_directories(home_.path() / "dotfiles");
    write_text(home_.path() / "dotfiles" / "mimeapps.list", "[Default Applications]\n");
    fs::create_symlink(home_.path() / "dotfiles" / "mimeapps.list", config_ / "mimeapps.list");
    ASSERT_EQ(error_of(register_url_scheme()), "");
    // Renaming a new file over this path would replace the link with a plain file and leave the
    // linked one outdated, so the write has to go to the link's target.
    EXPECT_TRUE(fs::is_symlink(config_ / "mimeapps.list"));
    EXPECT_EQ(read_text(home_.path() / "dotfiles" / "mimeapps.list"),
              "[Default Applications]\n"
              "x-scheme-handler/com.quorvel.app=com.quorvel.app.desktop\n");

    // A regular file stands where the data folder should be, so no folder can be created below it.
    // Unlike removed permissions, this also fails for root.
    write_text(home_.path() / "file", "");
    ::setenv("XDG_DATA_HOME", (home_.path() / "file").c_str(), 1);
    const auto failed = register_url_scheme();
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find("could not"), std::string::npos) << failed.error();
}

TEST(DeepLinkUrls, OnlyUrlsOfTheSchemeAreTaken) {
    const std::string accepted[] = {
        kCallback, "com.quorvel.app://auth/callback", "COM.Quorvel.APP://other/path?x=%41",
        "com.quorvel.app://é", "com.quorvel.app://" + std::string(kMaxDeepLinkBytes - 18, 'a')};
    for (const auto& url : accepted)
        EXPECT_TRUE(is_app_url(url)) << url;

    // The scheme has to open the text and be followed at once by "://", so a longer name, a
    // leading character or a bare colon fails. Control characters and malformed UTF-8 are refused
    // wherever they stand in the rest.
    const std::string refused[] = {"",
                                   "com.quorvel.app:auth/callback",
                                   "com.quorvel.app.evil://auth/callback",
                                   "xcom.quorvel.app://auth",
                                   "https://com.quorvel.app://auth",
                                   "--platform",
                                   "com.quorvel.app://auth\ncallback",
                                   "com.quorvel.app://auth\x7f",
                                   "com.quorvel.app://\xff\xfe",
                                   "com.quorvel.app://\xc0\xaf",      // overlong '/'
                                   "com.quorvel.app://\xed\xa0\x80",  // a surrogate
                                   "com.quorvel.app://\xe2\x82",      // cut short
                                   "com.quorvel.app://" + std::string(kMaxDeepLinkBytes, 'a')};
    for (const auto& url : refused)
        EXPECT_FALSE(is_app_url(url)) << url;

    // Arguments that are not links of the scheme are skipped without an error, and the remaining
    // ones keep their order.
    EXPECT_EQ(app_urls({"--foo", kCallback, "https://example.com", "com.quorvel.app://b"}),
              (std::vector<std::string>{kCallback, "com.quorvel.app://b"}));
    // The cut comes at the first '?' or '#', so values such as token_hash are dropped whether they
    // arrive in the query or in the fragment.
    EXPECT_EQ(without_query(kCallback), "com.quorvel.app://auth/callback");
    EXPECT_EQ(without_query("com.quorvel.app://auth/callback#token_hash=h"),
              "com.quorvel.app://auth/callback");
}

TEST(DeepLinkMessages, DecodeWhatArrivedAndRefuseOversizedMessagesEarly) {
    // The last text is not a link at all: the message format carries any text, and filtering by
    // scheme is a separate step.
    const std::vector<std::string> urls = {kCallback, "com.quorvel.app://é", "x"};
    const std::string bytes = encode_message(urls);
    // Every cut of the stream yields the URLs complete so far and no end.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        auto partial = decode_message(std::string_view(bytes).substr(0, cut));
        ASSERT_TRUE(partial.ok()) << cut;
        EXPECT_FALSE(partial->complete) << cut;
        EXPECT_LE(partial->urls.size(), urls.size()) << cut;
    }
    // Bytes after the end of the message are ignored and do not make it invalid.
    auto whole = decode_message(bytes + "trailing");
    ASSERT_TRUE(whole.ok());
    EXPECT_TRUE(whole->complete);
    EXPECT_EQ(whole->urls, urls);

    // A frame too long is refused from its header alone.
    const std::string too_long = encode_message({std::string(kMaxFrameBytes + 1, 'a')});
    EXPECT_FALSE(decode_message(too_long.substr(0, 4)).ok());
    EXPECT_TRUE(decode_message(encode_message({std::string(kMaxFrameBytes, 'a')})).ok());

    // The number of URLs has an inclusive limit too, and the same message with one more is
    // refused.
    const std::vector<std::string> most(kMaxUrlsPerMessage, "u");
    EXPECT_TRUE(decode_message(encode_message(most)).ok());
    auto too_many = most;
    too_many.push_back("u");
    EXPECT_FALSE(decode_message(encode_message(too_many)).ok());
}

TEST(DeepLinkDispatcher, EachUrlOfTheSchemeRunsAsATaskAndOthersAreDropped) {
    Executor executor(2);
    std::mutex mutex;
    std::vector<std::string> handled;
    std::vector<std::thread::id> threads;
    // Fulfilled when the second URL is handled. The size equals 2 just once, which matters because
    // setting a promise twice throws.
    std::promise<void> both;
    DeepLinkDispatcher dispatcher(executor, [&](std::string url) {
        std::lock_guard lock(mutex);
        handled.push_back(std::move(url));
        threads.push_back(std::this_thread::get_id());
        if (handled.size() == 2)
            both.set_value();
    });
    EXPECT_TRUE(dispatcher.deliver(kCallback));
    // A refused URL is reported by the return value and starts no task, so it cannot count towards
    // the two that the promise waits for.
    EXPECT_FALSE(dispatcher.deliver("https://example.com/"));
    EXPECT_FALSE(dispatcher.deliver("com.quorvel.app://a\nb"));
    EXPECT_TRUE(dispatcher.deliver("com.quorvel.app://other"));
    ASSERT_EQ(both.get_future().wait_for(5s), std::future_status::ready);
    // The promise becomes ready while the second handler still holds the lock. The lists are read
    // below without locking, so the workers are stopped first.
    executor.stop();
    // With two workers the tasks may finish in either order, so the test compares sorted lists.
    std::sort(handled.begin(), handled.end());
    EXPECT_EQ(handled, (std::vector<std::string>{kCallback, "com.quorvel.app://other"}));
    for (auto id : threads)
        EXPECT_NE(id, std::this_thread::get_id());

    ReceivedDeepLinks store;
    recording_handler(store)(kCallback);
    EXPECT_EQ(store.urls(), std::vector<std::string>{kCallback});
}

// An instance server on a private socket, with the Qt event loop on the test thread.
class InstanceSocket : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps references to argc and argv, so they must live as long as the
        // application object. Being static, that object is also built once even if the suite is
        // set up again in the same process.
        static int argc = 1;
        static char name[] = "deep-links-test";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }

    // Runs the event loop until `done` is ready (or 10 s passed).
    template <typename T>
    void run_until(std::future<T>& done) {
        // The test thread cannot simply block on the future: the sender waits for the server, and
        // the server makes progress through events handled on this thread. A short timer looks at
        // the future between events and ends the loop once it is ready.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (done.wait_for(0s) == std::future_status::ready)
                QCoreApplication::quit();
        });
        poll.start(5);
        QTimer::singleShot(10s, [] { QCoreApplication::quit(); });
        QCoreApplication::exec();
    }

    TempDir dir_;
    // Initialised from dir_, so it has to stay declared after it.
    fs::path socket_ = dir_.path() / "instance";
    // Holds one inner list per callback, which lets a test tell one whole message from several
    // partial ones.
    std::vector<std::vector<std::string>> received_;
    // Declared last and so destroyed first, while the list that its callback fills still exists.
    InstanceServer server_{[this](std::vector<std::string> urls) { received_.push_back(urls); }};
};

TEST_F(InstanceSocket, AMessageArrivesWholeAndTheSenderHearsBack) {
    write_text(socket_, "stale");  // left by an ended instance
    // Binding a Unix socket to an existing path fails, so listen has to clear the leftover file
    // first.
    ASSERT_TRUE(server_.listen(socket_).ok());
    // The async policy is required: a deferred task would not start until get(), and run_until
    // would never see it as ready.
    auto sent = std::async(std::launch::async, [this] {
        return send_to_instance(socket_, {kCallback, "com.quorvel.app://b"}, 5s);
    });
    run_until(sent);
    EXPECT_TRUE(sent.get().ok());
    EXPECT_EQ(received_,
              (std::vector<std::vector<std::string>>{{kCallback, "com.quorvel.app://b"}}));
    // On Linux, connecting to a Unix socket needs write permission on its file, so these bits keep
    // other users from sending links.
    EXPECT_EQ(fs::status(socket_).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
}

TEST_F(InstanceSocket, AnOversizedMessageIsCutOffAndNothingIsDelivered) {
    ASSERT_TRUE(server_.listen(socket_).ok());
    auto answer = std::async(std::launch::async, [this] {
        // A raw socket is used because the test needs to send a header with no content behind it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            // Differs from both 0 and recv's -1, so a failed connection cannot pass for the
            // hang-up the test expects. The L suffix gives both returns the type the lambda needs
            // to agree on.
            return -2L;
        }
        // Just the four header bytes are sent, announcing a frame one byte over the limit. A
        // server that waited for the content would leave the recv below blocked. MSG_NOSIGNAL
        // turns a closed connection into an error instead of a SIGPIPE that would end the test
        // process.
        const std::string header = encode_message({std::string(kMaxFrameBytes + 1, 'a')});
        ::send(fd, header.data(), 4, MSG_NOSIGNAL);
        char byte = 0;
        const long got = ::recv(fd, &byte, 1, 0);  // 0: the instance hung up
        ::close(fd);
        return got;
    });
    run_until(answer);
    EXPECT_EQ(answer.get(), 0);
    EXPECT_TRUE(received_.empty());
}

TEST(InstanceClient, NoInstanceListeningIsAnErrorAfterThePatience) {
    TempDir dir;
    // The folder is new, so nothing can be listening at this path. With no server involved the
    // call can block the test thread, and no event loop is needed.
    const auto sent = send_to_instance(dir.path() / "nobody", {kCallback}, 200ms);
    ASSERT_FALSE(sent.ok());
    EXPECT_NE(sent.error().find("could not reach the running instance"), std::string::npos);
}

}  // namespace
}  // namespace app_lib::shell
