#include "shell/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <imgui.h>
#include <imgui_freetype.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "assets/assets.hpp"
#include "base/text.hpp"

namespace vornale {

namespace {

// Latin with its extensions, Greek, Cyrillic and the common punctuation and symbol blocks: what a
// path in a European language can hold. Outfit covers the Latin part; DejaVu Sans the rest.
constexpr ImWchar TEXT_RANGES[] = {
    0x0020, 0x052F,  // Basic Latin .. Cyrillic Supplement
    0x1E00, 0x1FFF,  // Latin Extended Additional, Greek Extended
    0x2000, 0x206F,  // General Punctuation
    0x20A0, 0x20CF,  // Currency Symbols
    0x2100, 0x215F,  // Letterlike Symbols, Number Forms
    0x2190, 0x21FF,  // Arrows
    0xFFFD, 0xFFFD,  // replacement character, for paths that are not valid UTF-8
    0,
};

// Sizes that only ever show the installer's own English texts need Latin and punctuation; the
// wide set above is rasterised only for the size that shows paths and error messages.
constexpr float USER_TEXT_SIZE = 12.0F;
constexpr ImWchar LATIN_RANGES[] = {
    0x0020, 0x024F,  // Basic Latin .. Latin Extended-B
    0x2000, 0x206F,  // General Punctuation
    0xFFFD, 0xFFFD, 0,
};
// The percentage figure.
constexpr ImWchar FIGURE_RANGES[] = {0x0020, 0x0020, 0x0025, 0x0025, 0x002D, 0x002E, 0x0030, 0x0039, 0};
constexpr float FIGURE_SIZE = 56.0F;

constexpr float PROPORTIONAL_SIZES[] = {10.0F, 11.0F, 12.0F, 12.5F};
constexpr float MEDIUM_SIZES[] = {9.0F, 11.0F, 12.0F, 56.0F};
constexpr float MONOSPACE_SIZE = 12.0F;
// The toolkit-neutral tweak: glyphs sit 1/30 of the font height higher than the face says.
constexpr float BASELINE_OFFSET = -0.0333F;

// A font's first face, or one merged into it for the characters the faces before lack.
enum class FontPart { First, Fallback };

ImFontConfig embedded_config(float pixel_size, FontPart part) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;  // the bytes live in the executable's read-only data
    cfg.MergeMode = part == FontPart::Fallback;
    cfg.OversampleH = 1;  // FreeType rasterises at the exact pixel size; no oversampling needed
    cfg.OversampleV = 1;
    cfg.PixelSnapH = true;
    cfg.SizePixels = pixel_size;
    cfg.GlyphOffset = ImVec2(0.0F, std::round(BASELINE_OFFSET * pixel_size));
    return cfg;
}

ImFont* add(ImFontAtlas& atlas, std::span<const unsigned char> data, float pixel_size, FontPart part,
            const ImWchar* ranges, int face_index = 0) {
    ImFontConfig cfg = embedded_config(pixel_size, part);
    cfg.FontNo = face_index;
    // ImGui takes a non-const pointer but never writes through it when it does not own the data.
    void* bytes = const_cast<unsigned char*>(data.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    return atlas.AddFontFromMemoryTTF(bytes, static_cast<int>(data.size()), pixel_size, &cfg, ranges);
}

struct SystemFont {
    std::string path;
    int face_index = 0;
};

// The system font fontconfig ranks first for a sans-serif text among those that have `cp`.
std::optional<SystemFont> system_font_for(FcConfig* config, char32_t cp) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* fonts = FcFontSort(config, pattern, FcFalse, nullptr, &result);
    std::optional<SystemFont> found;
    for (int i = 0; fonts != nullptr && i < fonts->nfont && !found; ++i) {
        FcCharSet* has = nullptr;
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &has) == FcResultMatch &&
            FcCharSetHasChar(has, cp) != FcFalse &&
            FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
            FcPatternGetInteger(fonts->fonts[i], FC_INDEX, 0, &index);
            found = SystemFont{reinterpret_cast<const char*>(file), index};
        }
    }
    if (fonts != nullptr) {
        FcFontSetDestroy(fonts);
    }
    FcPatternDestroy(pattern);
    return found;
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

const char* font_key(FontFamily family) {
    switch (family) {
        case FontFamily::Proportional:
            return "Outfit-Regular";
        case FontFamily::OutfitMedium:
            return "Outfit-Medium";
        case FontFamily::Monospace:
            return "Monospace";
    }
    return "";
}

void FontSet::build(float scale) {
    build_into(*ImGui::GetIO().Fonts, scale);
    activate();
}

void FontSet::build_into(ImFontAtlas& atlas, float scale) {
    scale_ = scale;
    entries_.clear();
    atlas.Clear();
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;

    // The first font added is ImGui's default: the body text of the proportional family.
    auto add_proportional = [&](float size) {
        const float px = size * scale;
        const ImWchar* ranges = size == USER_TEXT_SIZE ? TEXT_RANGES : LATIN_RANGES;
        ImFont* font = add(atlas, assets::outfit_regular_latin(), px, FontPart::First, ranges);
        add(atlas, assets::outfit_regular_latin_ext(), px, FontPart::Fallback, ranges);
        add(atlas, assets::dejavu_sans(), px, FontPart::Fallback, ranges);
        for (const ExtraFont& extra : extra_fonts_) {
            add(atlas, extra.data, px, FontPart::Fallback, extra.ranges.data(), extra.face_index);
        }
        entries_.push_back({FontFamily::Proportional, size, font});
    };
    add_proportional(12.5F);
    for (float size : PROPORTIONAL_SIZES) {
        if (size != 12.5F) {
            add_proportional(size);
        }
    }
    for (float size : MEDIUM_SIZES) {
        const float px = size * scale;
        const ImWchar* ranges = size == FIGURE_SIZE ? FIGURE_RANGES : LATIN_RANGES;
        ImFont* font = add(atlas, assets::outfit_medium_latin(), px, FontPart::First, ranges);
        add(atlas, assets::outfit_medium_latin_ext(), px, FontPart::Fallback, ranges);
        entries_.push_back({FontFamily::OutfitMedium, size, font});
    }
    ImFontConfig mono;
    mono.SizePixels = std::round(13.0F * scale);
    entries_.push_back({FontFamily::Monospace, MONOSPACE_SIZE, atlas.AddFontDefault(&mono)});

    atlas.Build();
}

void FontSet::activate() const {
    ImGuiIO& io = ImGui::GetIO();
    io.FontDefault = entries_.front().font;
    // Glyphs are rasterised at physical pixels; layout stays in logical points.
    io.FontGlobalScale = 1.0F / scale_;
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

bool FontSet::require_glyphs(std::string_view utf8) {
    const ImFont* font = get(FontFamily::Proportional, 12.0F);
    if (font == nullptr) {
        return false;
    }
    bool noted = false;
    for (std::size_t i = 0; i < utf8.size();) {
        const DecodedChar decoded = decode_utf8(utf8, i);
        i += decoded.length;
        const char32_t cp = decoded.code_point;
        // ImGui's glyph index is 16 bits wide: characters beyond the BMP cannot be added.
        if (cp < 0x20 || cp > 0xFFFF) {
            continue;
        }
        const auto wc = static_cast<ImWchar>(cp);
        if (font->FindGlyphNoFallback(wc) != nullptr || looked_up_.contains(wc)) {
            continue;
        }
        noted = pending_.insert(wc).second || noted;
    }
    return noted;
}

std::function<FontSet::Rebuilt()> FontSet::take_rebuild() {
    std::set<ImWchar> wanted = std::move(pending_);
    pending_.clear();
    looked_up_.insert(wanted.begin(), wanted.end());
    // The job works on copies: the fonts in use stay as they are until the new ones are ready.
    return [wanted = std::move(wanted), extra = extra_fonts_, looked_up = looked_up_, scale = scale_] {
        Rebuilt result;
        result.fonts.extra_fonts_ = extra;
        result.fonts.looked_up_ = looked_up;
        result.fonts.add_system_fonts(wanted);
        result.atlas = std::make_unique<ImFontAtlas>();
        result.fonts.build_into(*result.atlas, scale);
        // The RGBA conversion is cached in the atlas, so the upload on the UI thread is a copy.
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        result.atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
        return result;
    };
}

void FontSet::add_system_fonts(const std::set<ImWchar>& wanted) {
    std::map<std::pair<std::string, int>, std::vector<ImWchar>> by_font;
    // Loaded for the lookup and let go after it: this happens rarely, and the configuration
    // with its font list is large.
    if (FcConfig* config = FcInitLoadConfigAndFonts()) {
        for (const ImWchar wc : wanted) {
            if (std::optional<SystemFont> font = system_font_for(config, wc)) {
                by_font[{font->path, font->face_index}].push_back(wc);
            }
        }
        FcConfigDestroy(config);
    }
    for (auto& [key, chars] : by_font) {
        ExtraFont* target = nullptr;
        for (ExtraFont& existing : extra_fonts_) {
            if (existing.path == key.first && existing.face_index == key.second) {
                target = &existing;
            }
        }
        if (target == nullptr) {
            std::vector<unsigned char> data = read_file(key.first);
            if (data.empty()) {
                continue;
            }
            extra_fonts_.push_back({key.first, key.second, std::move(data), {}});
            target = &extra_fonts_.back();
        }
        // Rebuild the range list (pairs, zero-terminated) with the new characters added.
        ImFontGlyphRangesBuilder builder;
        if (!target->ranges.empty()) {
            builder.AddRanges(target->ranges.data());
        }
        for (const ImWchar wc : chars) {
            builder.AddChar(wc);
        }
        ImVector<ImWchar> built;
        builder.BuildRanges(&built);
        target->ranges.assign(built.begin(), built.end());
    }
}

}  // namespace vornale
