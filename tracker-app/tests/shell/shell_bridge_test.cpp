// The bridge as a page sees it: the exact text of each answer, and an answer for every call
// whatever its command does.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "event_loop.hpp"
#include "local/page_json.hpp"
#include "shell/bridge.hpp"
#include "shell/command_registry.hpp"
#include "shell/executor.hpp"

namespace app_lib::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Asynchronous answers are posted to the Qt event loop.
class CoreApplication : public ::testing::Environment {
  public:
    // Built here rather than in a constructor because the environment object itself is created
    // during static initialization, before main. QCoreApplication keeps a reference to argc and
    // the argv pointer, so both are members that outlive app_.
    void SetUp() override { app_ = std::make_unique<QCoreApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    // A writable array because argv takes char*, not a string literal. The second slot of argv_
    // stays null, as argv[argc] must be.
    char name_[16] = "shell-bridge";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};

// The initializer registers the environment before RUN_ALL_TESTS can run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new CoreApplication);

struct PageAnswer {
    bool ok = false;
    std::string payload;
};

// A bridge over one command table, recording the answers as the page's script gets them.
class BridgeCalls : public ::testing::Test {
  protected:
    BridgeCalls() {
        // Connected without a context object, so the lambda runs on whichever thread emits the
        // signal. The answers map has no lock and relies on answers being emitted on the test's
        // own thread.
        QObject::connect(&bridge, &Bridge::commandFinished,
                         [this](int id, bool ok, const QString& payload) {
                             answers.emplace(id, PageAnswer{ok, payload.toUtf8().toStdString()});
                         });
    }

    // Both ways of running a command under the same name with the same handler.
    void add_both(const std::string& name, CommandHandler handler) {
        // The first registration copies the handler and the second moves it. Swapping them would
        // register an empty function.
        commands.add(name + "/sync", Dispatch::Sync, handler);
        commands.add(name + "/async", Dispatch::Async, std::move(handler));
    }

    // Calls the command and waits for its answer; nothing when none came.
    std::optional<PageAnswer> call(const std::string& name, const QString& args = {}) {
        // Each call in a test gets a fresh id, starting at 1, so a late answer to an earlier call
        // can't pass for this one's.
        const int id = ++last_id;
        bridge.invoke(id, QString::fromStdString(name), args);
        // A synchronous command may have answered already. For an asynchronous one this runs the
        // event loop that delivers the posted answer, for up to five seconds.
        if (!app_test::spin_until([&] { return answers.count(id) > 0; }, std::chrono::seconds(5)))
            return std::nullopt;
        // A second answer to the same call would be a fault too.
        QCoreApplication::processEvents();
        EXPECT_EQ(answers.count(id), 1u) << name;
        return answers.find(id)->second;
    }

    // The bridge is constructed from the registry and the executor, so both are declared before it
    // and destroyed after it.
    CommandRegistry commands;
    Executor executor{2};
    Bridge bridge{commands, executor, {}};
    // A multimap, since a plain map would silently drop a second answer with the same id and the
    // count check in call() could never fail.
    std::multimap<int, PageAnswer> answers;
    int last_id = 0;
};

TEST_F(BridgeCalls, AnswersKeepTheKeyOrderOfTheResultAndSendBadTextReplaced) {
    struct Case {
        std::string name;
        ordered_json result;
        std::string page_text;
    };
    // Plain json would sort the keys and put "a" first; ordered_json keeps them as inserted. In
    // the last case \xff\xfe gives two U+FFFD, six bytes in all. The "chec" literals stand apart
    // because a hex escape would otherwise swallow the following c.
    const Case cases[] = {
        {"ordered",
         ordered_json{{"tracking", true}, {"today_amount", 1.5}, {"a", {{"z", 1}, {"b", 2}}}},
         R"({"tracking":true,"today_amount":1.5,"a":{"z":1,"b":2}})"},
        {"list", ordered_json::array({ordered_json{{"title", "T"}, {"id", 1}}}),
         R"([{"title":"T","id":1}])"},
        // A window class and a Latin-1 message, neither of them UTF-8: U+FFFD per bad byte.
        {"bytes",
         ordered_json{{"name", "Bad\xff\xfeName"},
                      {"error",
                       "\xe9"
                       "chec"}},
         "{\"name\":\"Bad\xef\xbf\xbd\xef\xbf\xbdName\",\"error\":\"\xef\xbf\xbd"
         "chec\"}"},
    };
    for (const auto& c : cases) {
        add_both(c.name, [result = c.result](const json&) { return CommandResult(result); });
        for (const char* way : {"/sync", "/async"}) {
            const auto answer = call(c.name + way);
            ASSERT_TRUE(answer) << c.name << way << " was never answered";
            EXPECT_TRUE(answer->ok) << c.name << way << ": " << answer->payload;
            EXPECT_EQ(answer->payload, c.page_text) << c.name << way;
        }
    }
}

TEST_F(BridgeCalls, EveryCallIsAnsweredWhateverItsCommandThrows) {
    add_both("refused",
             [](const json&) { return CommandResult(tracker_core::err(std::string("no"))); });
    add_both("throws", [](const json&) -> CommandResult { throw std::runtime_error("disk gone"); });
    // An int doesn't derive from std::exception, so only a catch-all can turn it into an answer.
    add_both("throws-other", [](const json&) -> CommandResult { throw 42; });
    // The @ stands for the way the command was run: "command throws/@ failed: disk gone" is
    // expected as "command throws/sync failed: disk gone" on the first pass.
    const std::map<std::string, std::string> expected = {
        {"refused", "no"},
        {"throws", "command throws/@ failed: disk gone"},
        {"throws-other", "command throws-other/@ failed: unknown exception"},
    };
    for (const auto& [name, text] : expected) {
        for (const std::string way : {"sync", "async"}) {
            std::string want = text;
            // "refused" has no @ and is compared as it stands; replace() at npos would throw.
            if (const auto at = want.find('@'); at != std::string::npos)
                want.replace(at, 1, way);
            const auto answer = call(name + "/" + way);
            ASSERT_TRUE(answer) << name << "/" << way << " was never answered";
            EXPECT_FALSE(answer->ok);
            EXPECT_EQ(answer->payload, want);
        }
    }
}

TEST_F(BridgeCalls, ACallTheStoppedExecutorDropsIsAnsweredAsNotRun) {
    bool ran = false;
    commands.add("late", Dispatch::Async, [&ran](const json&) {
        ran = true;
        return CommandResult(ordered_json(nullptr));
    });
    // Stopped before the call, so the handler never starts: ran must stay false while the page
    // still gets its answer.
    executor.stop();
    const auto answer = call("late");
    ASSERT_TRUE(answer) << "the dropped call was never answered";
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->payload, not_run_text("late"));
    EXPECT_FALSE(ran);
}

TEST_F(BridgeCalls, ArgumentsThatAreNotAnObjectAreRefusedBeforeTheCommandRuns) {
    int runs = 0;
    commands.add("echo", Dispatch::Sync, [&runs](const json& args) {
        ++runs;
        return CommandResult(ordered_json(args));
    });
    // A number beyond a double is a parse failure too, never an exception.
    for (const char* args : {R"({"n": 1e400})", "[1e999]", "3e777", "{\"a\":", "[1]", "null"}) {
        const auto answer = call("echo", QString::fromUtf8(args));
        ASSERT_TRUE(answer) << args;
        EXPECT_FALSE(answer->ok) << args;
        EXPECT_EQ(answer->payload, kArgsNotObjectText) << args;
    }
    // Checked before the next call, which does run the handler: omitted arguments arrive as an
    // empty string and count as an empty object.
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(call("echo")->payload, "{}");
    EXPECT_EQ(call("nothing")->payload, unknown_command_text("nothing"));
}

TEST_F(BridgeCalls, AnOffScreenPageGetsOnlyTheNewestStateWhenShownAndEverythingElseAtOnce) {
    std::vector<std::pair<std::string, std::string>> got;
    QObject::connect(&bridge, &Bridge::eventEmitted,
                     [&](const QString& name, const QString& payload) {
                         got.emplace_back(name.toStdString(), payload.toStdString());
                     });
    using Events = std::vector<std::pair<std::string, std::string>>;

    // The bridge starts off screen. The first sync-status is held and then replaced by the second,
    // while capture-taken passes straight through, so only that one has arrived so far.
    bridge.deliver_event("sync-status", "{\"syncPending\":1}");
    bridge.deliver_event("capture-taken", "null");
    bridge.deliver_event("sync-status", "{\"syncPending\":2}");
    EXPECT_EQ(got, (Events{{"capture-taken", "null"}}));

    bridge.set_on_screen(true);
    EXPECT_EQ(got, (Events{{"capture-taken", "null"}, {"sync-status", "{\"syncPending\":2}"}}));
    bridge.deliver_event("sync-status", "{\"syncPending\":3}");
    // On screen, a sync-status is sent at once, making this the third event.
    EXPECT_EQ(got.size(), 3u);

    // Hidden again: held anew, and nothing is sent twice.
    bridge.set_on_screen(false);
    bridge.deliver_event("sync-status", "{\"syncPending\":4}");
    bridge.set_on_screen(true);
    // The first call released state 4 and left nothing held, so this repeat must add no fifth
    // event.
    bridge.set_on_screen(true);
    EXPECT_EQ(got, (Events{{"capture-taken", "null"},
                           {"sync-status", "{\"syncPending\":2}"},
                           {"sync-status", "{\"syncPending\":3}"},
                           {"sync-status", "{\"syncPending\":4}"}}));
}

TEST(PageJson, EventPayloadsWithBadTextAreWrittenReplaced) {
    // The "auth-completed" payload as the sign-in flow builds it, its message in Latin-1.
    const json payload = {{"ok", false},
                          {"error",
                           "\xe9"
                           "chec"}};
    // Built from plain json, whose keys are sorted, so "error" comes before "ok" although the
    // payload lists ok first.
    EXPECT_EQ(page_json(payload),
              "{\"error\":\"\xef\xbf\xbd"
              "chec\",\"ok\":false}");
    EXPECT_EQ(page_json(json::array({"\xff", 1})), "[\"\xef\xbf\xbd\",1]");
}

}  // namespace
}  // namespace app_lib::shell
