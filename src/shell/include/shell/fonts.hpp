#pragma once
// The installer's font families, each rasterised at every size the screens use, so no text is a
// scaled bitmap.

#include <imgui.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

enum class FontFamily {
    Proportional,  // Outfit Regular, falling back to DejaVu Sans (Greek, Cyrillic, symbols)
    OutfitMedium,  // Outfit Medium only, no fallback
    Monospace,     // the toolkit's own default font
};

// The key that names a family's face and weight: "Outfit-Regular", "Outfit-Medium",
// "Monospace".
const char* font_key(FontFamily family);

class FontSet {
public:
    FontSet() = default;
    FontSet(const FontSet&) = delete;
    FontSet& operator=(const FontSet&) = delete;
    FontSet(FontSet&&) = default;
    FontSet& operator=(FontSet&&) = default;

    // Registers every family at every size on the current ImGui context's atlas and builds it with
    // FreeType. `scale` is the display scale: glyphs are rasterised at size × scale pixels and
    // drawn at size points.
    void build(float scale);
    // The same on an atlas of its own, without touching any ImGui context, so it can run on
    // another thread; `activate` then makes it the current context's fonts.
    void build_into(ImFontAtlas& atlas, float scale);
    void activate() const;
    bool built() const { return !entries_.empty(); }

    // The font registered for (family, size); the nearest registered size when the exact one is
    // missing, so a new size in a screen degrades to a near match instead of failing.
    ImFont* get(FontFamily family, float size) const;

    float scale() const { return scale_; }

    // A text the proportional family is about to show, user-supplied (a path, an error message):
    // characters the atlas lacks are noted, and the next rebuild looks for a system font that has
    // them. True when something new was noted.
    bool require_glyphs(std::string_view utf8);
    bool needs_rebuild() const { return !pending_.empty(); }

    // Takes the characters noted so far and returns the work of finding them among the system's
    // fonts and rasterising everything again into an atlas of its own. The work touches no ImGui
    // context, so it runs off the UI thread (the fontconfig lookup alone takes a good part of a
    // second); `activate` then puts the result in place between frames.
    struct Rebuilt;
    std::function<Rebuilt()> take_rebuild();

private:
    struct Entry {
        FontFamily family;
        float size;
        ImFont* font;
    };
    // A system font merged into the proportional family for the characters it was found for.
    struct ExtraFont {
        std::string path;
        int face_index = 0;
        std::vector<unsigned char> data;
        std::vector<ImWchar> ranges;  // pairs, zero-terminated (ImVector cannot be moved)
    };

    void add_system_fonts(const std::set<ImWchar>& wanted);

    std::vector<Entry> entries_;
    std::vector<ExtraFont> extra_fonts_;
    std::set<ImWchar> pending_;
    std::set<ImWchar> looked_up_;  // asked for once; a character no font has is not asked again
    float scale_ = 1.0F;
};

struct FontSet::Rebuilt {
    std::unique_ptr<ImFontAtlas> atlas;
    FontSet fonts;
};

}  // namespace vornale
