// The popover as the screen shows it, read from the X server's own picture of the screen and
// the window system's geometry rather than from the page: a capture card on a 1366x768
// laptop screen, with and without a compositing manager, and the placement under the tray
// icon over many fresh launches.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "desktop_app.hpp"

namespace e2e {
namespace {

using quorvel_devserver_test::kDemoPlainContract;

using Rgb = std::array<int, 3>;

// A picture of the whole screen as a raw PPM: by default read back from the X server (xwd).
class ScreenShot {
  public:
    explicit ScreenShot(const fs::path& file) : ScreenShot(file, "xwd -root -silent") {}

    // The screen as Xvfb keeps it in its frame buffer file, which is what a monitor would
    // show. A picture of the root window read back from the server shows depth-32 windows
    // with their own pixels instead, transparent parts black, whatever a compositing manager
    // drew over them.
    static ScreenShot framebuffer(const fs::path& xvfb_file, const fs::path& file) {
        return ScreenShot(file, "cat '" + xvfb_file.string() + "'");
    }

    // A PNG copy for a person to look at, when the tests are given a folder for them.
    void keep_as(const std::string& name) const {
        const char* folder = std::getenv("UI_ARTIFACTS");
        if (folder == nullptr || *folder == '\0')
            return;
        fs::create_directories(folder);
        shell_test::run_command(
            {"sh", "-c",
             "pnmtopng < '" + file_.string() + "' > '" + (fs::path(folder) / name).string() + "'"});
    }

    Rgb at(int x, int y) const {
        const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                        static_cast<std::size_t>(x)) *
                       3;
        return {static_cast<unsigned char>(pixels_[i]), static_cast<unsigned char>(pixels_[i + 1]),
                static_cast<unsigned char>(pixels_[i + 2])};
    }
    int width() const { return width_; }
    int height() const { return height_; }

  private:
    // `source` writes an XWD dump of the screen to its standard output.
    ScreenShot(const fs::path& file, const std::string& source) : file_(file) {
        if (!shell_test::run_command(
                {"sh", "-c",
                 source + " | xwdtopnm 2>/dev/null | pamdepth 255 > '" + file.string() + "'"}))
            throw std::runtime_error("the screen could not be dumped");
        std::istringstream in(read_text(file));
        std::string magic;
        int depth = 0;
        in >> magic >> width_ >> height_ >> depth;
        in.get();
        if (magic != "P6" || depth != 255)
            throw std::runtime_error("not a raw PPM: " + magic);
        pixels_.assign(std::istreambuf_iterator<char>(in), {});
        if (pixels_.size() < static_cast<std::size_t>(width_ * height_ * 3))
            throw std::runtime_error("the screen dump is short");
    }

    fs::path file_;
    int width_ = 0;
    int height_ = 0;
    std::string pixels_;
};

std::string describe(const Rgb& c) {
    return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::abs(a[i] - b[i]) > tolerance)
            return false;
    }
    return true;
}

constexpr Rgb kPaper{250, 250, 248};
constexpr Rgb kBlack{0, 0, 0};

struct WindowBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Calls `visit(x, y)` for every third point of the window's outermost ring.
template <typename Visit>
void for_each_edge_point(const WindowBox& box, Visit visit) {
    for (int x = box.x; x < box.x + box.width; x += 3) {
        visit(x, box.y);
        visit(x, box.y + box.height - 1);
    }
    for (int y = box.y; y < box.y + box.height; y += 3) {
        visit(box.x, y);
        visit(box.x + box.width - 1, y);
    }
}

// Pixels of the window's outermost ring darker than any colour of the card.
std::vector<std::string> dark_edge_pixels(const ScreenShot& shot, const WindowBox& box) {
    std::vector<std::string> dark;
    const auto check = [&](int x, int y) {
        const Rgb c = shot.at(x, y);
        if (std::min({c[0], c[1], c[2]}) < 150)
            dark.push_back(std::to_string(x) + "," + std::to_string(y) + "=" + describe(c));
    };
    for_each_edge_point(box, check);
    return dark;
}

class PopoverOnScreen : public DesktopApp {
  protected:
    // The application's visible windows as the X server shows them: xwininfo's absolute
    // position and size, of those whose name begins with `title`.
    std::vector<WindowBox> app_windows(const std::string& title) {
        const fs::path out = scratch() / "window-geometry";
        const std::string name = "\"" + title;
        const std::string script =
            "for id in $(xdotool search --onlyvisible --classname '^quorvel-app$'); do "
            "if xwininfo -id \"$id\" | grep -qF '" +
            name +
            "'; then xwininfo -id \"$id\"; fi; "
            "done > " +
            out.string();
        if (!shell_test::run_command({"sh", "-c", script}))
            return {};
        std::istringstream lines(read_text(out));
        std::vector<WindowBox> boxes;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("xwininfo: Window id:", 0) == 0) {
                boxes.emplace_back();
                continue;
            }
            const auto colon = line.rfind(':');
            if (boxes.empty() || colon == std::string::npos)
                continue;
            const std::string value = line.substr(colon + 1);
            WindowBox& box = boxes.back();
            if (line.find("Absolute upper-left X") != std::string::npos)
                box.x = std::stoi(value);
            else if (line.find("Absolute upper-left Y") != std::string::npos)
                box.y = std::stoi(value);
            else if (line.find("  Width:") != std::string::npos)
                box.width = std::stoi(value);
            else if (line.find("  Height:") != std::string::npos)
                box.height = std::stoi(value);
        }
        return boxes;
    }

    // The popover window: of the two named "Quorvel App", the tray icon's small one and the
    // popover, the wide one.
    // Asks for the visible popover to be moved to `x`,`y`, as a window manager placing it late
    // would: the request goes to the window manager, which moves it and reports the move.
    void move_popover_away(int x, int y) {
        const std::string script =
            "for id in $(xdotool search --onlyvisible --classname '^quorvel-app$'); do "
            "if xwininfo -id \"$id\" | grep -qF '\"Quorvel App'; then xdotool windowmove "
            "\"$id\" " +
            std::to_string(x) + " " + std::to_string(y) + "; fi; done";
        ASSERT_TRUE(shell_test::run_command({"sh", "-c", script}));
    }

    // Whether the popover sits under the tray icon whose centre is `centre` on the 1280 wide
    // screen, just below the 24 high panel; `box` is left with what was seen.
    bool under_the_icon(int centre, std::optional<WindowBox>& box) {
        box = popover_box();
        return box && box->y == 24 &&
               std::abs(box->x - std::min(centre - box->width / 2, 1280 - box->width)) <= 1;
    }

    std::optional<WindowBox> popover_box() {
        for (const WindowBox& box : app_windows("Quorvel App"))
            if (box.width >= 200)
                return box;
        return std::nullopt;
    }

    // Signs in, tracks for one tick and stops, so that the capture card shows the block's
    // screenshot; then opens the popover from the tray once the toast has gone.
    void open_with_capture_card(PopoverPage& page, bool composited) {
        ASSERT_NO_FATAL_FAILURE(sign_in(page));
        ASSERT_NO_FATAL_FAILURE(start_tracking(page, kDemoPlainContract, "On a small screen"));
        std::this_thread::sleep_for(6s);
        page.click("start-stop-btn");
        ASSERT_TRUE(page.wait_visible("capture-card", true, 30s)) << "no capture card";
        ASSERT_TRUE(page.wait_until(std::string(composited ? "!" : "") +
                                    "document.documentElement.classList.contains('opaque')"))
            << "the page never learnt whether a compositing manager runs";
        std::this_thread::sleep_for(6s);  // the screenshot toast closes after five seconds
        click_tray_icon("1");
        ASSERT_TRUE(page.wait_until("document.visibilityState === 'visible'"));
        std::this_thread::sleep_for(1500ms);  // sized, anchored and painted
    }

    // The card's rectangle in the page and what the page says about scrolling.
    json card_layout(PopoverPage& page) {
        return page.eval(R"JS((() => {
            const card = document.getElementById("popover-card");
            const r = card.getBoundingClientRect();
            return { left: r.left, top: r.top, right: r.right, bottom: r.bottom,
                     innerWidth, innerHeight,
                     pageScrolls: document.scrollingElement.scrollHeight > innerHeight,
                     cardScrolls: card.scrollHeight > card.clientHeight };
        })())JS");
    }
};

class LaptopScreen : public PopoverOnScreen {
  protected:
    shell_test::DesktopOptions desktop_options() const override { return {1366, 768, false, {}}; }
};

class CompositedLaptopScreen : public PopoverOnScreen {
  protected:
    shell_test::DesktopOptions desktop_options() const override { return {1366, 768, true, {}}; }
};

// Without a compositing manager the window's transparent parts would show black: the card
// fills the window edge to edge instead, and scrolls inside it under the height limit.
TEST_F(LaptopScreen, TheCardFillsItsWindowAndScrollsInsideIt) {
    launch();
    auto page = popover();
    ASSERT_NO_FATAL_FAILURE(open_with_capture_card(*page, false));
    const auto box = popover_box();
    ASSERT_TRUE(box.has_value()) << "the popover window was not found on screen";
    const json card = card_layout(*page);
    EXPECT_LE(box->y + box->height, 768);
    EXPECT_LE(box->height, 768 - 60);
    EXPECT_EQ(card["pageScrolls"], false);
    EXPECT_EQ(card["cardScrolls"], true) << "the capture card makes the card taller than 708";
    EXPECT_EQ(card["left"], 0);
    EXPECT_EQ(card["top"], 0);
    EXPECT_EQ(card["right"].get<double>(), box->width);
    EXPECT_EQ(card["bottom"].get<double>(), box->height);

    const ScreenShot shot(scratch() / "laptop.ppm");
    // Every pixel of the window's outermost ring belongs to the card (its hairline border),
    // none to a black frame.
    const auto dark = dark_edge_pixels(shot, *box);
    EXPECT_TRUE(dark.empty()) << dark.size() << " dark edge pixels, first " << dark.front();
    EXPECT_EQ(shot.at(box->x + 10, box->y + box->height - 4), kPaper);
}

// With a compositing manager the page keeps its padding around the card: the card keeps its
// rounded bottom inside the window, scrolls in its own frame, and no page scrollbar floats
// in the padding beside it.
TEST_F(CompositedLaptopScreen, TheCardKeepsItsFrameAndScrollsInsideIt) {
    launch();
    auto page = popover();
    ASSERT_NO_FATAL_FAILURE(open_with_capture_card(*page, true));
    const auto box = popover_box();
    ASSERT_TRUE(box.has_value()) << "the popover window was not found on screen";
    const json card = card_layout(*page);
    EXPECT_EQ(box->width, 352);
    EXPECT_LE(box->y + box->height, 768);
    EXPECT_LE(box->height, 768 - 60);
    EXPECT_EQ(card["pageScrolls"], false);
    EXPECT_EQ(card["cardScrolls"], true) << "the capture card makes the card taller than 708";
    const int left = box->x + static_cast<int>(card["left"].get<double>());
    const int right = box->x + static_cast<int>(card["right"].get<double>());
    const int bottom = box->y + static_cast<int>(card["bottom"].get<double>());
    EXPECT_EQ(left, box->x + 16);
    EXPECT_LE(bottom, box->y + box->height - 29) << "no room left for the card's shadow";

    const ScreenShot shot(scratch() / "composited.ppm");
    // The window's padding, far from the card's shadow.
    const Rgb padding = shot.at(box->x + 2, box->y + box->height - 2);
    // Inside the card near its bottom edge: paper. Outside its rounded bottom-left corner and
    // below it: not paper, so the card ends rounded instead of flat at the window's edge.
    EXPECT_EQ(shot.at(left + 10, bottom - 4), kPaper);
    for (const auto& [x, y, what] : std::vector<std::tuple<int, int, std::string>>{
             {left + 1, bottom - 2, "outside the rounded bottom-left corner"},
             {(left + right) / 2, bottom + 20, "below the card"}}) {
        EXPECT_FALSE(near(shot.at(x, y), kPaper, 12)) << what << ": " << describe(shot.at(x, y));
    }
    // Beside the card, where a page scrollbar would stand: the padding's own colour.
    for (int y = box->y + 40; y < bottom - 40; y += 40) {
        EXPECT_TRUE(near(shot.at(right + 8, y), padding, 12))
            << "beside the card at y=" << y << ": " << describe(shot.at(right + 8, y))
            << " against the padding's " << describe(padding);
    }
}

// A desktop whose Xvfb keeps its frame buffer in the case's scratch folder, with no
// compositing manager at the start.
class DesktopBehindThePopover : public PopoverOnScreen {
  protected:
    shell_test::DesktopOptions desktop_options() const override {
        return {1280, 800, false, scratch().string()};
    }

    ScreenShot screen(const std::string& name) const {
        return ScreenShot::framebuffer(scratch() / "Xvfb_screen0", scratch() / (name + ".ppm"));
    }
};

constexpr Rgb kBehind{0x33, 0x66, 0xcc};

// Expects the window's outermost ring, wherever it showed the window behind in `before`
// (at least `at_least` points of it), to show that window's colour in `shot`, darkened at
// most a little by the card's soft shadow.
void expect_see_through_edge(const ScreenShot& shot, const ScreenShot& before, const WindowBox& box,
                             int at_least) {
    int checked = 0;
    std::vector<std::string> changed;
    const auto check = [&](int x, int y) {
        if (before.at(x, y) != kBehind)
            return;
        ++checked;
        if (!near(shot.at(x, y), kBehind, 12))
            changed.push_back(std::to_string(x) + "," + std::to_string(y) + "=" +
                              describe(shot.at(x, y)));
    };
    for_each_edge_point(box, check);
    EXPECT_GT(checked, at_least) << "too little of the window behind under the edge of the "
                                 << box.width << "x" << box.height << " window at " << box.x << ","
                                 << box.y;
    EXPECT_TRUE(changed.empty()) << changed.size() << " of " << checked
                                 << " edge pixels not see-through, first " << changed.front();
}

// While a compositing manager runs, the popover's padding is see-through: what is behind the
// window shows around the card's rounded corners. The manager's start and end reach the
// running application, which draws the card edge to edge again once it is gone.
TEST_F(DesktopBehindThePopover, ThePaddingShowsTheWindowBehindWhileACompositorRuns) {
    // A window of one known colour under the place where the popover opens.
    shell_test::Child behind({"xterm", "-bg", "#3366cc", "-fg", "#3366cc", "-cr", "#3366cc",
                              "-geometry", "220x64+0+0", "-e", "sleep", "600"});
    ASSERT_TRUE(eventually([&] { return screen("behind").at(900, 300) == kBehind; }))
        << "the window behind never showed";

    launch();
    auto page = popover();
    ASSERT_TRUE(page->wait_visible("auth-idle"));
    ASSERT_TRUE(page->wait_until("document.documentElement.classList.contains('opaque')"))
        << "the page was not told that no compositing manager runs";
    shell_test::Child compositor({"xcompmgr"});
    ASSERT_TRUE(page->wait_until("!document.documentElement.classList.contains('opaque')"))
        << "the compositing manager's start did not reach the page";

    // The pointer waits in a far corner for each picture: the frame buffer holds it too.
    const auto park_pointer = [] {
        ASSERT_TRUE(shell_test::run_command({"xdotool", "mousemove", "4", "796"}));
    };
    ASSERT_NO_FATAL_FAILURE(park_pointer());
    std::this_thread::sleep_for(500ms);
    const ScreenShot before = screen("before");
    click_tray_icon("1");
    ASSERT_TRUE(page->wait_until("document.visibilityState === 'visible'"));
    ASSERT_NO_FATAL_FAILURE(park_pointer());
    std::this_thread::sleep_for(1500ms);  // sized, anchored and painted
    const auto box = popover_box();
    ASSERT_TRUE(box.has_value()) << "the popover window was not found on screen";
    const json card = card_layout(*page);
    const int left = box->x + static_cast<int>(card["left"].get<double>());
    const int top = box->y + static_cast<int>(card["top"].get<double>());
    const int bottom = box->y + static_cast<int>(card["bottom"].get<double>());
    ASSERT_GE(left - box->x, 12) << "the card has no padding around it";

    const ScreenShot shot = screen("composited");
    shot.keep_as("popover-composited.png");
    // All round the window's edge, in its padding, wherever the window behind showed its
    // colour before (its title bar changes with the focus): that colour, darkened at most a
    // little by the card's soft shadow.
    expect_see_through_edge(shot, before, *box, 150);
    // Just outside the card's rounded bottom-left corner the window behind shows too; inside
    // the card, its paper.
    EXPECT_TRUE(near(shot.at(left + 1, bottom - 2), kBehind, 24))
        << "outside the rounded corner: " << describe(shot.at(left + 1, bottom - 2));
    EXPECT_EQ(shot.at(left + 4, (top + bottom) / 2), kPaper);

    compositor.stop();
    ASSERT_TRUE(page->wait_until("document.documentElement.classList.contains('opaque')"))
        << "the compositing manager's end did not reach the page";
    std::this_thread::sleep_for(1500ms);  // laid out and painted again
    const auto after = popover_box();
    ASSERT_TRUE(after.has_value());
    const ScreenShot alone = screen("no-compositor");
    alone.keep_as("popover-no-compositor.png");
    const auto dark = dark_edge_pixels(alone, *after);
    EXPECT_TRUE(dark.empty()) << dark.size() << " dark edge pixels, first " << dark.front();
}

// The screenshot toast keeps its padding see-through in the same way.
TEST_F(DesktopBehindThePopover, TheToastsPaddingShowsTheWindowBehindWhileACompositorRuns) {
    shell_test::Child behind({"xterm", "-bg", "#3366cc", "-fg", "#3366cc", "-cr", "#3366cc",
                              "-geometry", "220x64+0+0", "-e", "sleep", "600"});
    ASSERT_TRUE(eventually([&] { return screen("behind").at(900, 300) == kBehind; }))
        << "the window behind never showed";
    shell_test::Child compositor({"xcompmgr"});
    launch();
    auto page = popover();
    ASSERT_TRUE(page->wait_until("!document.documentElement.classList.contains('opaque')"))
        << "the page never learnt that a compositing manager runs";
    ASSERT_NO_FATAL_FAILURE(sign_in(*page));
    ASSERT_NO_FATAL_FAILURE(start_tracking(*page, kDemoPlainContract, "Behind the toast"));
    // The popover may have come up with the sign-in: a click on the window behind sends it
    // away, so that the picture before the toast shows what lies under it.
    ASSERT_TRUE(shell_test::run_command({"xdotool", "mousemove", "400", "500", "click", "1"}));
    ASSERT_TRUE(shell_test::run_command({"xdotool", "mousemove", "4", "796"}));
    ASSERT_TRUE(page->wait_until("document.visibilityState === 'hidden'"))
        << "the popover stayed on screen";
    std::this_thread::sleep_for(6s);
    const ScreenShot before = screen("before-toast");
    page->click("start-stop-btn");  // the block closes with its screenshot, and the toast shows
    // The toast's window once the window system shows it in its place, 16 pixels in from
    // the screen's top-right corner (where the window manager put it first may differ).
    const auto toast_box = [&]() -> std::optional<WindowBox> {
        for (const WindowBox& box : app_windows("Screenshot"))
            if (box.width >= 200 && box.x + box.width == 1280 - 16 && box.y == 16)
                return box;
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return toast_box().has_value(); }, 20s, 100ms))
        << "no toast appeared";
    std::this_thread::sleep_for(700ms);  // painted; it stays for five seconds
    const auto toast = toast_box();
    ASSERT_TRUE(toast.has_value()) << "the toast closed too soon";
    const ScreenShot shot = screen("toast");
    shot.keep_as("toast-composited.png");
    expect_see_through_edge(shot, before, *toast, 60);
}

// The popover opens under the tray icon at its very first showing, launch after launch, and
// the application's own report of where it is agrees with the window system.
TEST_F(PopoverOnScreen, EveryFreshLaunchOpensThePopoverUnderTheTrayIcon) {
    const auto [icon_x, icon_y] = tray_icon_centre();
    const int centre = std::stoi(icon_x);
    std::vector<std::string> misplaced;
    constexpr int kLaunches = 8;
    for (int i = 0; i < kLaunches; ++i) {
        AppLaunch& app = launch();
        {
            auto page = popover();
            ASSERT_TRUE(page->wait_visible("auth-idle"));
            click_tray_icon("1");
            ASSERT_TRUE(page->wait_until("document.visibilityState === 'visible'"));
            std::optional<WindowBox> box;
            // Shown at once where it belongs; a short wait lets the size settle.
            const bool placed = eventually([&] { return under_the_icon(centre, box); }, 3s, 100ms);
            if (!placed) {
                misplaced.push_back(
                    "launch " + std::to_string(i) + ": " +
                    (box ? std::to_string(box->x) + "," + std::to_string(box->y) : "not found"));
            }
            // The window's own re-anchoring log names the real position.
            if (box) {
                EXPECT_TRUE(eventually([&] {
                    return read_text(app.log).find(
                               "popover re-anchored to tray: x=" + std::to_string(box->x) +
                               " y=" + std::to_string(box->y)) != std::string::npos;
                })) << "launch "
                    << i;
            }
        }
        app.process.stop();
    }
    EXPECT_TRUE(misplaced.empty()) << misplaced.size() << " of " << kLaunches
                                   << " launches misplaced, first " << misplaced.front();
}

// A window manager that moves the popover long after it was shown and placed (placing it
// late, as a loaded one does) has it put back under the tray icon, without a second click.
TEST_F(PopoverOnScreen, APopoverTheWindowManagerMovesLateGoesBackUnderTheTrayIcon) {
    const auto [icon_x, icon_y] = tray_icon_centre();
    const int centre = std::stoi(icon_x);
    launch();
    auto page = popover();
    ASSERT_TRUE(page->wait_visible("auth-idle"));
    click_tray_icon("1");
    ASSERT_TRUE(page->wait_until("document.visibilityState === 'visible'"));
    std::optional<WindowBox> box;
    ASSERT_TRUE(eventually([&] { return under_the_icon(centre, box); }, 3s, 100ms));
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{300, 200}}) {
        SCOPED_TRACE("moved to " + std::to_string(x) + "," + std::to_string(y));
        std::this_thread::sleep_for(1s);  // well past the first expose
        ASSERT_NO_FATAL_FAILURE(move_popover_away(x, y));
        EXPECT_TRUE(eventually([&] { return under_the_icon(centre, box); }, 3s, 100ms))
            << (box ? std::to_string(box->x) + "," + std::to_string(box->y) : "not found");
    }
    EXPECT_EQ(page->eval("document.visibilityState"), "visible");
}

}  // namespace
}  // namespace e2e
