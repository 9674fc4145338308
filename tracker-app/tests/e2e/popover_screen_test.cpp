// The popover as the screen shows it, read from the X server's own picture of the screen and
// the window system's geometry rather than from the page: a capture card on a 1366x768
// laptop screen, with and without a compositing manager, and the placement under the tray
// icon over many fresh launches.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop_app.hpp"

namespace e2e {
namespace {

using quorvel_devserver_test::kDemoPlainContract;

using Rgb = std::array<int, 3>;

// A picture of the whole screen, taken by the X server (xwd) and read as a raw PPM.
class ScreenShot {
  public:
    explicit ScreenShot(const fs::path& file) {
        if (!shell_test::run_command(
                {"sh", "-c",
                 "xwd -root -silent | xwdtopnm 2>/dev/null | pamdepth 255 > '" + file.string() +
                     "'"}))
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

class PopoverOnScreen : public DesktopApp {
  protected:
    // The popover window as the X server shows it: xwininfo's absolute position and size.
    std::optional<WindowBox> popover_box() {
        const fs::path out = scratch() / "popover-geometry";
        const std::string script =
            "for id in $(xdotool search --onlyvisible --classname '^quorvel-app$'); do "
            "if xwininfo -id \"$id\" | grep -q '\"Quorvel App\"'; then xwininfo -id \"$id\"; fi; "
            "done > " +
            out.string();
        if (!shell_test::run_command({"sh", "-c", script}))
            return std::nullopt;
        // One block per window named "Quorvel App": the tray icon's small one and the popover.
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
        for (const WindowBox& box : boxes) {
            if (box.width >= 200)
                return box;
        }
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
    shell_test::DesktopOptions desktop_options() const override { return {1366, 768, false}; }
};

class CompositedLaptopScreen : public PopoverOnScreen {
  protected:
    shell_test::DesktopOptions desktop_options() const override { return {1366, 768, true}; }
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
    std::vector<std::string> dark;
    const auto check = [&](int x, int y) {
        const Rgb c = shot.at(x, y);
        if (std::min({c[0], c[1], c[2]}) < 150)
            dark.push_back(std::to_string(x) + "," + std::to_string(y) + "=" + describe(c));
    };
    for (int x = box->x; x < box->x + box->width; x += 3) {
        check(x, box->y);
        check(x, box->y + box->height - 1);
    }
    for (int y = box->y; y < box->y + box->height; y += 3) {
        check(box->x, y);
        check(box->x + box->width - 1, y);
    }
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
            const bool placed = eventually(
                [&] {
                    box = popover_box();
                    return box && box->y == 24 &&
                           std::abs(box->x -
                                    std::min(centre - box->width / 2, 1280 - box->width)) <= 1;
                },
                3s, 100ms);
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

}  // namespace
}  // namespace e2e
