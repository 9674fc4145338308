/*
 * Describes a Base64 WebP picture in one sentence, from its dimensions, file size and colours
 * alone. describe_webp_base64 decodes the text, checks the declared size, decodes the pixels,
 * counts sampled colours and words their shares; a step that cannot use its input ends it with a
 * 400. The size check has to stay ahead of the pixel decoding, which allocates memory for the
 * whole picture. Counts are indexed by position in kPalette, which ties the colour functions
 * together.
 */
#include "image_summary.hpp"

#include <sodium.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace devserver {
namespace {

struct NamedColour {
    const char* name;
    int r, g, b;
};

// The order matters: on a tie the earlier entry wins, both in nearest_colour and in the sorting of
// the counts.
constexpr std::array<NamedColour, 12> kPalette = {{
    {"black", 0, 0, 0},
    {"dark grey", 64, 64, 64},
    {"grey", 128, 128, 128},
    {"light grey", 200, 200, 200},
    {"white", 255, 255, 255},
    {"red", 220, 40, 40},
    {"orange", 240, 150, 30},
    {"yellow", 240, 220, 50},
    {"green", 50, 170, 70},
    {"teal", 30, 150, 150},
    {"blue", 40, 90, 220},
    {"purple", 140, 60, 180},
}};

std::size_t nearest_colour(int r, int g, int b) {
    std::size_t best = 0;
    // Above the largest possible distance, 3 * 255 * 255 = 195075, so the first entry always
    // replaces it.
    int best_distance = 1 << 30;
    for (std::size_t i = 0; i < kPalette.size(); ++i) {
        const int dr = r - kPalette[i].r;
        const int dg = g - kPalette[i].g;
        const int db = b - kPalette[i].b;
        // Squared distances rank the same as real ones, so no root is needed. For (100, 100, 100)
        // dark grey gives 3888 and grey 2352, so grey wins.
        const int distance = dr * dr + dg * dg + db * db;
        if (distance < best_distance) {
            best_distance = distance;
            best = i;
        }
    }
    return best;
}

std::optional<std::string> decode_base64(const std::string& text) {
    // Base64 decodes to about three quarters of its length, so a buffer as long as the text is
    // enough; it is cut to size afterwards.
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    // No characters to skip are named, so a space or line break in the text fails the decoding, as
    // does missing padding.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// The decoder's memory has to go back through WebPFree, where unique_ptr would otherwise use
// delete.
struct WebPFreer {
    void operator()(std::uint8_t* p) const { WebPFree(p); }
};

// rgba holds width * height pixels of four bytes each, row after row without gaps.
struct Pixels {
    int width = 0;
    int height = 0;
    std::unique_ptr<std::uint8_t, WebPFreer> rgba;
};

// Larger than any screen a screenshot comes from (8K is 33 megapixels); a header that
// declares more is refused before anything is decoded.
constexpr std::uint64_t kMaxPixels = 40'000'000;

// True when the header declares more pixels than any screen has.
bool declares_too_many_pixels(const std::string& bytes) {
    int width = 0;
    int height = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // An unreadable header passes here, so that decode_webp fails on it and the client hears that
    // it is not a WebP picture.
    if (WebPGetInfo(data, bytes.size(), &width, &height) == 0 || width <= 0 || height <= 0)
        return false;
    // Widening before the multiplication keeps the product from overflowing int. 8000 x 5000 is
    // exactly the limit and passes.
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPixels;
}

std::optional<Pixels> decode_webp(const std::string& bytes) {
    Pixels pixels;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());

    pixels.rgba.reset(WebPDecodeRGBA(data, bytes.size(), &pixels.width, &pixels.height));
    if (!pixels.rgba || pixels.width <= 0 || pixels.height <= 0)
        return std::nullopt;
    return pixels;
}

// Share of each palette colour, sampled on a grid of at most about 40 000 points.
std::array<std::size_t, kPalette.size()> colour_counts(const Pixels& pixels) {
    std::array<std::size_t, kPalette.size()> counts{};
    const auto w = static_cast<std::size_t>(pixels.width);
    const auto h = static_cast<std::size_t>(pixels.height);
    // A 1920x1080 picture has 2073600 pixels, giving a step of 52 and 39877 samples. Below 40000
    // pixels the step is 1 and each pixel counts.
    const std::size_t step = std::max<std::size_t>(1, (w * h) / 40000 + 1);
    const std::uint8_t* rgba = pixels.rgba.get();
    for (std::size_t i = 0; i < w * h; i += step) {
        const std::uint8_t* p = rgba + i * 4;
        // The fourth byte, alpha, is left out, so a transparent pixel counts by its stored colour.
        ++counts[nearest_colour(p[0], p[1], p[2])];
    }
    return counts;
}

std::string dominant_colours_text(const std::array<std::size_t, kPalette.size()>& counts) {
    std::size_t total = 0;
    for (const auto c : counts)
        total += c;
    std::vector<std::size_t> order(counts.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // The stable sort keeps equal counts in palette order, so the same picture gives the same
    // text.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    std::string text;
    for (std::size_t k = 0; k < 3 && counts[order[k]] > 0; ++k) {
        // Adding half the total rounds to the nearest percent: 2 of 3 gives (200 + 1) / 3 = 67.
        // The loop condition ensures a count above zero, so total is not zero here.
        const auto percent = (counts[order[k]] * 100 + total / 2) / total;
        // The counts are in falling order, so once one rounds to 0 the rest would too.
        if (k > 0 && percent == 0)
            break;
        if (!text.empty())
            text += ", ";
        text += std::string(kPalette[order[k]].name) + " (" + std::to_string(percent) + "%)";
    }
    return text;
}

}  // namespace

HttpResult<std::string> describe_webp_base64(const std::string& base64) {
    const auto bytes = decode_base64(base64);
    if (!bytes)
        return http_error(400, "invalid_image", "image is not standard Base64");
    if (declares_too_many_pixels(*bytes))
        return http_error(400, "invalid_image", "image declares more pixels than any screen has");
    const auto pixels = decode_webp(*bytes);
    if (!pixels)
        return http_error(400, "invalid_image", "image is not a WebP picture");
    // Rounds the compressed size up, so 2049 bytes count as 3 KiB.
    const std::size_t kib = (bytes->size() + 1023) / 1024;
    return "Local development description (no model was asked): a " +
           std::to_string(pixels->width) + "x" + std::to_string(pixels->height) +
           " screenshot of " + std::to_string(kib) + " KiB whose dominant colours are " +
           dominant_colours_text(colour_counts(*pixels)) + ".";
}

}  // namespace devserver
