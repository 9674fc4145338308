#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "native/image.hpp"
#include "native/wayland/sway_ipc.hpp"

namespace app_lib::native::wayland {

// This application's windows (and those of never-capture applications) on one output, in the
// compositor's logical layout relative to the output's top-left corner, and the output's logical
// size.
struct OwnLayout {
    std::vector<LayoutRect> rects;
    std::int64_t width = 0;
    std::int64_t height = 0;
    // A never-capture application's window is among `rects`.
    bool redacted = false;
};

// Widest gap between the two axes' factors still taken as one scale (the compositor rounds
// a fractional output's logical size to whole pixels).
inline constexpr double kScaleTolerance = 0.01;

// The rectangles in the pixels of a picture of that output, `width` by `height`: scaled by
// the picture's size over the output's logical size (the real factor, fractional or not),
// the larger axis factor for both, rounded outward with one pixel to spare. nullopt when
// there is something to mask and the two sizes do not describe one scale (the picture is
// not of this output alone), so the grab must be refused.
std::optional<std::vector<PixelRect>> mask_in_picture(const OwnLayout& own, std::uint32_t width,
                                                      std::uint32_t height);

}  // namespace app_lib::native::wayland
