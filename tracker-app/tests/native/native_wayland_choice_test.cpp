// The choice of window system, the reading of sway's window tree and PNG files, without a
// display.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "native/wayland/png_file.hpp"
#include "native/wayland/sway_ipc.hpp"
#include "native/window_system.hpp"
#include "temp_dir.hpp"

namespace app_lib::native {
namespace {

TEST(NativeWindowSystem, WaylandSessionsNeverTakeX11EvenWithXWayland) {
    struct Case {
        SessionEnvironment env;
        WindowSystem expected;
    };
    const std::vector<Case> cases = {
        {{"wayland-0", "wayland", ":0"}, WindowSystem::Wayland},
        {{"wayland-0", "", ":1"}, WindowSystem::Wayland},
        {{"", "wayland", ":0"}, WindowSystem::Wayland},
        {{"", "x11", ":0"}, WindowSystem::X11},
        {{"", "", ":5"}, WindowSystem::X11},
        {{"", "tty", ""}, WindowSystem::X11},
    };
    for (const auto& c : cases) {
        const auto choice = choose_window_system(c.env);
        EXPECT_EQ(choice.system, c.expected) << c.env.wayland_display << "|" << c.env.session_type;
        EXPECT_FALSE(choice.reason.empty());
    }
}

// A trimmed GET_TREE reply: two outputs and the scratchpad, tiled and floating views, one
// Wayland and one XWayland client.
constexpr const char* kTree = R"({
  "id": 1, "type": "root", "rect": {"x": 0, "y": 0, "width": 3200, "height": 1080},
  "nodes": [
    {"id": 2, "type": "output", "name": "__i3", "nodes": [
      {"id": 3, "type": "workspace", "name": "__i3_scratch", "nodes": [], "floating_nodes": [
        {"id": 99, "type": "floating_con", "pid": 77, "app_id": "hidden", "name": "Hidden",
         "nodes": [], "visible": false}]}]},
    {"id": 4, "type": "output", "name": "HEADLESS-1", "scale": 2.0,
     "rect": {"x": 0, "y": 0, "width": 1280, "height": 720},
     "nodes": [{"id": 5, "type": "workspace", "name": "1",
       "nodes": [
         {"id": 10, "type": "con", "pid": 100, "app_id": "foot", "name": "~ shell",
          "rect": {"x": 0, "y": 0, "width": 640, "height": 720}, "visible": true,
          "focused": false, "nodes": []},
         {"id": 11, "type": "con", "pid": 101, "app_id": null, "name": "xterm",
          "window": 4194316, "window_properties": {"class": "XTerm", "instance": "xterm"},
          "rect": {"x": 640, "y": 0, "width": 640, "height": 720}, "visible": true,
          "focused": true, "nodes": []}],
       "floating_nodes": [
         {"id": 12, "type": "floating_con", "pid": 102, "app_id": "popup", "name": "P",
          "rect": {"x": 10, "y": 10, "width": 100, "height": 50}, "visible": true, "nodes": []},
         {"id": 13, "type": "floating_con", "pid": 103, "app_id": "top", "name": "T",
          "rect": {"x": 20, "y": 20, "width": 100, "height": 50}, "visible": true, "nodes": []}]}]},
    {"id": 6, "type": "output", "name": "HEADLESS-2",
     "rect": {"x": 1280, "y": 0, "width": 1920, "height": 1080},
     "nodes": [{"id": 7, "type": "workspace", "name": "2", "nodes": [
       {"id": 20, "type": "con", "pid": 4294967296, "app_id": "big-pid", "name": "B",
        "rect": {"x": 1280, "y": 0, "width": 1920, "height": 1080}, "visible": true,
        "nodes": []}]}]}
  ]})";

TEST(NativeSwayTree, ViewsFrontToBackWithTheirOutputsAndNames) {
    const auto tree = wayland::parse_sway_tree(kTree);
    ASSERT_TRUE(tree.has_value());
    std::vector<std::int64_t> order;
    for (const auto& v : tree->views)
        order.push_back(v.id);
    // Focused first; floating above tiled, the later floating view on top; the
    // scratchpad's view is not on screen and not listed.
    EXPECT_EQ(order, (std::vector<std::int64_t>{11, 13, 12, 10, 20}));

    const auto& xterm = tree->views[0];
    EXPECT_TRUE(xterm.focused);
    EXPECT_EQ(xterm.app_name, "XTerm");  // the X class where there is no app_id
    EXPECT_EQ(xterm.x11_window, 4194316u);
    EXPECT_EQ(xterm.pid, 101u);
    EXPECT_EQ(xterm.output, "HEADLESS-1");
    EXPECT_EQ(xterm.rect.x, 640);

    const auto& foot = tree->views[3];
    EXPECT_EQ(foot.app_name, "foot");
    EXPECT_EQ(foot.title, "~ shell");
    EXPECT_EQ(foot.x11_window, std::nullopt);
    // A process id beyond 32 bits is not a process id.
    EXPECT_EQ(tree->views[4].pid, std::nullopt);
    EXPECT_EQ(tree->views[4].output, "HEADLESS-2");

    ASSERT_EQ(tree->outputs.size(), 2u);
    EXPECT_EQ(tree->outputs[0].scale, 2.0);
    EXPECT_EQ(tree->outputs[1].rect.x, 1280);
    EXPECT_EQ(tree->outputs[1].scale, 1.0);
}

TEST(NativeSwayTree, AnythingButATreeIsRefused) {
    for (const char* text : {"", "[]", "{\"type\": \"output\"}", "{\"type\": \"root\"", "null"})
        EXPECT_EQ(wayland::parse_sway_tree(text), std::nullopt) << text;
    const auto empty = wayland::parse_sway_tree(R"({"type": "root", "nodes": []})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->views.empty());
}

TEST(NativePngFile, RoundTripsPixelsAndRefusesOtherFiles) {
    test_support::TempDir dir;
    RgbaImage image{3, 2, {}};
    for (std::uint8_t i = 0; i < 24; ++i)
        image.pixels.push_back(static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 10));
    const std::string path = (dir.path() / "a.png").string();
    ASSERT_TRUE(wayland::write_png(path, image));
    auto read = wayland::read_png(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().width, 3u);
    EXPECT_EQ(read.value().height, 2u);
    EXPECT_EQ(read.value().pixels, image.pixels);

    const std::string text = (dir.path() / "not.png").string();
    std::ofstream(text) << "not a picture";
    EXPECT_FALSE(wayland::read_png(text).ok());
    EXPECT_FALSE(wayland::read_png((dir.path() / "missing.png").string()).ok());
}

}  // namespace
}  // namespace app_lib::native
