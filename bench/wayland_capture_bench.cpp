// The capture pipeline of a Wayland session beside the X11 one, on frames of the same
// size (1920x1080): grab, decode where there is a file, scale and encode.
//   BM_X11Path             MIT-SHM grab of a private Xvfb + scale + encode
//   BM_PortalPath          Screenshot request to the stand-in portal on a private session
//                          bus (which writes a PNG file), decode + scale + encode
//   BM_PortalDecode        the decode of that PNG file alone
//   BM_PortalWrite         the stand-in's writing of that file (portal time, not ours)
//   BM_ScreencopyPath      wlr-screencopy of a headless sway + scale + encode
// The portal path's goal: no more than the decode above the X11 path in this process's
// CPU time. Its real time also holds the portal's own work (the stand-in writing the PNG
// file in its own process), as a real portal's does.
//
// Run: build/bench/wayland_capture_bench   (starts and stops its own servers)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "dbus_session.hpp"
#include "native/screenshot.hpp"
#include "native/wayland/png_file.hpp"
#include "native/wayland/screenshot_portal.hpp"
#include "native/wayland/wayland_client.hpp"
#include "native/x11/x11_platform.hpp"
#include "sway_fixture.hpp"
#include "xvfb_fixture.hpp"

namespace {

using app_lib::native::RgbaImage;
namespace fs = std::filesystem;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double smallest(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

// The fixture, or nullptr with the benchmark skipped when it cannot start here.
template <typename T, typename... Args>
std::unique_ptr<T> start_or_skip(benchmark::State& state, Args&&... args) {
    try {
        return std::make_unique<T>(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

void encode(benchmark::State& state, app_lib::native::PixelView image) {
    auto capture = app_lib::native::encode_capture(image, std::nullopt);
    if (!capture)
        state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(capture);
}

void BM_X11Path(benchmark::State& state) {
    auto session = start_or_skip<app_test::XvfbSession>(state, kWidth, kHeight);
    if (!session)
        return;
    app_lib::native::x11::X11Platform platform(session->display().c_str());
    auto displays = platform.list_displays();
    if (!displays.ok() || displays.value().empty()) {
        state.SkipWithError("no monitor");
        return;
    }
    for (auto _ : state) {
        auto grab = platform.grab_display(displays.value().front());
        if (!grab.ok()) {
            state.SkipWithError("grab failed");
            break;
        }
        encode(state, app_lib::native::view_of(grab.value()));
    }
}
BENCHMARK(BM_X11Path)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", smallest);

struct PortalFixture {
    app_test::DbusSession bus;
    fs::path folder;

    PortalFixture() {
        folder = fs::temp_directory_path() / ("quorvel-portal-bench-" + std::to_string(getpid()));
        fs::create_directories(folder);
        bus.start_service({QUORVEL_PORTAL_STAND_IN, std::to_string(kWidth), std::to_string(kHeight),
                           folder.string()});
    }
    ~PortalFixture() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

void BM_PortalPath(benchmark::State& state) {
    auto portal = start_or_skip<PortalFixture>(state);
    if (!portal)
        return;
    app_lib::native::wayland::ScreenshotPortal screenshots;
    for (auto _ : state) {
        auto grab = screenshots.grab();
        if (!grab.ok() || grab.value().width != static_cast<std::uint32_t>(kWidth)) {
            state.SkipWithError("portal grab failed");
            break;
        }
        encode(state, app_lib::native::view_of(grab.value()));
    }
}
BENCHMARK(BM_PortalPath)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", smallest);

void BM_PortalDecode(benchmark::State& state) {
    // The same picture the stand-in writes, as a file to decode again and again.
    auto portal = start_or_skip<PortalFixture>(state);
    if (!portal)
        return;
    app_lib::native::wayland::ScreenshotPortal screenshots;
    auto picture = screenshots.grab();
    if (!picture.ok()) {
        state.SkipWithError("portal grab failed");
        return;
    }
    const std::string path = (portal->folder / "again.png").string();
    app_lib::native::wayland::write_png(path, picture.value());
    for (auto _ : state) {
        auto image = app_lib::native::wayland::read_png(path);
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_PortalDecode)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", smallest);

// What the stand-in portal spends writing each picture, in its own process.
void BM_PortalWrite(benchmark::State& state) {
    RgbaImage image{kWidth, kHeight, {}};
    image.pixels.resize(std::size_t{kWidth} * kHeight * 4);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        const bool left = (i / 4) % kWidth < kWidth / 2;
        image.pixels[i] = left ? 0 : 220;
        image.pixels[i + 1] = left ? 200 : 0;
        image.pixels[i + 2] = left ? 0 : 220;
        image.pixels[i + 3] = 255;
    }
    const fs::path path =
        fs::temp_directory_path() / ("quorvel-png-bench-" + std::to_string(getpid()) + ".png");
    for (auto _ : state)
        benchmark::DoNotOptimize(app_lib::native::wayland::write_png(path.string(), image));
    std::error_code ignored;
    fs::remove(path, ignored);
}
BENCHMARK(BM_PortalWrite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", smallest);

void BM_ScreencopyPath(benchmark::State& state) {
    auto session = start_or_skip<app_test::SwaySession>(state, kWidth, kHeight);
    if (!session)
        return;
    const auto globals = app_lib::native::wayland::probe_wayland();
    if (globals.outputs.empty()) {
        state.SkipWithError("no output");
        return;
    }
    for (auto _ : state) {
        auto grab = app_lib::native::wayland::screencopy_grab(globals.outputs.front().id);
        if (!grab.ok()) {
            state.SkipWithError("screencopy failed");
            break;
        }
        encode(state, app_lib::native::view_of(grab.value()));
    }
}
BENCHMARK(BM_ScreencopyPath)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", smallest);

}  // namespace

BENCHMARK_MAIN();
