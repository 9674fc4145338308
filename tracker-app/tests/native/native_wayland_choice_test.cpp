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

// Checks three pieces of the Wayland support on plain data: choose_window_system on environment
// values, parse_sway_tree on JSON text, and write_png with read_png on files in a temporary
// folder. Most of the weight is on the order of the parsed views, since the front window is found
// from it. That order comes from sway's focus arrays where the reply has them and from the layout
// where it does not. Input that cannot be used must come back as nullopt or an error result.
TEST(NativeWindowSystem, WaylandSessionsNeverTakeX11EvenWithXWayland) {
    struct Case {
        SessionEnvironment env;
        WindowSystem expected;
    };
    // Either a Wayland display or the session type wayland is enough by itself, whatever X display
    // is set beside it. With neither, the answer is X11, even for a tty session with no display at
    // all.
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
    // This tree has no focus arrays, so the layout decides. View 11 is tiled but focused and goes
    // first, then floating 13 and 12, then tiled 10; view 20 follows because its output comes
    // later.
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
    // Losing the process id does not lose the view. Its pid is 4294967296, which is 2^32 and would
    // turn into 0 if it were cut to 32 bits.
    EXPECT_EQ(tree->views[4].output, "HEADLESS-2");

    // The tree holds three output nodes; __i3, which carries the scratchpad, is not counted as a
    // screen.
    ASSERT_EQ(tree->outputs.size(), 2u);
    EXPECT_EQ(tree->outputs[0].scale, 2.0);
    EXPECT_EQ(tree->outputs[1].rect.x, 1280);
    // HEADLESS-2 has no scale key in the reply, so this is the default.
    EXPECT_EQ(tree->outputs[1].scale, 1.0);
}

// GET_TREE replies shaped as sway sends them, every container with its "focus" array (the
// ids of its children, most recently focused first). This app's own window (pid 500) is
// focused; the view the user was in before it must come next, whatever its place in the
// layout.
std::string tree_with_focus(const std::string& root_focus, const std::string& ws1_focus,
                            const std::string& ws1_floating) {
    // The arguments are pasted in as JSON text, so each must be a complete array. View 10 is
    // marked focused whatever they say, so a consistent ws1_focus starts with 10 and also names
    // the floating views passed in.
    return R"({"id": 1, "type": "root", "name": "root", "focus": )" + root_focus + R"(,
  "rect": {"x": 0, "y": 0, "width": 3200, "height": 1080}, "floating_nodes": [], "nodes": [
    {"id": 2147483647, "type": "output", "name": "__i3", "focus": [2147483646],
     "floating_nodes": [], "nodes": [
      {"id": 2147483646, "type": "workspace", "name": "__i3_scratch", "focus": [],
       "nodes": [], "floating_nodes": []}]},
    {"id": 3, "type": "output", "name": "HEADLESS-1", "focus": [4], "scale": 1.0,
     "rect": {"x": 0, "y": 0, "width": 1280, "height": 720}, "floating_nodes": [], "nodes": [
      {"id": 4, "type": "workspace", "name": "1", "focus": )" +
           ws1_focus + R"(,
       "rect": {"x": 0, "y": 0, "width": 1280, "height": 720}, "nodes": [
        {"id": 7, "type": "con", "pid": 100, "app_id": "left", "name": "L", "focus": [],
         "focused": false, "visible": true, "nodes": [], "floating_nodes": [],
         "rect": {"x": 0, "y": 0, "width": 427, "height": 720}},
        {"id": 8, "type": "con", "pid": 101, "app_id": "middle", "name": "M", "focus": [],
         "focused": false, "visible": true, "nodes": [], "floating_nodes": [],
         "rect": {"x": 427, "y": 0, "width": 427, "height": 720}},
        {"id": 10, "type": "con", "pid": 500, "app_id": "quorvel", "name": "Settings",
         "focus": [], "focused": true, "visible": true, "nodes": [], "floating_nodes": [],
         "rect": {"x": 854, "y": 0, "width": 426, "height": 720}}],
       "floating_nodes": )" +
           ws1_floating + R"(}]},
    {"id": 5, "type": "output", "name": "HEADLESS-2", "focus": [6], "scale": 1.0,
     "rect": {"x": 1280, "y": 0, "width": 1920, "height": 1080}, "floating_nodes": [],
     "nodes": [
      {"id": 6, "type": "workspace", "name": "2", "focus": [20],
       "rect": {"x": 1280, "y": 0, "width": 1920, "height": 1080}, "floating_nodes": [],
       "nodes": [
        {"id": 20, "type": "con", "pid": 102, "app_id": "other", "name": "O", "focus": [],
         "focused": false, "visible": true, "nodes": [], "floating_nodes": [],
         "rect": {"x": 1280, "y": 0, "width": 1920, "height": 1080}}]}]}]})";
}

// Listed as 11 then 12, so by layout alone 12 would be on top. A history with 11 before 12
// therefore shows that the focus array wins over the stacking order.
constexpr const char* kFloating = R"([
  {"id": 11, "type": "floating_con", "pid": 103, "app_id": "float-a", "name": "FA",
   "focus": [], "visible": true, "nodes": [], "floating_nodes": [],
   "rect": {"x": 100, "y": 100, "width": 300, "height": 200}},
  {"id": 12, "type": "floating_con", "pid": 104, "app_id": "float-b", "name": "FB",
   "focus": [], "visible": true, "nodes": [], "floating_nodes": [],
   "rect": {"x": 150, "y": 150, "width": 300, "height": 200}}])";

TEST(NativeSwayTree, ViewsFollowSwaysFocusHistory) {
    struct Case {
        std::string label;
        std::string root_focus;
        std::string ws1_focus;
        std::string floating;
        std::vector<std::int64_t> expected;
    };
    // The expected order is a walk down the focus arrays: root [3, 5] enters output 3, its
    // workspace gives 10, 8, 7, and output 5 then gives 20. In the last case root [5, 3] would put
    // 20 first, but the focused view 10 is still moved to the front, which leaves 10, 20, 8, 7.
    const std::vector<Case> cases = {
        // Two tiled windows: the user left the middle one for this app's window.
        {"tiled, the middle one last", "[3, 5]", "[10, 8, 7]", "[]", {10, 8, 7, 20}},
        {"tiled, the left one last", "[3, 5]", "[10, 7, 8]", "[]", {10, 7, 8, 20}},
        // A tiled window used after the floating ones comes before them; the floating
        // views keep their own history.
        {"tiled after floating", "[3, 5]", "[10, 8, 11, 12, 7]", kFloating, {10, 8, 11, 12, 7, 20}},
        {"floating last", "[3, 5]", "[10, 12, 7, 11, 8]", kFloating, {10, 12, 7, 11, 8, 20}},
        // The other output was used before this one's other windows.
        {"other output in between", "[5, 3]", "[10, 8, 7]", "[]", {10, 20, 8, 7}},
    };
    for (const auto& c : cases) {
        const auto tree =
            wayland::parse_sway_tree(tree_with_focus(c.root_focus, c.ws1_focus, c.floating));
        ASSERT_TRUE(tree.has_value()) << c.label;
        std::vector<std::int64_t> order;
        for (const auto& v : tree->views)
            order.push_back(v.id);
        EXPECT_EQ(order, c.expected) << c.label;
        // The outputs stay in layout order whatever was used last.
        ASSERT_EQ(tree->outputs.size(), 2u) << c.label;
        // The last case is the telling one: its root focus names output 5 first, yet HEADLESS-1
        // must stay at index 0.
        EXPECT_EQ(tree->outputs[0].name, "HEADLESS-1") << c.label;
    }
}

TEST(NativeSwayTree, AnythingButATreeIsRefused) {
    // In turn: no text, an array, an object of another type, an object cut short, and valid JSON
    // that is null.
    for (const char* text : {"", "[]", "{\"type\": \"output\"}", "{\"type\": \"root\"", "null"})
        EXPECT_EQ(wayland::parse_sway_tree(text), std::nullopt) << text;
    // A root without children is a valid tree with no views, so callers can tell an empty desktop
    // from a reply that could not be read.
    const auto empty = wayland::parse_sway_tree(R"({"type": "root", "nodes": []})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->views.empty());
}

TEST(NativePngFile, RoundTripsPixelsAndRefusesOtherFiles) {
    test_support::TempDir dir;
    RgbaImage image{3, 2, {}};
    // 3 x 2 pixels of 4 bytes make 24. Each fourth byte is an opaque alpha of 255 and the others
    // are i * 10, at most 220, so they fit a byte and all differ; swapped channels or rows would
    // show in the comparison.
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
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // read_png opens the file.
    std::ofstream(text) << "not a picture";
    EXPECT_FALSE(wayland::read_png(text).ok());
    EXPECT_FALSE(wayland::read_png((dir.path() / "missing.png").string()).ok());
}

}  // namespace
}  // namespace app_lib::native
