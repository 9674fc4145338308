// The screenshot pipeline (scale + thumbnail + two WebP encodes) on a text-heavy
// 3024x1964 frame, beside libwebp encoding the already-scaled images directly with the
// same settings; the grab of one 3024x1964 monitor on a private Xvfb, alone and with its
// pixels read once (the first read maps the memory the server wrote into); and the whole
// capture (grab, scale, encodes) of a real screen of xterms full of text on that Xvfb,
// beside libwebp alone encoding that screen's scaled images, in CPU time and wall time.
//
// Run: build/bench/capture_bench   (starts and stops its own Xvfb for the grab)
//      taskset -c 3 build/bench/capture_bench --benchmark_filter=RealScreen   (one core)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "native/blur.hpp"
#include "native/capture_scaling.hpp"
#include "native/image.hpp"
#include "native/screenshot.hpp"
#include "native/x11/x11_platform.hpp"
#include "xvfb_fixture.hpp"

namespace {

using app_lib::native::Grab;
using app_lib::native::RgbaImage;

constexpr std::uint32_t kWidth = 3024;
constexpr std::uint32_t kHeight = 1964;

// A desktop-like frame: white pages with dense dark "glyphs", a grey sidebar and a
// coloured title bar per page.
RgbaImage text_frame() {
    RgbaImage image{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4)};
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 16;
    };
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            auto* p = &image.pixels[(std::size_t{y} * kWidth + x) * 4];
            const bool sidebar = x < 360;
            const bool title = (y % 980) < 44;
            std::uint8_t v = sidebar ? 236 : 255;
            p[0] = title ? 40 : v;
            p[1] = title ? 90 : v;
            p[2] = title ? 160 : v;
            p[3] = 255;
        }
    }
    // Text lines of 16 px with 22 px pitch, glyphs 4–9 px wide.
    for (std::uint32_t line = 60; line + 16 < kHeight; line += 22) {
        if ((line % 980) < 50)
            continue;
        std::uint32_t x = 380 + next() % 40;
        const std::uint32_t end = kWidth - 40 - next() % 600;
        while (x < end) {
            const std::uint32_t w = 4 + next() % 6;
            const std::uint32_t top = line + next() % 5;
            const std::uint32_t bottom = line + 11 + next() % 5;
            const auto shade = static_cast<std::uint8_t>(20 + next() % 60);
            for (std::uint32_t y = top; y < bottom; ++y) {
                for (std::uint32_t gx = x; gx < x + w && gx < kWidth; ++gx) {
                    if ((gx + y) % 3 == 0)
                        continue;  // strokes, not solid blocks
                    auto* p = &image.pixels[(std::size_t{y} * kWidth + gx) * 4];
                    p[0] = p[1] = p[2] = shade;
                }
            }
            x += w + 2 + (next() % 7 == 0 ? 8 : 0);
        }
    }
    return image;
}

const RgbaImage& frame() {
    static const RgbaImage image = text_frame();
    return image;
}

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double minimum(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// libwebp's advanced encoder called directly: default configuration, only the quality set.
std::size_t direct_encode(const RgbaImage& image, float quality) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.quality = quality;
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    const int stride = static_cast<int>(image.width) * 4;
    if (image.order == app_lib::native::PixelOrder::bgrx)
        WebPPictureImportBGRX(&picture, image.pixels.data(), stride);
    else
        WebPPictureImportRGBA(&picture, image.pixels.data(), stride);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    WebPEncode(&config, &picture);
    const std::size_t size = writer.size;
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&picture);
    return size;
}

void BM_CapturePipeline(benchmark::State& state) {
    const RgbaImage& grab = frame();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto capture = app_lib::native::encode_capture(grab, "title");
        if (!capture)
            state.SkipWithError("encoding failed");
        bytes = capture->screenshot_webp.size() + capture->thumbnail_webp.size();
        benchmark::DoNotOptimize(capture);
    }
    state.counters["webp_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CapturePipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with "Blur screenshots" on: the blur's share is this less the plain pipeline.
void BM_CapturePipelineBlurred(benchmark::State& state) {
    const RgbaImage& grab = frame();
    for (auto _ : state) {
        auto capture = app_lib::native::encode_capture(grab, "title", true);
        if (!capture)
            state.SkipWithError("encoding failed");
        benchmark::DoNotOptimize(capture);
    }
}
BENCHMARK(BM_CapturePipelineBlurred)->Unit(benchmark::kMillisecond)->UseRealTime();

// The blur's own work in a blurred capture: blurring the thumbnail and enlarging it to the
// full image (the thumbnail itself is made with or without the blur).
void BM_BlurStep(benchmark::State& state) {
    using namespace app_lib::native;
    const RgbaImage& grab = frame();
    const Size size{grab.width, grab.height};
    const RgbaImage thumbnail = resize_triangle(grab, thumbnail_size(size));
    for (auto _ : state) {
        RgbaImage blurred = thumbnail;
        blur_strongly(blurred, blur_radius(blurred.width));
        auto full = resize_triangle(blurred, full_image_size(size));
        benchmark::DoNotOptimize(full);
    }
}
BENCHMARK(BM_BlurStep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibwebpScaledFrameAndThumbnail(benchmark::State& state) {
    using namespace app_lib::native;
    const RgbaImage& grab = frame();
    const RgbaImage full = resize_triangle(grab, full_image_size({grab.width, grab.height}));
    const RgbaImage thumb = resize_triangle(grab, thumbnail_size({grab.width, grab.height}));
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = direct_encode(full, 80.0f) + direct_encode(thumb, 70.0f);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["webp_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LibwebpScaledFrameAndThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both of the above in turns within each iteration, so that a load change on the machine
// hits both alike; the counter is total pipeline time over total direct-encode time.
void BM_PairedRatio(benchmark::State& state) {
    using namespace app_lib::native;
    using Clock = std::chrono::steady_clock;
    const RgbaImage& grab = frame();
    const RgbaImage full = resize_triangle(grab, full_image_size({grab.width, grab.height}));
    const RgbaImage thumb = resize_triangle(grab, thumbnail_size({grab.width, grab.height}));
    Clock::duration pipeline{};
    Clock::duration direct{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto capture = encode_capture(grab, "title");
        const auto t1 = Clock::now();
        auto bytes = direct_encode(full, 80.0f) + direct_encode(thumb, 70.0f);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(capture);
        benchmark::DoNotOptimize(bytes);
        pipeline += t1 - t0;
        direct += t2 - t1;
    }
    state.counters["ratio"] = std::chrono::duration<double>(pipeline).count() /
                              std::chrono::duration<double>(direct).count();
}
BENCHMARK(BM_PairedRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ResizeFullFrame(benchmark::State& state) {
    using namespace app_lib::native;
    const RgbaImage& grab = frame();
    for (auto _ : state) {
        auto scaled = resize_triangle(grab, full_image_size({grab.width, grab.height}));
        benchmark::DoNotOptimize(scaled);
    }
}
BENCHMARK(BM_ResizeFullFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The resize alone as a capture runs it: the thumbnail and the full image of the text frame
// in one call (for callgrind: --benchmark_filter=ResizeCaptureImages --benchmark_min_time=0.01).
void BM_ResizeCaptureImages(benchmark::State& state) {
    using namespace app_lib::native;
    const RgbaImage& grab = frame();
    const Size size{grab.width, grab.height};
    const std::vector<Size> targets{thumbnail_size(size), full_image_size(size)};
    for (auto _ : state) {
        auto scaled = resize_triangle(view_of(grab), targets);
        benchmark::DoNotOptimize(scaled);
    }
}
BENCHMARK(BM_ResizeCaptureImages)->Unit(benchmark::kMillisecond)->UseRealTime();

// The grab of one monitor; with the argument 1 each grab's pixels are also read once (one
// byte per cache line), as the resize does first, so that mapping the memory the server
// wrote into this process is counted too. The counter is the page faults of one grab.
void BM_GrabMonitorXvfb(benchmark::State& state) {
    std::unique_ptr<app_test::XvfbSession> session;
    try {
        session = std::make_unique<app_test::XvfbSession>(static_cast<int>(kWidth),
                                                          static_cast<int>(kHeight));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    app_lib::native::x11::X11Platform platform(session->display().c_str());
    auto displays = platform.list_displays();
    if (!displays.ok() || displays.value().empty()) {
        state.SkipWithError("no monitor");
        return;
    }
    const auto display = displays.value().front();
    const bool read = state.range(0) == 1;
    long faults = 0;
    for (auto _ : state) {
        const long f0 = minor_faults();
        {
            auto grab = platform.grab_display(display);
            if (!grab.ok() || grab.value().width != kWidth) {
                state.SkipWithError("grab failed");
                return;
            }
            if (read) {
                const std::uint8_t* pixels = grab.value().pixels.get();
                unsigned sum = 0;
                for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight * 4; i += 64)
                    sum += pixels[i];
                benchmark::DoNotOptimize(sum);
            }
            benchmark::DoNotOptimize(grab);
        }  // the grab is dropped here, inside the timing (its segment is kept for the next)
        faults += minor_faults() - f0;
    }
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
    state.SetLabel(platform.uses_shared_memory() ? "MIT-SHM" : "GetImage");
}
BENCHMARK(BM_GrabMonitorXvfb)
    ->ArgName("read")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", minimum);

// A private 3024x1964 Xvfb showing four xterms that fill the screen with text, kept for
// the whole run.
struct RealScreen {
    std::unique_ptr<app_test::XvfbSession> session;
    std::unique_ptr<app_lib::native::x11::X11Platform> platform;
    app_lib::native::DisplayId display = 0;
};

std::unique_ptr<RealScreen>& real_screen_slot() {
    static std::unique_ptr<RealScreen> screen;
    return screen;
}

// Waits until two grabs half a second apart are the same: the text is drawn.
bool wait_until_still(RealScreen& screen) {
    std::optional<Grab> previous;
    return app_test::XvfbSession::wait_until(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(450));
            auto grab = screen.platform->grab_display(screen.display);
            if (!grab.ok() || grab.value().width != kWidth)
                return false;
            const std::size_t bytes = std::size_t{kWidth} * kHeight * 4;
            const bool still =
                previous && std::equal(previous->pixels.get(), previous->pixels.get() + bytes,
                                       grab.value().pixels.get());
            previous = std::move(grab).value();
            return still;
        },
        std::chrono::seconds(30));
}

RealScreen* real_screen() {
    auto& slot = real_screen_slot();
    if (slot)
        return slot.get();
    auto screen = std::make_unique<RealScreen>();
    screen->session = std::make_unique<app_test::XvfbSession>(static_cast<int>(kWidth),
                                                              static_cast<int>(kHeight));
    // The "fixed" font's 6x13 cells: 250x74 cells fill a quarter of the screen. Each xterm
    // prints a fixed amount of text and then sleeps, so nothing but the benchmark runs
    // while it measures.
    const char* quarters[] = {"250x74+0+0", "250x74+1512+0", "250x74+0+982", "250x74+1512+982"};
    for (const char* geometry : quarters) {
        screen->session->start_client(
            {"xterm", "-geometry", geometry, "-e", "sh", "-c",
             "for i in 1 2; do cat /usr/include/stdio.h /usr/include/stdlib.h; done | "
             "head -n 3000; exec sleep 600"});
    }
    app_test::XvfbSession::wait_until(
        [] {
            const std::string ids = app_test::XvfbSession::run("xdotool search --class xterm");
            return std::count(ids.begin(), ids.end(), '\n') >= 4;
        },
        std::chrono::seconds(20));
    screen->platform =
        std::make_unique<app_lib::native::x11::X11Platform>(screen->session->display().c_str());
    auto displays = screen->platform->list_displays();
    if (!displays.ok() || displays.value().empty())
        throw std::runtime_error("no monitor");
    screen->display = displays.value().front();
    if (!wait_until_still(*screen))
        throw std::runtime_error("the xterms did not finish drawing");
    slot = std::move(screen);
    return slot.get();
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU time a process (e.g. the X server) has run, from the scheduler's own count.
double process_cpu_seconds(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
    if (f == nullptr)
        return 0;
    unsigned long long ns = 0;
    const int read = std::fscanf(f, "%llu", &ns);
    std::fclose(f);
    return read == 1 ? static_cast<double>(ns) * 1e-9 : 0;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One repetition: the capture of the real screen (with the grab when the argument is 1,
// of a frame grabbed beforehand when 0) and libwebp alone encoding the scaled images of
// that frame, four rounds with the order swapped every other round (capture first, then
// the encodes first), so that neither side always runs in the caches the other left. The
// capture is what a block close does: the grab, the masking, both resizes, both encodes
// and freeing the grab. The counters are this process's CPU time, the CPU time of this
// process and the X server together, and the wall time of the capture over those of the
// direct encodes (run pinned to one core, `taskset -c N`, the bench's Xvfb shares it), and
// the X server's CPU milliseconds of one capture, and the CPU milliseconds and page faults of one
// capture and of one pair of direct encodes.
void BM_RealScreenRatio(benchmark::State& state) {
    using namespace app_lib::native;
    RealScreen* screen = nullptr;
    try {
        screen = real_screen();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const bool with_grab = state.range(0) == 1;
    auto first = screen->platform->grab_display(screen->display);
    if (!first.ok() || first.value().width != kWidth) {
        state.SkipWithError("grab failed");
        return;
    }
    // A copy: a grab still held would keep the grabs measured here from writing into the
    // segment kept between grabs, which no capture of a quorvel does.
    const std::size_t frame_bytes = std::size_t{kWidth} * kHeight * 4;
    RgbaImage copy{kWidth, kHeight,
                   std::vector<std::uint8_t>(first.value().pixels.get(),
                                             first.value().pixels.get() + frame_bytes),
                   first.value().order};
    { [[maybe_unused]] const auto dropped = std::move(first); }
    const Grab grabbed = grab_of(std::move(copy));
    const RgbaImage full =
        resize_triangle(view_of(grabbed), {full_image_size({kWidth, kHeight})}).front();
    const RgbaImage thumb =
        resize_triangle(view_of(grabbed), {thumbnail_size({kWidth, kHeight})}).front();
    const pid_t server = screen->session->server_pid();
    double pipeline_cpu = 0, pipeline_wall = 0, direct_cpu = 0, direct_wall = 0;
    double pipeline_server = 0, direct_server = 0;
    long pipeline_faults = 0, direct_faults = 0;
    std::size_t bytes = 0;
    constexpr int kRounds = 4;
    const auto capture_once = [&] {
        const double c0 = cpu_seconds(), w0 = wall_seconds(), s0 = process_cpu_seconds(server);
        const long f0 = minor_faults();
        std::optional<tracker_core::Capture> capture;
        if (with_grab) {
            auto grab = screen->platform->grab_display(screen->display);
            if (grab.ok())
                capture = encode_capture(view_of(grab.value()), "title");
        } else {
            capture = encode_capture(view_of(grabbed), "title");
        }
        pipeline_cpu += cpu_seconds() - c0;
        pipeline_wall += wall_seconds() - w0;
        pipeline_server += process_cpu_seconds(server) - s0;
        pipeline_faults += minor_faults() - f0;
        if (capture)
            bytes = capture->screenshot_webp.size() + capture->thumbnail_webp.size();
        return capture.has_value();
    };
    const auto direct_once = [&] {
        const double c0 = cpu_seconds(), w0 = wall_seconds(), s0 = process_cpu_seconds(server);
        const long f0 = minor_faults();
        const std::size_t direct = direct_encode(full, 80.0f) + direct_encode(thumb, 70.0f);
        direct_cpu += cpu_seconds() - c0;
        direct_wall += wall_seconds() - w0;
        direct_server += process_cpu_seconds(server) - s0;
        direct_faults += minor_faults() - f0;
        benchmark::DoNotOptimize(direct);
    };
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2 == 1)
                direct_once();
            if (!capture_once()) {
                state.SkipWithError("capture failed");
                return;
            }
            if (round % 2 == 0)
                direct_once();
        }
    }
    state.counters["cpu_ratio"] = pipeline_cpu / direct_cpu;
    // Both processes: this one and the X server.
    state.counters["both_cpu_ratio"] =
        (pipeline_cpu + pipeline_server) / (direct_cpu + direct_server);
    state.counters["server_cpu_ms"] = pipeline_server * 1e3 / kRounds;
    state.counters["wall_ratio"] = pipeline_wall / direct_wall;
    state.counters["capture_cpu_ms"] = pipeline_cpu * 1e3 / kRounds;
    state.counters["libwebp_cpu_ms"] = direct_cpu * 1e3 / kRounds;
    state.counters["capture_faults"] = static_cast<double>(pipeline_faults) / kRounds;
    state.counters["libwebp_faults"] = static_cast<double>(direct_faults) / kRounds;
    state.counters["webp_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RealScreenRatio)
    ->ArgName("grab")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->ComputeStatistics("min", minimum);

// Prints the pipeline's time over the direct encodes' after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto pipeline = times_.find("BM_CapturePipeline");
        const auto direct = times_.find("BM_LibwebpScaledFrameAndThumbnail");
        if (pipeline != times_.end() && direct != times_.end() && direct->second > 0) {
            std::printf("pipeline / direct libwebp encodes = %.3f (goal <= 1.10)\n",
                        pipeline->second / direct->second);
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    real_screen_slot().reset();
    benchmark::Shutdown();
    return 0;
}
