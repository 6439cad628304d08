/*
 * Creates one SDL cursor for each ImGui pointer shape up front and switches between them on
 * request. The constructor takes a shape from SDL when the theme is not checked or has the name,
 * and otherwise paints one of the drawings below through draw. show then picks from that array and
 * remembers the last shape, so a repeated request costs no SDL call. The object owns the cursors
 * and frees them in its destructor.
 */
#include "cursors.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/cursor_theme.hpp"

namespace vornale {

namespace {

// Our own shapes: 'X' outline, '.' fill, anything else clear.
struct Drawing {
    std::vector<std::string_view> rows;
    // The pixel that does the pointing, counted from the top left: 4, 8 in TEXT_BEAM is the middle
    // of its stem, and 5, 0 in HAND is the fingertip.
    int hot_x;
    int hot_y;
};

// clang-format off
const Drawing ARROW{{
    "X",
    "XX",
    "X.X",
    "X..X",
    "X...X",
    "X....X",
    "X.....X",
    "X......X",
    "X.......X",
    "X........X",
    "X.........X",
    "X......XXXXX",
    "X...X..X",
    "X..XX..X",
    "X.X  X..X",
    "XX   X..X",
    "X     X..X",
    "      X..X",
    "       XX",
}, 0, 0};

const Drawing TEXT_BEAM{{
    "XXXX XXXX",
    "X...X...X",
    "XXXX.XXXX",
    "   X.X",
    "   X.X",
    "   X.X",
    "   X.X",
    "   X.X",
    "   X.X",
    "   X.X",
    "   X.X",
    "   X.X",
    "   X.X",
    "XXXX.XXXX",
    "X...X...X",
    "XXXX XXXX",
}, 4, 8};

const Drawing HAND{{
    "     XX",
    "    X..X",
    "    X..X",
    "    X..X",
    "    X..X",
    "    X..XXX",
    "    X..X..XXX",
    "    X..X..X..XX",
    "XX  X..X..X..X.X",
    "X..XX........X..X",
    "X...X...........X",
    " X..............X",
    "  X.............X",
    "  X............X",
    "   X...........X",
    "   X..........X",
    "    X.........X",
    "    X........X",
    "     X.......X",
    "     XXXXXXXXX",
}, 5, 0};
// clang-format on

// What the toolkit asks for, as SDL names it, the theme's name SDL 2.26 looks up for it on
// Wayland, and the drawing shown where the theme has none.
struct Shape {
    ImGuiMouseCursor shape;
    SDL_SystemCursor system;
    const char* theme_name;
    const Drawing* own;
};

// The array's length follows ImGui's count, so a shape without a row here would leave a
// zero-filled one, whose null theme_name and own the constructor would use. The order of the rows
// is free, because each is stored under its own shape value.
const std::array<Shape, ImGuiMouseCursor_COUNT> SHAPES{{
    {ImGuiMouseCursor_Arrow, SDL_SYSTEM_CURSOR_ARROW, "left_ptr", &ARROW},
    {ImGuiMouseCursor_TextInput, SDL_SYSTEM_CURSOR_IBEAM, "xterm", &TEXT_BEAM},
    {ImGuiMouseCursor_ResizeAll, SDL_SYSTEM_CURSOR_SIZEALL, "fleur", &ARROW},
    {ImGuiMouseCursor_ResizeNS, SDL_SYSTEM_CURSOR_SIZENS, "sb_v_double_arrow", &ARROW},
    {ImGuiMouseCursor_ResizeEW, SDL_SYSTEM_CURSOR_SIZEWE, "sb_h_double_arrow", &ARROW},
    {ImGuiMouseCursor_ResizeNESW, SDL_SYSTEM_CURSOR_SIZENESW, "top_right_corner", &ARROW},
    {ImGuiMouseCursor_ResizeNWSE, SDL_SYSTEM_CURSOR_SIZENWSE, "top_left_corner", &ARROW},
    {ImGuiMouseCursor_Hand, SDL_SYSTEM_CURSOR_HAND, "hand2", &HAND},
    {ImGuiMouseCursor_NotAllowed, SDL_SYSTEM_CURSOR_NO, "pirate", &ARROW},
}};

// The longest row sets the width, so rows need no trailing blanks. Returns null when SDL cannot
// make the surface or the cursor; show copes with that.
SDL_Cursor* draw(const Drawing& drawing) {
    int width = 0;
    for (std::string_view row : drawing.rows) {
        width = std::max(width, static_cast<int>(row.size()));
    }
    const int height = static_cast<int>(drawing.rows.size());
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888);
    if (surface == nullptr) {
        return nullptr;
    }
    auto* pixels = static_cast<std::uint8_t*>(surface->pixels);
    for (int y = 0; y < height; ++y) {
        // The pitch is in bytes and may exceed width * 4, so the row offset is applied to the byte
        // pointer before the cast to pixels.
        auto* line = reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * surface->pitch);
        const std::string_view row = drawing.rows[static_cast<std::size_t>(y)];
        for (int x = 0; x < width; ++x) {
            const char c = x < static_cast<int>(row.size()) ? row[static_cast<std::size_t>(x)] : ' ';
            // The values are ARGB: opaque black, opaque white and fully transparent.
            line[x] = c == 'X' ? 0xFF000000U : c == '.' ? 0xFFFFFFFFU : 0U;
        }
    }
    SDL_Cursor* cursor = SDL_CreateColorCursor(surface, drawing.hot_x, drawing.hot_y);
    SDL_FreeSurface(surface);
    return cursor;
}

}  // namespace

Cursors::Cursors(bool check_theme) {
    const std::set<std::string> themed =
        check_theme ? cursor_theme_names(read_cursor_theme_search()) : std::set<std::string>{};
    for (const Shape& shape : SHAPES) {
        const auto index = static_cast<std::size_t>(shape.shape);
        // The condition groups as (!check_theme || contains), so SDL is asked only for names known
        // to exist when the theme is checked. If "fleur" is missing, for example, ResizeAll gets
        // the ARROW drawing.
        cursors_[index] =
            !check_theme || themed.contains(shape.theme_name) ? SDL_CreateSystemCursor(shape.system) : draw(*shape.own);
    }
    // This takes effect because shown_ starts as ImGuiMouseCursor_None, which differs from the
    // arrow.
    show(ImGuiMouseCursor_Arrow);
}

Cursors::~Cursors() {
    for (SDL_Cursor* cursor : cursors_) {
        if (cursor != nullptr) {
            SDL_FreeCursor(cursor);
        }
    }
}

void Cursors::show(ImGuiMouseCursor shape) {
    if (shape == shown_) {
        return;
    }
    // ImGuiMouseCursor_None is negative, so it lands here and hides the pointer; the range check
    // also keeps the array index below valid.
    if (shape < 0 || shape >= ImGuiMouseCursor_COUNT) {
        SDL_ShowCursor(SDL_DISABLE);
    } else {
        // Only a change from a hidden state has to turn the pointer back on.
        if (shown_ < 0 || shown_ >= ImGuiMouseCursor_COUNT) {
            SDL_ShowCursor(SDL_ENABLE);
        }
        SDL_Cursor* cursor = cursors_[static_cast<std::size_t>(shape)];
        // A shape that could not be created shows the arrow instead.
        SDL_SetCursor(cursor != nullptr ? cursor : cursors_[ImGuiMouseCursor_Arrow]);
    }
    shown_ = shape;
}

}  // namespace vornale
