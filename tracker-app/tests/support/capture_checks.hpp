#pragma once

// What the window-system tests check captures with: a platform that counts its grabs, a
// shell with no windows, the decoded pixels of a WebP image, and a near-enough colour match
// for lossy images; captured images kept for a person to look at.

#include <gmock/gmock.h>
#include <webp/decode.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "native/capture_platform.hpp"
#include "native/screen_privacy.hpp"
#include "tracker_core/model.hpp"

namespace app_test {

using app_lib::native::CapturePlatform;

// Keeps an encoded image as `name` in the build's folder of proof images, when the test
// was built with one.
inline void keep_image(const std::string& name, const tracker_core::Bytes& bytes) {
#ifdef QUORVEL_PROOF_ARTIFACTS
    const std::filesystem::path folder = QUORVEL_PROOF_ARTIFACTS;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
#else
    (void)name;
    (void)bytes;
#endif
}

// Forwards to the real platform and counts the grabs.
class CountingPlatform final : public CapturePlatform {
  public:
    template <typename T>
    using Query = app_lib::native::Query<T>;
    using DisplayId = app_lib::native::DisplayId;
    using WindowId = app_lib::native::WindowId;
    using ProcessId = app_lib::native::ProcessId;

    explicit CountingPlatform(std::shared_ptr<CapturePlatform> real) : real_(std::move(real)) {}
    int grabs = 0;

    Query<std::vector<WindowId>> list_windows() override { return real_->list_windows(); }
    Query<bool> is_focused(WindowId w) override { return real_->is_focused(w); }
    Query<std::string> app_name(WindowId w) override { return real_->app_name(w); }
    Query<ProcessId> process_id(WindowId w) override { return real_->process_id(w); }
    Query<std::string> title(WindowId w) override { return real_->title(w); }
    Query<DisplayId> display_of(WindowId w) override { return real_->display_of(w); }
    Query<std::vector<DisplayId>> list_displays() override { return real_->list_displays(); }
    Query<bool> is_primary(DisplayId d) override { return real_->is_primary(d); }
    Query<app_lib::native::Grab> grab_display(DisplayId d) override {
        ++grabs;
        return real_->grab_display(d);
    }
    Query<app_lib::native::MaskedGrab> grab_display_hiding(
        DisplayId d, const std::vector<std::string>& never_capture) override {
        ++grabs;
        return real_->grab_display_hiding(d, never_capture);
    }
    bool can_grab() override { return real_->can_grab(); }
    std::optional<ProcessId> front_app_pid() override { return real_->front_app_pid(); }
    ProcessId own_pid() override { return real_->own_pid(); }
    std::vector<app_lib::native::ListedWindow> listed_windows() override {
        return real_->listed_windows();
    }

  private:
    std::shared_ptr<CapturePlatform> real_;
};

// A shell with no windows that runs its main-thread work at once: screenshot mode changes
// only the flag.
class NoWindowsShell final : public app_lib::native::WindowShell {
  public:
    tracker_core::Status<std::string> post_to_main_thread(std::function<void()> task) override {
        task();
        return tracker_core::ok_unit;
    }
    std::vector<std::shared_ptr<app_lib::native::AppWindow>> windows() override { return {}; }
};

struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    std::array<int, 3> pixel(int x, int y) const {
        const auto i = static_cast<std::size_t>((y * width + x) * 4);
        return {rgba[i], rgba[i + 1], rgba[i + 2]};
    }
};

inline Decoded decode(const tracker_core::Bytes& webp) {
    Decoded d;
    std::uint8_t* data = WebPDecodeRGBA(webp.data(), webp.size(), &d.width, &d.height);
    if (data != nullptr) {
        d.rgba.assign(data, data + static_cast<std::size_t>(d.width * d.height * 4));
        WebPFree(data);
    }
    return d;
}

// Lossy colours: near enough counts.
MATCHER_P3(NearColour, r, g, b, "") {
    return std::abs(arg[0] - r) < 40 && std::abs(arg[1] - g) < 40 && std::abs(arg[2] - b) < 40;
}

}  // namespace app_test
