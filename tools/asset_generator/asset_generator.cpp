// Draws the VORNALE product icon and logo.
//
// The mark is a material preview sphere cut in two by a thin slab: one half polished metal,
// the other a rough coat, with the flat cut faces showing between them. Everything is computed
// analytically and supersampled, so the output is byte-for-byte reproducible and stays crisp
// when the installer scales the logo down to 180 points or the desktop shrinks the icon to
// 48 pixels and below.
//
// Usage: vornale_asset_generator <Outfit Medium font file> <output directory>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

Vec3 operator+(Vec3 a, Vec3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 operator-(Vec3 a, Vec3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 operator*(Vec3 a, double s) {
    return {a.x * s, a.y * s, a.z * s};
}
Vec3 operator*(Vec3 a, Vec3 b) {
    return {a.x * b.x, a.y * b.y, a.z * b.z};
}
double dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec3 cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec3 normalize(Vec3 a) {
    return a * (1.0 / std::sqrt(dot(a, a)));
}
Vec3 mix(Vec3 a, Vec3 b, double t) {
    return a * (1.0 - t) + b * t;
}

double clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}
double smoothstep(double e0, double e1, double x) {
    const double t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3.0 - 2.0 * t);
}

double srgb_to_linear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double linear_to_srgb(double c) {
    c = clamp01(c);
    return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}
Vec3 srgb(int r, int g, int b) {
    return {srgb_to_linear(r / 255.0), srgb_to_linear(g / 255.0), srgb_to_linear(b / 255.0)};
}

// Premultiplied linear RGBA accumulated per pixel, converted to straight sRGB on output.
struct Canvas {
    int width;
    int height;
    std::vector<double> px;  // r, g, b, a per pixel

    Canvas(int w, int h) : width(w), height(h), px(static_cast<size_t>(w) * h * 4, 0.0) {}

    // Composites a premultiplied colour over the pixel.
    void over(int x, int y, Vec3 premul, double alpha) {
        double* p = &px[(static_cast<size_t>(y) * width + x) * 4];
        const double keep = 1.0 - alpha;
        p[0] = premul.x + p[0] * keep;
        p[1] = premul.y + p[1] * keep;
        p[2] = premul.z + p[2] * keep;
        p[3] = alpha + p[3] * keep;
    }

    std::vector<std::uint8_t> to_rgba8() const {
        std::vector<std::uint8_t> out(static_cast<size_t>(width) * height * 4, 0);
        for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
            const double a = clamp01(px[i * 4 + 3]);
            const auto a8 = static_cast<std::uint8_t>(std::lround(a * 255.0));
            if (a8 == 0) {
                continue;  // fully transparent pixels stay all-zero: they compress to nothing
            }
            for (int c = 0; c < 3; ++c) {
                const double straight = px[i * 4 + c] / a;
                out[i * 4 + c] = static_cast<std::uint8_t>(std::lround(linear_to_srgb(straight) * 255.0));
            }
            out[i * 4 + 3] = a8;
        }
        return out;
    }
};

// ---- the mark ---------------------------------------------------------------------------------

const Vec3 ACCENT = srgb(52, 107, 255);
const Vec3 VIEW{0, 0, 1};
const Vec3 KEY_LIGHT = normalize({-0.55, 0.75, 0.62});
const Vec3 RIM_LIGHT = normalize({0.85, -0.35, 0.25});
// The cut: a slab through the centre, tilted so the boundary runs from upper right to lower
// left and bows towards the viewer, which shows the flat faces and makes the sphere read as 3D.
const Vec3 CUT_NORMAL = normalize({-0.8, 1.0, 0.28});
constexpr double CUT_HALF_WIDTH = 0.065;      // in sphere radii; survives a 48 px icon
constexpr double SOFT_BOX_HALF_WIDTH = 0.55;  // on a plane one unit from the sphere
constexpr double SOFT_BOX_HALF_HEIGHT = 0.32;

double rounded_box_distance(double x, double y, double half_w, double half_h, double radius) {
    const double qx = std::abs(x) - half_w + radius;
    const double qy = std::abs(y) - half_h + radius;
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Studio environment seen in the polished half: a cool sky fading through a soft horizon to a
// dark floor, lit by one large rounded soft box above left.
Vec3 environment(Vec3 dir) {
    const Vec3 floor = srgb(22, 28, 58);
    const Vec3 horizon = srgb(70, 90, 150);
    const Vec3 sky = srgb(170, 190, 245);
    Vec3 c;
    if (dir.y >= 0.0) {
        c = mix(horizon, sky, std::pow(dir.y, 0.7));
    } else {
        c = mix(horizon, floor, smoothstep(0.0, 0.45, -dir.y));
    }
    // The soft box is a flat rounded rectangle facing the sphere; its reflection is the one
    // sharp feature of the polished half.
    const double towards = dot(dir, KEY_LIGHT);
    if (towards > 0.0) {
        const Vec3 tangent = normalize(cross({0, 1, 0}, KEY_LIGHT));
        const Vec3 bitangent = cross(KEY_LIGHT, tangent);
        const Vec3 on_plane = dir * (1.0 / towards);
        const double d = rounded_box_distance(dot(on_plane, tangent), dot(on_plane, bitangent), SOFT_BOX_HALF_WIDTH,
                                              SOFT_BOX_HALF_HEIGHT, 0.12);
        const double box = 1.0 - smoothstep(-0.02, 0.02, d);
        c = c + Vec3{1, 1, 1} * (4.0 * box);
    }
    return c;
}

Vec3 fresnel_schlick(Vec3 f0, double cos_theta) {
    const double k = std::pow(1.0 - clamp01(cos_theta), 5.0);
    return f0 + (Vec3{1, 1, 1} - f0) * k;
}

double ggx(Vec3 n, Vec3 l, double roughness) {
    const Vec3 h = normalize(l + VIEW);
    const double nh = std::max(dot(n, h), 0.0);
    const double a2 = roughness * roughness * roughness * roughness;
    const double d = nh * nh * (a2 - 1.0) + 1.0;
    const double nl = std::max(dot(n, l), 0.0);
    return a2 / (3.14159265358979 * d * d) * nl * 0.25;
}

Vec3 shade_polished(Vec3 n) {
    const Vec3 r = n * (2.0 * dot(n, VIEW)) - VIEW;
    const Vec3 f = fresnel_schlick(ACCENT * 0.9, dot(n, VIEW));
    Vec3 c = f * environment(r);
    c = c + Vec3{1, 1, 1} * (ggx(n, KEY_LIGHT, 0.18) * 0.6);
    return c;
}

Vec3 shade_rough(Vec3 n) {
    const Vec3 base = mix(ACCENT, srgb(40, 60, 150), 0.55);
    const double key = std::max(dot(n, KEY_LIGHT), 0.0);
    const double wrap = clamp01((dot(n, KEY_LIGHT) + 0.35) / 1.35);
    const double rim = std::pow(std::max(dot(n, RIM_LIGHT), 0.0), 2.0);
    const double sky = 0.5 + 0.5 * n.y;
    Vec3 c = base * (0.85 * key + 0.25 * wrap + 0.10 * sky);
    c = c + srgb(120, 160, 255) * (0.35 * rim);
    c = c + Vec3{1, 1, 1} * (ggx(n, KEY_LIGHT, 0.55) * 0.35);
    // A coat still catches a little light at grazing angles.
    const double edge = std::pow(1.0 - clamp01(dot(n, VIEW)), 4.0);
    c = c + srgb(90, 130, 255) * (0.25 * edge);
    return c;
}

// The flat faces of the cut: a pale core, a little darker where the face lies deeper inside
// the sphere, so the band reads as a surface and not as a painted stripe.
Vec3 shade_cut_face(Vec3 face_normal, double depth) {
    const Vec3 core = srgb(214, 224, 255);
    const double key = clamp01(dot(face_normal, KEY_LIGHT) * 0.5 + 0.6);
    return core * (key * (0.62 + 0.38 * smoothstep(-1.0, 1.0, depth)));
}

// Gentle shoulder so the soft box and highlights roll off instead of clipping flat.
Vec3 tone_map(Vec3 c) {
    auto curve = [](double v) {
        const double a = 2.51, b = 0.03, cc = 2.43, d = 0.59, e = 0.14;
        return clamp01((v * (a * v + b)) / (v * (cc * v + d) + e));
    };
    const double exposure = 1.05;
    return {curve(c.x * exposure), curve(c.y * exposure), curve(c.z * exposure)};
}

// Colour and coverage of one orthographic ray through the sphere minus the slab, at (u, v)
// in sphere radii with y up.
bool trace_mark(double u, double v, Vec3& colour) {
    const double d2 = u * u + v * v;
    if (d2 >= 1.0) {
        return false;
    }
    const double z_front = std::sqrt(1.0 - d2);
    const Vec3 front{u, v, z_front};
    const double s_front = dot(front, CUT_NORMAL);
    if (std::abs(s_front) >= CUT_HALF_WIDTH) {
        colour = s_front > 0 ? shade_polished(front) : shade_rough(front);
        return true;
    }
    // Inside the slab at the front surface: the ray travels on until it meets the face of the
    // half it is heading into, provided that face is still inside the sphere.
    const double dz = -CUT_NORMAL.z;  // d(s)/d(t) for a ray moving towards -z
    const double target = dz > 0 ? CUT_HALF_WIDTH : -CUT_HALF_WIDTH;
    const double t = (target - s_front) / dz;
    const double z_hit = z_front - t;
    if (z_hit <= -z_front) {
        return false;
    }
    const Vec3 face_normal = dz > 0 ? CUT_NORMAL * -1.0 : CUT_NORMAL;
    colour = shade_cut_face(face_normal, z_hit);
    return true;
}

// Draws the mark into the canvas: centre and radius in pixels, `samples` x `samples` per pixel.
void draw_mark(Canvas& canvas, double cx, double cy, double radius, int samples) {
    const int x0 = std::max(0, static_cast<int>(std::floor(cx - radius - 1)));
    const int x1 = std::min(canvas.width - 1, static_cast<int>(std::ceil(cx + radius + 1)));
    const int y0 = std::max(0, static_cast<int>(std::floor(cy - radius - 1)));
    const int y1 = std::min(canvas.height - 1, static_cast<int>(std::ceil(cy + radius + 1)));
    const double weight = 1.0 / (samples * samples);
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            Vec3 sum;
            double coverage = 0.0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    const double px = x + (sx + 0.5) / samples;
                    const double py = y + (sy + 0.5) / samples;
                    Vec3 c;
                    if (trace_mark((px - cx) / radius, (cy - py) / radius, c)) {
                        sum = sum + tone_map(c);
                        coverage += 1.0;
                    }
                }
            }
            if (coverage > 0.0) {
                // Tone mapping happens per sample, then the samples are averaged as light.
                canvas.over(x, y, sum * weight, coverage * weight);
            }
        }
    }
}

// ---- the icon tile ----------------------------------------------------------------------------

// Dark rounded tile so the mark reads on light and dark desktop themes alike.
void draw_tile(Canvas& canvas, double half, double radius, int samples) {
    const double cx = canvas.width / 2.0;
    const double cy = canvas.height / 2.0;
    const Vec3 top = srgb(30, 33, 44);
    const Vec3 bottom = srgb(10, 11, 15);
    const Vec3 edge = srgb(70, 78, 100);
    const double border = canvas.width / 256.0;
    const double weight = 1.0 / (samples * samples);
    for (int y = 0; y < canvas.height; ++y) {
        for (int x = 0; x < canvas.width; ++x) {
            Vec3 sum;
            double coverage = 0.0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    const double px = x + (sx + 0.5) / samples - cx;
                    const double py = y + (sy + 0.5) / samples - cy;
                    const double d = rounded_box_distance(px, py, half, half, radius);
                    if (d > 0.0) {
                        continue;
                    }
                    const double t = clamp01((py + half) / (2.0 * half));
                    Vec3 c = mix(top, bottom, t);
                    // A hairline lit from above: keeps the tile edge visible on black panels.
                    if (d > -border) {
                        c = mix(c, edge, 1.0 - t);
                    }
                    sum = sum + c;
                    coverage += 1.0;
                }
            }
            if (coverage > 0.0) {
                canvas.over(x, y, sum * weight, coverage * weight);
            }
        }
    }
}

// ---- the wordmark -----------------------------------------------------------------------------

struct Wordmark {
    FT_Library library = nullptr;
    FT_Face face = nullptr;

    Wordmark() = default;
    Wordmark(const Wordmark&) = delete;
    Wordmark& operator=(const Wordmark&) = delete;
    ~Wordmark() {
        if (face != nullptr) {
            FT_Done_Face(face);
        }
        if (library != nullptr) {
            FT_Done_FreeType(library);
        }
    }
};

struct InkBox {
    int left = 0, right = 0, top = 0, bottom = 0;  // relative to pen origin and baseline, y down
};

// Lays the text out letter-spaced and either measures its ink or draws it into the canvas with
// its baseline at `baseline_y` and its ink starting at `ink_left`.
bool set_text(const Wordmark& wm, const std::string& text, double tracking_px, Canvas* canvas, int ink_left,
              int baseline_y, Vec3 colour, InkBox& ink) {
    double pen = 0.0;
    bool first = true;
    for (const char ch : text) {
        if (FT_Load_Char(wm.face, static_cast<FT_ULong>(static_cast<unsigned char>(ch)),
                         FT_LOAD_RENDER | FT_LOAD_NO_HINTING) != 0) {
            return false;
        }
        const FT_GlyphSlot g = wm.face->glyph;
        const int gx = static_cast<int>(std::lround(pen)) + g->bitmap_left;
        const int gy = -g->bitmap_top;
        const int gw = static_cast<int>(g->bitmap.width);
        const int gh = static_cast<int>(g->bitmap.rows);
        if (canvas == nullptr) {
            if (first) {
                ink = {gx, gx + gw, gy, gy + gh};
                first = false;
            } else {
                ink.left = std::min(ink.left, gx);
                ink.right = std::max(ink.right, gx + gw);
                ink.top = std::min(ink.top, gy);
                ink.bottom = std::max(ink.bottom, gy + gh);
            }
        } else {
            for (int row = 0; row < gh; ++row) {
                for (int col = 0; col < gw; ++col) {
                    const std::uint8_t cov = g->bitmap.buffer[row * g->bitmap.pitch + col];
                    if (cov == 0) {
                        continue;
                    }
                    const int x = ink_left + gx - ink.left + col;
                    const int y = baseline_y + gy + row;
                    if (x < 0 || y < 0 || x >= canvas->width || y >= canvas->height) {
                        continue;
                    }
                    const double a = cov / 255.0;
                    canvas->over(x, y, colour * a, a);
                }
            }
        }
        pen += static_cast<double>(g->advance.x) / 64.0 + tracking_px;
    }
    return true;
}

// ---- output -----------------------------------------------------------------------------------

bool write_png(const std::string& path, const Canvas& canvas) {
    const std::vector<std::uint8_t> rgba = canvas.to_rgba8();
    stbi_write_png_compression_level = 9;
    return stbi_write_png(path.c_str(), canvas.width, canvas.height, 4, rgba.data(), canvas.width * 4) != 0;
}

constexpr int SAMPLES = 6;

Canvas make_icon() {
    constexpr int SIZE = 512;
    Canvas icon(SIZE, SIZE);
    const double half = SIZE * 0.44;
    draw_tile(icon, half, half * 0.42, SAMPLES);
    draw_mark(icon, SIZE / 2.0, SIZE / 2.0, SIZE * 0.305, SAMPLES);
    return icon;
}

bool make_logo(const std::string& font_path, Canvas& logo) {
    Wordmark wm;
    if (FT_Init_FreeType(&wm.library) != 0 || FT_New_Face(wm.library, font_path.c_str(), 0, &wm.face) != 0) {
        std::fprintf(stderr, "cannot open font %s\n", font_path.c_str());
        return false;
    }
    const std::string word = "VORNALE";
    constexpr int FONT_PX = 128;
    const double tracking = FONT_PX * 0.30;
    FT_Set_Pixel_Sizes(wm.face, 0, FONT_PX);
    InkBox ink;
    if (!set_text(wm, word, tracking, nullptr, 0, 0, {}, ink)) {
        std::fprintf(stderr, "cannot render the wordmark\n");
        return false;
    }
    const int text_w = ink.right - ink.left;
    const int text_h = ink.bottom - ink.top;

    const double radius = 178.0;
    const double gap = 92.0;
    const double block = 2.0 * radius + gap + text_h;
    const double top = (logo.height - block) / 2.0;
    draw_mark(logo, logo.width / 2.0, top + radius, radius, SAMPLES);
    const int baseline = static_cast<int>(std::lround(top + 2.0 * radius + gap)) - ink.top;
    const int left = (logo.width - text_w) / 2;
    return set_text(wm, word, tracking, &logo, left, baseline, srgb(244, 246, 252), ink);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <Outfit Medium font> <output directory>\n", argv[0]);
        return 2;
    }
    const std::string font = argv[1];
    const std::string out = argv[2];

    const Canvas icon = make_icon();
    Canvas logo(1016, 768);
    if (!make_logo(font, logo)) {
        return 1;
    }
    if (!write_png(out + "/vornale_icon.png", icon) || !write_png(out + "/vornale_logo.png", logo)) {
        std::fprintf(stderr, "cannot write the images into %s\n", out.c_str());
        return 1;
    }
    return 0;
}
