// Scaling arithmetic, the encoded images, masking, the idle clamp and trimming.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb_image_resize.h>
#include <webp/decode.h>

#include <cmath>
#include <limits>

#include "native/capture_scaling.hpp"
#include "native/image.hpp"
#include "native/last_input.hpp"
#include "native/screenshot.hpp"
#include "native/text.hpp"

namespace app_lib::native {
namespace {

// Checks the path a grab takes to its two WebP images, with masking, the idle clamp and ASCII case
// folding beside it. The size functions pick the targets, the triangle resize makes the pixels,
// and encode_capture joins both with the encoder. Flat, noisy and hard-edged images are built in
// memory from fixed values, so that a failure repeats. Results are held against an outside
// reference where there is one: libwebp's decoder for encoded images and stb's triangle filter for
// resized ones. Vector kernels are compared with the portable ones byte for byte, while stb is
// allowed a difference of one.
struct SizeCase {
    Size grab;
    Size full;
    Size thumbnail;
};

TEST(NativeScaling, FullImageAndThumbnailSizes) {
    // The full image is bounded by area and not by side: 40000x1 passes unchanged, while 5000x5000
    // drops to 1264x1264, about 1.6 million pixels. The thumbnail is bounded by its width of 320,
    // and a narrower grab such as 200x50 is not enlarged. A zero side becomes 1 in the full image,
    // but a zero width stays 0 in the thumbnail.
    const std::vector<SizeCase> cases = {
        {{3024, 1964}, {1569, 1019}, {320, 208}}, {{1920, 1080}, {1686, 948}, {320, 180}},
        {{1280, 800}, {1280, 800}, {320, 200}},   {{1, 1}, {1, 1}, {1, 1}},
        {{200, 50}, {200, 50}, {200, 50}},        {{0, 500}, {1, 500}, {0, 1}},
        {{640, 0}, {640, 1}, {320, 1}},           {{40000, 1}, {40000, 1}, {320, 1}},
        {{5000, 5000}, {1264, 1264}, {320, 320}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(full_image_size(c.grab), c.full) << c.grab.width << "x" << c.grab.height;
        EXPECT_EQ(thumbnail_size(c.grab), c.thumbnail) << c.grab.width << "x" << c.grab.height;
    }
}

TEST(NativeScaling, ThumbnailHeightRoundsHalfAwayFromZero) {
    // 320 / 640 * 3 = 1.5 exactly.
    EXPECT_EQ(thumbnail_size({640, 3}).height, 2u);
    // 320 / 960 * 1 = 0.333…, never below 1.
    EXPECT_EQ(thumbnail_size({960, 1}).height, 1u);
}

// An opaque image of one colour in red, green, blue, alpha order. A zero side gives an empty pixel
// vector, which still agrees with the stated size.
RgbaImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
    RgbaImage image{w, h, {}};
    // Widening w before the multiplication makes the pixel count a size_t product instead of a
    // 32-bit one.
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        image.pixels.insert(image.pixels.end(), {rgb[0], rgb[1], rgb[2], 255});
    }
    return image;
}

struct Decoded {
    int width = 0;
    int height = 0;
    std::array<int, 3> first{};
};

// Reads an encoded image back through libwebp, which returns red, green, blue, alpha whatever
// order the grab had. Only the first pixel is kept, which is enough for flat images. When decoding
// fails the data is null and first stays at zeros.
Decoded decode(const tracker_core::Bytes& webp) {
    Decoded d;
    std::uint8_t* data = WebPDecodeRGBA(webp.data(), webp.size(), &d.width, &d.height);
    if (data != nullptr) {
        d.first = {data[0], data[1], data[2]};
        // The decoder allocated this buffer and the caller owns it, so it is released here, after
        // the pixel has been copied out.
        WebPFree(data);
    }
    return d;
}

TEST(NativeEncodeCapture, ImagesDecodeToTheScaledSizes) {
    struct Case {
        Size grab;
        Size full;
        Size thumbnail;
    };
    const std::vector<Case> cases = {
        {{1920, 1080}, {1686, 948}, {320, 180}},
        {{1, 1}, {1, 1}, {1, 1}},
        {{100, 60}, {100, 60}, {100, 60}},
    };
    for (const auto& c : cases) {
        // The grab is built at the case's own size, so 1920x1080 goes through both resizes, while
        // 1x1 and 100x60 keep their size in both images.
        auto capture = encode_capture(solid(c.grab.width, c.grab.height, {30, 120, 220}), "t");
        ASSERT_TRUE(capture);
        const Decoded full = decode(capture->screenshot_webp);
        const Decoded thumb = decode(capture->thumbnail_webp);
        EXPECT_EQ(full.width, static_cast<int>(c.full.width));
        EXPECT_EQ(full.height, static_cast<int>(c.full.height));
        EXPECT_EQ(thumb.width, static_cast<int>(c.thumbnail.width));
        EXPECT_EQ(thumb.height, static_cast<int>(c.thumbnail.height));
        // Blue tells the channel order apart: it is 220 in the source, and a swap with red would
        // bring it near 30. The margin of 12 leaves room for the small shifts of lossy encoding.
        EXPECT_NEAR(full.first[2], 220, 12);
        EXPECT_EQ(capture->active_window_title, "t");
    }
}

// The X server's layout: blue, green, red and a byte that means nothing (set to an
// arbitrary value so that an encoder reading it as alpha would show).
RgbaImage solid_bgrx(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
    // The order travels with the image. Without this tag the bytes below would be taken in the
    // default order, and red and blue would change places.
    RgbaImage image{w, h, {}, PixelOrder::bgrx};
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        image.pixels.insert(image.pixels.end(), {rgb[2], rgb[1], rgb[0], 0x11});
    }
    return image;
}

TEST(NativeEncodeCapture, BgrxGrabsEncodeToTheSameColoursAsRgba) {
    // Red and blue lie 110 apart, far more than the margin of 12 below, so swapped channels cannot
    // pass.
    const std::array<std::uint8_t, 3> colour = {200, 40, 90};
    // Scaled (full image and thumbnail resized) and unscaled (the grab encoded as it is).
    for (const Size grab : {Size{1920, 1080}, Size{100, 60}}) {
        auto capture = encode_capture(solid_bgrx(grab.width, grab.height, colour), std::nullopt);
        ASSERT_TRUE(capture);
        for (const auto* webp : {&capture->screenshot_webp, &capture->thumbnail_webp}) {
            const Decoded d = decode(*webp);
            // An image that failed to decode may leave the width at 0; stopping here reports that
            // instead of three misleading colour differences.
            ASSERT_GT(d.width, 0);
            for (std::size_t c = 0; c < 3; ++c)
                EXPECT_NEAR(d.first[c], colour[c], 12) << grab.width << " channel " << c;
        }
    }
}

TEST(NativeResizeTriangle, KeepsTheSourcePixelOrder) {
    // Red 10, green 200, blue 90 are stored as 90, 200, 10, 0x11. The resize has to return those
    // bytes in the same places, the fourth included: it neither reorders channels nor forces the
    // last one to 255.
    const RgbaImage resized = resize_triangle(solid_bgrx(300, 200, {10, 200, 90}), {31, 7});
    EXPECT_EQ(resized.order, PixelOrder::bgrx);
    EXPECT_EQ(std::vector<std::uint8_t>(resized.pixels.begin(), resized.pixels.begin() + 4),
              (std::vector<std::uint8_t>{90, 200, 10, 0x11}));
}

TEST(NativeEncodeCapture, ZeroWidthGrabHasNoThumbnailAndFails) {
    // The full image is 1 wide, but a thumbnail of width 0 cannot be encoded.
    EXPECT_FALSE(encode_capture(RgbaImage{0, 5, {}}, std::nullopt));
}

TEST(NativeEncodeWebp, RefusesWhatTheEncoderCannotTake) {
    // WebP allows at most 16383 pixels on a side, so this image is one pixel too wide although it
    // holds few pixels.
    EXPECT_FALSE(encode_webp(solid(16384, 1, {0, 0, 0}), 80.0f));
    EXPECT_FALSE(encode_webp(RgbaImage{}, 80.0f));
    auto small = encode_webp(solid(8, 8, {255, 0, 0}), 80.0f);
    ASSERT_TRUE(small);
    // A WebP file opens with the four bytes RIFF and a four-byte length, so the format's name sits
    // at bytes 8 to 11.
    EXPECT_EQ(std::string(small->begin() + 8, small->begin() + 12), "WEBP");
}

TEST(NativeResizeTriangle, KeepsFlatColourAndFillsEmptySources) {
    const RgbaImage resized = resize_triangle(solid(300, 200, {10, 200, 90}), {31, 7});
    ASSERT_EQ(resized.pixels.size(), 31u * 7u * 4u);
    EXPECT_THAT(std::vector<std::uint8_t>(resized.pixels.begin(), resized.pixels.begin() + 4),
                ::testing::ElementsAre(10, 200, 90, 255));
    // With no source column to sample, the result is still full size: three pixels of opaque
    // black, not an empty or transparent image.
    const RgbaImage filled = resize_triangle(RgbaImage{0, 3, {}}, {1, 3});
    EXPECT_THAT(filled.pixels, ::testing::ElementsAre(0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255));
}

TEST(NativeResizeTriangle, BandsMatchOneWholeImageResize) {
    // A noisy image, resized in bands, against a single whole-image triangle resize.
    RgbaImage source{757, 613, {}};
    // A linear congruential generator with a fixed seed gives the same noise on each run. Its
    // unsigned arithmetic wraps by definition, and the top byte is used because the low bits of
    // such a generator repeat after short periods.
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < std::size_t{757} * 613 * 4; ++i) {
        seed = seed * 1664525u + 1013904223u;
        source.pixels.push_back(static_cast<std::uint8_t>(seed >> 24));
    }
    for (const Size target : {Size{392, 317}, Size{320, 259}, Size{700, 600}}) {
        std::vector<std::uint8_t> whole(std::size_t{target.width} * target.height * 4);
        // The options set what the resize must agree with: four channels filtered alike with no
        // weighting by alpha, edge pixels repeated beyond the border, and no sRGB conversion.
        stbir_resize_uint8_generic(source.pixels.data(), 757, 613, 757 * 4, whole.data(),
                                   static_cast<int>(target.width), static_cast<int>(target.height),
                                   static_cast<int>(target.width) * 4, 4, STBIR_ALPHA_CHANNEL_NONE,
                                   0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                   STBIR_COLORSPACE_LINEAR, nullptr);
        const RgbaImage banded = resize_triangle(source, target);
        ASSERT_EQ(banded.pixels.size(), whole.size());
        int worst = 0;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            // The bytes are widened to int so that the difference can be negative before abs. The
            // largest one is kept, so a single bad pixel fails the target and is not averaged
            // away.
            worst = std::max(worst, std::abs(int{banded.pixels[i]} - int{whole[i]}));
        }
        EXPECT_LE(worst, 1) << target.width << "x" << target.height;
    }
}

// Pseudo-random bytes in every channel, alpha included.
RgbaImage noise_image(std::uint32_t w, std::uint32_t h) {
    RgbaImage image{w, h, {}};
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < std::size_t{w} * h * 4; ++i) {
        seed = seed * 1664525u + 1013904223u;
        image.pixels.push_back(static_cast<std::uint8_t>(seed >> 24));
    }
    return image;
}

// Hard black/white edges: 3-pixel checks, a vertical and a horizontal step, alpha steps.
RgbaImage sharp_image(std::uint32_t w, std::uint32_t h) {
    RgbaImage image{w, h, {}};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // Integer division groups pixels in threes: (0,0) gives 0 and is white, (3,0) gives 1
            // and is black, (3,3) gives 2 and is white again.
            const bool check = ((x / 3) + (y / 3)) % 2 == 0;
            const std::uint8_t v = check ? 255 : 0;
            const std::uint8_t left = x < w / 2 ? 255 : 0;
            const std::uint8_t top = y < h / 3 ? 0 : 255;
            // Alpha changes on diagonals, three transparent pixels and then four opaque, out of
            // step with the colours. A resize that weighted colour by alpha would therefore part
            // from the reference.
            const std::uint8_t alpha = (x + y) % 7 < 3 ? 0 : 255;
            image.pixels.insert(image.pixels.end(), {v, left, top, alpha});
        }
    }
    return image;
}

// The reference image: the whole source resized by stb in one call, with rows packed without
// padding on both sides. It reads four bytes a pixel and ignores the order tag.
std::vector<std::uint8_t> stb_triangle(const RgbaImage& source, Size target) {
    std::vector<std::uint8_t> out(std::size_t{target.width} * target.height * 4);
    const int ok = stbir_resize_uint8_generic(
        source.pixels.data(), static_cast<int>(source.width), static_cast<int>(source.height),
        static_cast<int>(source.width) * 4, out.data(), static_cast<int>(target.width),
        static_cast<int>(target.height), static_cast<int>(target.width) * 4, 4,
        STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
        STBIR_COLORSPACE_LINEAR, nullptr);
    // This check does not stop the test; after a failure the zero-filled buffer is still returned
    // at the right size, so the comparisons that follow fail as well.
    EXPECT_EQ(ok, 1);
    return out;
}

TEST(NativeResizeTriangle, MatchesStbTriangleFilterWithinOne) {
    struct Case {
        Size source;
        Size target;
    };
    // Beside the real capture sizes, these cover equal sizes, single rows and columns,
    // enlargement, and both directions at once: 40x3 to 97x1 grows in width while it shrinks in
    // height. From 400x1300 to 6x20, each target row draws on a stretch of source 65 rows apart
    // from the next.
    const std::vector<Case> cases = {
        {{3024, 1964}, {1569, 1019}},
        {{3024, 1964}, {320, 208}},
        {{1920, 1080}, {1686, 948}},
        {{1280, 800}, {1280, 800}},
        {{7, 5}, {3, 2}},
        {{1, 1}, {1, 1}},
        {{5, 1}, {2, 1}},
        {{2, 2}, {5, 3}},
        {{40, 3}, {97, 1}},
        {{1, 9}, {4, 2}},
        {{650, 1300}, {20, 41}},
        {{400, 1300}, {6, 20}},
    };
    for (const auto& c : cases) {
        for (const bool sharp : {false, true}) {
            const RgbaImage source = sharp ? sharp_image(c.source.width, c.source.height)
                                           : noise_image(c.source.width, c.source.height);
            const std::vector<std::uint8_t> expected = stb_triangle(source, c.target);
            const RgbaImage ours = resize_triangle(source, c.target);
            EXPECT_EQ(ours.width, c.target.width);
            EXPECT_EQ(ours.height, c.target.height);
            // The loop below indexes our pixels by the reference's length, so a size mismatch has
            // to end the test first.
            ASSERT_EQ(ours.pixels.size(), expected.size());
            int worst = 0;
            for (std::size_t i = 0; i < expected.size(); ++i)
                worst = std::max(worst, std::abs(int{ours.pixels[i]} - int{expected[i]}));
            EXPECT_LE(worst, 1) << c.source.width << "x" << c.source.height << " -> "
                                << c.target.width << "x" << c.target.height
                                << (sharp ? " sharp" : " noise");
        }
    }
}

TEST(NativeResizeTriangle, OnePassForSeveralTargetsMatchesTheReferenceForEach) {
    // Targets of very different heights share source rows and bands; each must still be
    // the reference filter's image (the capture's pair, a same-size one and tiny ones).
    const RgbaImage source = noise_image(757, 613);
    const std::vector<Size> targets = {{392, 317}, {320, 259}, {757, 613},
                                       {40, 3},    {1, 1},     {700, 600}};
    // Images come back in the order of the targets, which the index t below relies on.
    const std::vector<RgbaImage> images = resize_triangle(view_of(source), targets);
    ASSERT_EQ(images.size(), targets.size());
    for (std::size_t t = 0; t < targets.size(); ++t) {
        const std::vector<std::uint8_t> expected = stb_triangle(source, targets[t]);
        ASSERT_EQ(images[t].pixels.size(), expected.size()) << t;
        int worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::abs(int{images[t].pixels[i]} - int{expected[i]}));
        EXPECT_LE(worst, 1) << targets[t].width << "x" << targets[t].height;
        // Stricter than the check against stb: sharing the pass with other targets may not change
        // even one byte from what a single-target call gives.
        EXPECT_EQ(images[t].pixels, resize_triangle(source, targets[t]).pixels) << t;
    }
}

// The parameter is the set of kernels under test; the fixture itself holds no state.
class NativeResizeKernels : public ::testing::TestWithParam<ResizeKernels> {};

TEST(NativeResizeTriangle, ShipsTheWidestKernelsThisProcessorRuns) {
    EXPECT_TRUE(resize_kernels_available(ResizeKernels::portable));
#if defined(__SSE2__)
    EXPECT_TRUE(resize_kernels_available(ResizeKernels::sse2));
#endif
    // The expected choice is worked out from what this machine can run, AVX2 before SSE2 before
    // portable, so the test holds on processors with and without them.
    const ResizeKernels widest = resize_kernels_available(ResizeKernels::avx2) ? ResizeKernels::avx2
                                 : resize_kernels_available(ResizeKernels::sse2)
                                     ? ResizeKernels::sse2
                                     : ResizeKernels::portable;
    EXPECT_EQ(shipped_resize_kernels(), widest);
}

TEST_P(NativeResizeKernels, GiveTheSameImagesAsThePortableOnes) {
    if (!resize_kernels_available(GetParam()))
        GTEST_SKIP() << "this build or processor cannot run these kernels";
    // The capture's pair at half its size (the same filter lengths), widths that leave
    // partial vector tails, filters longer than the 16-bit vertical sum takes, upscaling and
    // single pixels.
    struct Case {
        Size source;
        std::vector<Size> targets;
    };
    const std::vector<Case> cases = {
        {{1512, 982}, {{160, 104}, {785, 510}}},
        {{757, 613}, {{392, 317}, {321, 259}, {40, 3}, {1, 1}}},
        {{650, 1300}, {{20, 41}, {9, 1300}}},
        {{13, 7}, {{29, 11}, {13, 7}, {5, 2}}},
        {{1, 1}, {{3, 2}}},
    };
    for (const auto& c : cases) {
        for (const bool sharp : {false, true}) {
            const RgbaImage source = sharp ? sharp_image(c.source.width, c.source.height)
                                           : noise_image(c.source.width, c.source.height);
            const auto tested = resize_triangle(view_of(source), c.targets, GetParam());
            // The portable kernels are the yardstick here, and equality is exact. A change of
            // rounding in one set must be made in the others too, or captures would differ between
            // processors.
            const auto portable =
                resize_triangle(view_of(source), c.targets, ResizeKernels::portable);
            ASSERT_EQ(portable.size(), c.targets.size());
            ASSERT_EQ(tested.size(), c.targets.size());
            for (std::size_t t = 0; t < c.targets.size(); ++t) {
                EXPECT_EQ(portable[t].pixels, tested[t].pixels)
                    << c.source.width << "x" << c.source.height << " -> " << c.targets[t].width
                    << "x" << c.targets[t].height << (sharp ? " sharp" : " noise");
            }
        }
    }
}

// The last argument gives each parameter a readable test name. GoogleTest requires these names to
// be unique, so another kernel set in the list needs its own name in the lambda.
INSTANTIATE_TEST_SUITE_P(Vector, NativeResizeKernels,
                         ::testing::Values(ResizeKernels::sse2, ResizeKernels::avx2),
                         [](const ::testing::TestParamInfo<ResizeKernels>& kernels) {
                             return kernels.param == ResizeKernels::avx2 ? "Avx2" : "Sse2";
                         });

TEST(NativeGrab, HoldsTheImagePixelsAndMasksInPlace) {
    RgbaImage image = solid_bgrx(4, 2, {255, 255, 255});
    // Taken before the move, since moving a vector hands over its storage and the address can then
    // be compared with the grab's.
    const std::uint8_t* held = image.pixels.data();
    Grab grab = grab_of(std::move(image));
    EXPECT_EQ(grab.pixels.get(), held);  // moved, not copied
    EXPECT_EQ(grab.order, PixelOrder::bgrx);
    // The rectangle covers columns 1 and 2 from row 1 down, and its height of 9 is cut at the
    // image's two rows.
    mask_rects(grab, {{1, 1, 2, 9}});
    const PixelView view = view_of(grab);
    EXPECT_EQ(view.pixels[(4 + 1) * 4], 0);
    // Masked pixels become opaque black: the fourth byte, 0x11 in the source, is now 255. The
    // checks after it show that column 3 and row 0 were left alone.
    EXPECT_EQ(view.pixels[(4 + 2) * 4 + 3], 255);
    EXPECT_EQ(view.pixels[(4 + 3) * 4], 255);
    EXPECT_EQ(view.pixels[1 * 4], 255);
}

TEST(NativeResizeTriangle, SameSizeIsACopyAndUpscaledEdgesRepeat) {
    const RgbaImage source = noise_image(13, 4);
    // Exact equality, with no margin of one: at equal size the filter may not disturb a byte,
    // alpha included.
    EXPECT_EQ(resize_triangle(source, {13, 4}).pixels, source.pixels);
    // A single pixel stretched to a 3x2 image is that pixel everywhere.
    const RgbaImage one{1, 1, {9, 80, 170, 40}};
    const RgbaImage stretched = resize_triangle(one, {3, 2});
    ASSERT_EQ(stretched.pixels.size(), 3u * 2u * 4u);
    for (std::size_t i = 0; i < stretched.pixels.size(); ++i)
        EXPECT_EQ(stretched.pixels[i], one.pixels[i % 4]) << i;
}

TEST(NativeMask, HidesOnlyTheUncoveredPartsInsideTheImage) {
    // A 10x4 window with a 4x4 window above its middle: two 3x4 pieces remain.
    auto parts = subtract_rects({0, 0, 10, 4}, {{3, 0, 4, 4}});
    ASSERT_EQ(parts.size(), 2u);
    std::int64_t area = 0;
    for (const auto& p : parts)
        area += p.width * p.height;
    EXPECT_EQ(area, 24);
    // A cover that reaches past the window on all sides leaves nothing, and one that does not
    // touch it leaves the window as a single piece.
    EXPECT_TRUE(subtract_rects({0, 0, 5, 5}, {{-1, -1, 10, 10}}).empty());
    EXPECT_EQ(subtract_rects({2, 2, 2, 2}, {{10, 10, 1, 1}}).size(), 1u);

    RgbaImage image = solid(4, 2, {255, 255, 255});
    // The first rectangle spans columns -5 to 1 and starts at row 1, so only two pixels fall
    // inside the image. The second lies wholly to the right and must write nothing.
    mask_rects(image, {{-5, 1, 7, 5}, {100, 0, 5, 5}});
    // Row 0 untouched; row 1, columns 0 and 1 black.
    EXPECT_EQ(image.pixels[0], 255);
    EXPECT_EQ(image.pixels[(4 + 0) * 4], 0);
    EXPECT_EQ(image.pixels[(4 + 1) * 4], 0);
    EXPECT_EQ(image.pixels[(4 + 2) * 4], 255);
    EXPECT_EQ(image.pixels[(4 + 1) * 4 + 3], 255);
}

TEST(NativeLastInput, ClampsAndTruncates) {
    using namespace std::chrono;
    const tracker_core::Instant now = sys_days{year{2026} / 3 / 1} + hours{12};
    struct Case {
        double idle;
        tracker_core::Instant expected;
    };
    // Idle time is capped at 315,360,000 seconds, which is 3650 days, and infinity meets the same
    // cap. Negative values and NaN count as no idle time; NaN needs care because it fails every
    // ordered comparison and has no integer value. Fractions are cut to whole milliseconds, so
    // 1.9999 s becomes 1999 ms and 0.0004 s becomes 0.
    const std::vector<Case> cases = {
        {400'000'000.0, now - seconds{315'360'000}},
        {-5.0, now},
        {std::numeric_limits<double>::quiet_NaN(), now},
        {std::numeric_limits<double>::infinity(), now - seconds{315'360'000}},
        {1.9999, now - milliseconds{1999}},
        {0.0004, now},
    };
    for (const auto& c : cases)
        EXPECT_EQ(last_input_from_idle(c.idle, now), c.expected) << c.idle;
}

TEST(NativeText, FoldsOnlyAsciiLetters) {
    EXPECT_TRUE(equal_ascii_case_folded("SLACK", "slack"));
    EXPECT_FALSE(equal_ascii_case_folded("Slack", "Slack Beta"));
    // These are the UTF-8 bytes of an accented capital and its small letter. Their second bytes
    // also differ by 32, so folding without a check for ASCII letters would wrongly match them.
    EXPECT_FALSE(equal_ascii_case_folded("\xC3\x89", "\xC3\xA9"));
    EXPECT_FALSE(equal_ascii_case_folded("[", "{"));  // '[' + 32 is '{': not a letter
}

}  // namespace
}  // namespace app_lib::native
