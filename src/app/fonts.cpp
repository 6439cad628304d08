#include "app/fonts.hpp"

#include <imgui.h>
#include <imgui_freetype.h>

#include <cmath>
#include <limits>

#include "app/assets.hpp"

namespace vornale {

namespace {

// Latin with its extensions, Greek, Cyrillic and the common punctuation and symbol blocks: what a
// path in a European language can hold. Outfit covers the Latin part; DejaVu Sans the rest.
constexpr ImWchar kTextRanges[] = {
    0x0020, 0x052F,  // Basic Latin .. Cyrillic Supplement
    0x1E00, 0x1FFF,  // Latin Extended Additional, Greek Extended
    0x2000, 0x206F,  // General Punctuation
    0x20A0, 0x20CF,  // Currency Symbols
    0x2100, 0x215F,  // Letterlike Symbols, Number Forms
    0x2190, 0x21FF,  // Arrows
    0xFFFD, 0xFFFD,  // replacement character, for paths that are not valid UTF-8
    0,
};

constexpr float kProportionalSizes[] = {10.0F, 11.0F, 12.0F, 12.5F};
constexpr float kMediumSizes[] = {9.0F, 11.0F, 12.0F, 56.0F};
constexpr float kMonospaceSize = 12.0F;
// The toolkit-neutral tweak: glyphs sit 1/30 of the font height higher than the face says.
constexpr float kBaselineOffset = -0.0333F;

ImFontConfig embedded_config(float pixel_size, bool merge) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;  // the bytes live in the executable's read-only data
    cfg.MergeMode = merge;
    cfg.OversampleH = 1;  // FreeType rasterises at the exact pixel size; no oversampling needed
    cfg.OversampleV = 1;
    cfg.PixelSnapH = true;
    cfg.SizePixels = pixel_size;
    cfg.GlyphOffset = ImVec2(0.0F, std::round(kBaselineOffset * pixel_size));
    return cfg;
}

ImFont* add(ImFontAtlas& atlas, std::span<const unsigned char> data, float pixel_size, bool merge,
            const ImWchar* ranges) {
    ImFontConfig cfg = embedded_config(pixel_size, merge);
    // ImGui takes a non-const pointer but never writes through it when it does not own the data.
    void* bytes = const_cast<unsigned char*>(data.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    return atlas.AddFontFromMemoryTTF(bytes, static_cast<int>(data.size()), pixel_size, &cfg,
                                      ranges);
}

}  // namespace

void FontSet::build(float scale) {
    scale_ = scale;
    entries_.clear();
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas& atlas = *io.Fonts;
    atlas.Clear();
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;

    // The first font added is ImGui's default: the body text of the proportional family.
    auto add_proportional = [&](float size) {
        const float px = size * scale;
        ImFont* font = add(atlas, assets::outfit_regular_latin(), px, false, kTextRanges);
        add(atlas, assets::outfit_regular_latin_ext(), px, true, kTextRanges);
        add(atlas, assets::dejavu_sans(), px, true, kTextRanges);
        entries_.push_back({FontFamily::Proportional, size, font});
    };
    add_proportional(12.5F);
    for (float size : kProportionalSizes) {
        if (size != 12.5F) {
            add_proportional(size);
        }
    }
    for (float size : kMediumSizes) {
        const float px = size * scale;
        ImFont* font = add(atlas, assets::outfit_medium_latin(), px, false, kTextRanges);
        add(atlas, assets::outfit_medium_latin_ext(), px, true, kTextRanges);
        entries_.push_back({FontFamily::OutfitMedium, size, font});
    }
    ImFontConfig mono;
    mono.SizePixels = std::round(13.0F * scale);
    entries_.push_back({FontFamily::Monospace, kMonospaceSize, atlas.AddFontDefault(&mono)});

    atlas.Build();
    io.FontDefault = entries_.front().font;
    // Glyphs are rasterised at physical pixels; layout stays in logical points.
    io.FontGlobalScale = 1.0F / scale;
}

ImFont* FontSet::get(FontFamily family, float size) const {
    ImFont* best = nullptr;
    float best_distance = std::numeric_limits<float>::max();
    for (const Entry& e : entries_) {
        if (e.family != family) {
            continue;
        }
        const float distance = std::fabs(e.size - size);
        if (distance < best_distance) {
            best = e.font;
            best_distance = distance;
        }
    }
    return best != nullptr ? best : ImGui::GetIO().FontDefault;
}

}  // namespace vornale
