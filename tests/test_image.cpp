// Picture loading: every channel count and format the decoder takes,
// against planes worked out from the bytes that were written, the
// bilinear stretch against a double-precision reference of the sampling
// rule, and the failure texts.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"
#include "support/vision_writer.h"
#include "vision/image.h"

using namespace orvex_test;

namespace {

struct Loaded {
    float *px = nullptr;
    std::string err;
    Loaded(const std::string &path, uint32_t side, size_t errlen = 256) {
        std::vector<char> e(errlen + 1, 'X');
        px = orvex_image_load(path.c_str(), side, errlen ? e.data() : nullptr, errlen);
        if (errlen) err = e.data();
    }
    ~Loaded() { free(px); }
};

// The stretch rule written out in double precision: sample centres mapped
// back into the source, clamped neighbours, bilinear weights.
std::vector<double> reference(const std::vector<uint8_t> &px, int w, int h, int comp, uint32_t side) {
    std::vector<double> out(3 * (size_t)side * side);
    for (int c = 0; c < 3; c++) {
        const int src = c < comp - 1 ? c : comp - 1;
        for (uint32_t y = 0; y < side; y++)
            for (uint32_t x = 0; x < side; x++) {
                const double fy = (y + 0.5) * h / side - 0.5, fx = (x + 0.5) * w / side - 0.5;
                const double y0 = floor(fy), x0 = floor(fx);
                const double wy = fy - y0, wx = fx - x0;
                auto cl = [](double v, int hi) { return v < 0 ? 0 : (v > hi ? hi : (int)v); };
                const int ya = cl(y0, h - 1), yb = cl(y0 + 1, h - 1), xa = cl(x0, w - 1), xb = cl(x0 + 1, w - 1);
                auto p = [&](int r, int q) { return (double)px[((size_t)r * w + q) * comp + src]; };
                const double v = (p(yb, xb) * wx + p(yb, xa) * (1 - wx)) * wy + (p(ya, xb) * wx + p(ya, xa) * (1 - wx)) * (1 - wy);
                out[(size_t)c * side * side + (size_t)y * side + x] = v / 255.0;
            }
    }
    return out;
}

// a then b, joined without vector::insert (which GCC 12 misreads as out
// of bounds at -O3).
std::vector<uint8_t> cat(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    std::vector<uint8_t> r(a.size() + b.size());
    if (!a.empty()) memcpy(r.data(), a.data(), a.size());
    if (!b.empty()) memcpy(r.data() + a.size(), b.data(), b.size());
    return r;
}

double worst_diff(const float *got, const std::vector<double> &want) {
    double w = 0;
    for (size_t i = 0; i < want.size(); i++) {
        const double d = fabs(got[i] - want[i]);
        if (d > w) w = d;
    }
    return w;
}

// A smooth picture that survives JPEG well and has at most 256 colours.
std::vector<uint8_t> smooth_pixels(int w, int h, int comp) {
    std::vector<uint8_t> px((size_t)w * h * comp);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < comp; c++)
                px[((size_t)y * w + x) * comp + c] = (uint8_t)((x * 16 / w) * 12 + (y * 4 / h) * 8 + c * 20);
    return px;
}

}  // namespace

// Lossless formats and every channel count: at the picture's own size the
// stretch is the identity, so the planes are the bytes / 255 in the
// channel order of the rule (grey fills all three planes, grey+alpha takes
// its alpha for green and blue, a fourth channel is dropped).
TEST(Image, ChannelsAndFormats) {
    struct Case {
        const char *name;
        int w, h, comp;
        char format;  // 'p' PNG, 'b' BMP, 'g' GIF
        int loaded_comp;  // what the decoder gives back
    };
    const Case cases[] = {
        {"grey.png", 5, 3, 1, 'p', 1},   {"greyalpha.png", 4, 6, 2, 'p', 2}, {"rgb.png", 7, 5, 3, 'p', 3},
        {"rgba.png", 6, 6, 4, 'p', 4},   {"rgb.bmp", 5, 4, 3, 'b', 3},       {"one.png", 1, 1, 3, 'p', 3},
        {"picture.gif", 9, 7, 3, 'g', 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_dir() + "/" + c.name;
        std::vector<uint8_t> px = c.format == 'g' ? smooth_pixels(c.w, c.h, 3) : test_pixels(c.w, c.h, c.comp, 3);
        bool ok = c.format == 'p' ? write_png(path, c.w, c.h, c.comp, px)
                : c.format == 'b' ? write_bmp(path, c.w, c.h, c.comp, px)
                                  : write_gif(path, c.w, c.h, px);
        ASSERT_TRUE(ok);
        if (c.w == c.h) {
            Loaded l(path, (uint32_t)c.w);
            ASSERT_NE(l.px, nullptr) << l.err;
            EXPECT_EQ(l.err, "");
            const size_t plane = (size_t)c.w * c.h;
            for (int ch = 0; ch < 3; ch++) {
                const int src = ch < c.comp - 1 ? ch : c.comp - 1;
                for (size_t i = 0; i < plane; i++)
                    ASSERT_FLOAT_EQ(l.px[ch * plane + i], px[i * c.comp + src] / 255.0f) << "plane " << ch << " at " << i;
            }
        }
        // Any other side: the reference of the sampling rule.
        for (uint32_t side : {1u, 4u, 13u}) {
            Loaded l(path, side);
            ASSERT_NE(l.px, nullptr) << l.err;
            std::vector<uint8_t> as_loaded = px;
            int comp = c.comp;
            if (c.loaded_comp == 4 && c.comp == 3) {
                // The GIF decoder gives RGBA; the planes use RGB only.
                comp = 4;
                as_loaded.clear();
                for (size_t i = 0; i < px.size(); i += 3) {
                    as_loaded.insert(as_loaded.end(), {px[i], px[i + 1], px[i + 2], 255});
                }
            }
            EXPECT_LT(worst_diff(l.px, reference(as_loaded, c.w, c.h, comp, side)), 1e-6) << side;
        }
    }
}

// A single pixel at side 4: all 16 values of a plane are that pixel / 255.
TEST(Image, OnePixel) {
    const std::string path = temp_dir() + "/px.png";
    ASSERT_TRUE(write_png(path, 1, 1, 3, {10, 128, 255}));
    Loaded l(path, 4);
    ASSERT_NE(l.px, nullptr) << l.err;
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(l.px[i], 10 / 255.0f);
        EXPECT_EQ(l.px[16 + i], 128 / 255.0f);
        EXPECT_EQ(l.px[32 + i], 1.0f);
    }
}

// 640 x 480 stretched to 224: squeezed, nothing cropped; the first column
// samples fx = 0.5 x 640 / 224 - 0.5.
TEST(Image, Resize640x480To224) {
    const int w = 640, h = 480;
    const std::vector<uint8_t> px = test_pixels(w, h, 3, 11);
    const std::string path = temp_dir() + "/vga.png";
    ASSERT_TRUE(write_png(path, w, h, 3, px));
    Loaded l(path, 224);
    ASSERT_NE(l.px, nullptr) << l.err;
    const std::vector<double> want = reference(px, w, h, 3, 224);
    // The rule runs in single precision: source coordinates up to 640 carry
    // up to 3e-5 of rounding, which moves a value by at most that much
    // times one full byte step.
    EXPECT_LT(worst_diff(l.px, want), 1e-4);
    // Column 0 of row 0: fx = 0.928..., between source columns 0 and 1.
    const double fx = 0.5 * 640 / 224 - 0.5, fy = 0.5 * 480 / 224 - 0.5;
    const double top = px[0] * (1 - fx) + px[3] * fx;
    const double bot = px[(size_t)w * 3] * (1 - fx) + px[(size_t)w * 3 + 3] * fx;
    EXPECT_NEAR(l.px[0], (top * (1 - fy) + bot * fy) / 255.0, 1e-6);
    // The last column reaches the right edge of the source.
    const double fxl = (223 + 0.5) * 640 / 224 - 0.5;
    EXPECT_GT(fxl, 638.0);
}

TEST(Image, Jpeg) {
    const int w = 32, h = 32;
    for (int comp : {1, 3}) {
        SCOPED_TRACE(comp);
        const std::vector<uint8_t> px = smooth_pixels(w, h, comp);
        const std::string path = temp_dir() + "/p" + std::to_string(comp) + ".jpg";
        ASSERT_TRUE(write_jpg(path, w, h, comp, px, 100));
        Loaded l(path, 32);
        ASSERT_NE(l.px, nullptr) << l.err;
        const size_t plane = (size_t)w * h;
        double worst = 0;
        for (int ch = 0; ch < 3; ch++) {
            const int src = ch < comp - 1 ? ch : comp - 1;
            for (size_t i = 0; i < plane; i++) {
                const double d = fabs(l.px[ch * plane + i] - px[i * comp + src] / 255.0);
                if (d > worst) worst = d;
            }
        }
        // Quality 100 on a smooth picture: within a few levels.
        EXPECT_LT(worst, 16 / 255.0);
        if (comp == 1) {
            EXPECT_EQ(memcmp(l.px, l.px + plane, plane * 4), 0);
            EXPECT_EQ(memcmp(l.px, l.px + 2 * plane, plane * 4), 0);
        }
    }
}

TEST(Image, FailureTexts) {
    const std::string missing = temp_dir() + "/no-such.png";
    {
        Loaded l(missing, 8);
        EXPECT_EQ(l.px, nullptr);
        EXPECT_EQ(l.err, missing + ": can't fopen");
    }
    {
        // A directory opens but reads as nothing.
        Loaded l(temp_dir(), 8);
        EXPECT_EQ(l.px, nullptr);
        EXPECT_EQ(l.err, temp_dir() + ": unknown image type");
    }
    const std::string text = write_temp("text.png", std::string("this is not a picture at all, only some text\n"));
    {
        Loaded l(text, 8);
        EXPECT_EQ(l.px, nullptr);
        EXPECT_EQ(l.err, text + ": unknown image type");
    }
    // A PNG cut short inside its data, and one whose pixels are garbled.
    const std::string good = temp_dir() + "/good.png";
    ASSERT_TRUE(write_png(good, 16, 16, 3, test_pixels(16, 16, 3, 1)));
    FILE *f = fopen(good.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes(4096);
    bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
    fclose(f);
    {
        const std::string cut = write_temp("cut.png", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 60));
        Loaded l(cut, 8);
        EXPECT_EQ(l.px, nullptr);
        EXPECT_EQ(l.err.rfind(cut + ": ", 0), 0u) << l.err;
        EXPECT_GT(l.err.size(), cut.size() + 2);
    }
    // An unknown critical chunk: the decoder quotes its type bytes, which
    // the message shows printable so that it stays one line.
    {
        const std::vector<uint8_t> b =
            cat(cat(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 33), {0, 0, 0, 0, 'A', '\n', 'B', 0x01, 0, 0, 0, 0}),
                std::vector<uint8_t>(bytes.begin() + 33, bytes.end()));
        const std::string odd = write_temp("odd\nname.png", b);
        Loaded l(odd, 8);
        EXPECT_EQ(l.px, nullptr);
        std::string shown = odd;
        shown[shown.find('\n')] = '?';
        EXPECT_EQ(l.err, shown + ": A?B? PNG chunk not known");
    }
    // The side must be 1 to 8192.
    for (uint32_t side : {0u, 8193u, 0xFFFFFFFFu}) {
        Loaded l(good, side);
        EXPECT_EQ(l.px, nullptr);
        EXPECT_EQ(l.err, "side " + std::to_string(side) + " is not between 1 and 8192");
    }
    // A short error buffer holds the start of the text; none at all is
    // allowed.
    {
        Loaded l(missing, 8, 6);
        EXPECT_EQ(l.px, nullptr);
        EXPECT_EQ(l.err, missing.substr(0, 5));
        Loaded n(missing, 8, 0);
        EXPECT_EQ(n.px, nullptr);
    }
}

// A JPEG Huffman table whose code counts add up to more than 256 (the
// decoder would write past its table) is refused before decoding, also
// behind fill bytes (a few, or more than a stream buffer holds) and when
// the table is cut off by the end of the file.
TEST(Image, ForgedJpegTables) {
    const std::string good = temp_dir() + "/good.jpg";
    ASSERT_TRUE(write_jpg(good, 16, 16, 3, test_pixels(16, 16, 3, 9), 90));
    FILE *f = fopen(good.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> b(1 << 16);
    b.resize(fread(b.data(), 1, b.size(), f));
    fclose(f);
    size_t dht = 0;
    for (size_t i = 2; i + 1 < b.size(); i++)
        if (b[i] == 0xFF && b[i + 1] == 0xC4) {
            dht = i;
            break;
        }
    ASSERT_NE(dht, 0u);
    // The sound file decodes, also behind 300 fill bytes, to the same planes.
    Loaded plain(good, 16);
    ASSERT_NE(plain.px, nullptr) << plain.err;
    {
        Loaded l(write_temp("padded.jpg", cat(std::vector<uint8_t>(300, 0xFF), b)), 16);
        ASSERT_NE(l.px, nullptr) << l.err;
        EXPECT_EQ(memcmp(l.px, plain.px, 3 * 16 * 16 * sizeof(float)), 0);
    }
    std::vector<uint8_t> forged = b;
    forged[dht + 5 + 15] = 250;  // the table's count of 16-bit codes
    const std::vector<uint8_t> filled = cat({0xFF, 0xFF, 0xFF}, forged);
    std::vector<uint8_t> cut(b.begin(), b.begin() + (long)dht + 5 + 10);
    cut.back() = 255;
    cut[dht + 5 + 8] = 255;
    // Far more fill bytes than the decoder's first stream buffer holds.
    const std::vector<uint8_t> long_fill = cat(std::vector<uint8_t>(300, 0xFF), forged);
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {{"forged.jpg", forged}, {"filled.jpg", filled}, {"cut.jpg", cut}, {"long_fill.jpg", long_fill}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_temp(c.name, c.bytes);
        Loaded l(path, 8);
        EXPECT_EQ(l.px, nullptr);
        EXPECT_EQ(l.err, path + ": bad DHT header");
    }
}

// Pictures wider or taller than the decoder's cap are refused by the
// decoder itself, before it allocates for them.
TEST(Image, DimensionCap) {
    const int cap = ORVEX_IMAGE_MAX_DIM;
    {
        const std::string path = temp_dir() + "/wide.png";
        ASSERT_TRUE(write_png(path, cap + 1, 1, 1, std::vector<uint8_t>((size_t)cap + 1, 77)));
        Loaded l(path, 4);
        EXPECT_EQ(l.px, nullptr);
        EXPECT_EQ(l.err, path + ": too large");
    }
    {
        const std::string path = temp_dir() + "/tall.bmp";
        ASSERT_TRUE(write_bmp(path, 1, cap + 1, 3, std::vector<uint8_t>((size_t)(cap + 1) * 3, 77)));
        Loaded l(path, 4);
        EXPECT_EQ(l.px, nullptr);
        EXPECT_EQ(l.err, path + ": too large");
    }
    {
        const std::string path = temp_dir() + "/edge.png";
        ASSERT_TRUE(write_png(path, cap, 1, 1, std::vector<uint8_t>((size_t)cap, 51)));
        Loaded l(path, 2);
        ASSERT_NE(l.px, nullptr) << l.err;
        for (int i = 0; i < 12; i++) EXPECT_FLOAT_EQ(l.px[i], 0.2f);
    }
}
