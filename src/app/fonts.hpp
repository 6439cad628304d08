#pragma once
// The installer's font families, each rasterised at every size the screens use, so no text is a
// scaled bitmap.

#include <vector>

struct ImFont;

namespace vornale {

enum class FontFamily {
    Proportional,  // Outfit Regular, falling back to DejaVu Sans (Greek, Cyrillic, symbols)
    OutfitMedium,  // Outfit Medium only, no fallback
    Monospace,     // the toolkit's own default font
};

class FontSet {
public:
    // Registers every family at every size on the current ImGui context's atlas and builds it with
    // FreeType. `scale` is the display scale: glyphs are rasterised at size × scale pixels and
    // drawn at size points.
    void build(float scale);

    // The font registered for (family, size); the nearest registered size when the exact one is
    // missing, so a new size in a screen degrades to a near match instead of failing.
    ImFont* get(FontFamily family, float size) const;

    float scale() const { return scale_; }

private:
    struct Entry {
        FontFamily family;
        float size;
        ImFont* font;
    };
    std::vector<Entry> entries_;
    float scale_ = 1.0F;
};

}  // namespace vornale
