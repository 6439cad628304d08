#include "shell/preload.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "headless.hpp"
#include "ui/installer_app.hpp"

namespace vornale {
namespace {

// The fonts and the logo prepared on another thread must be what the context then uses, not a
// second rasterisation, and must behave exactly like fonts built in place.
TEST(PreparedAssets, FontsBuiltOffThreadBecomeTheContextsFonts) {
    GuiContext::Prepared prepared;
    std::thread worker([&] {
        prepared.atlas = std::make_unique<ImFontAtlas>();
        prepared.fonts.build_into(*prepared.atlas, 2.0F);
    });
    worker.join();
    const ImFontAtlas* atlas = prepared.atlas.get();
    const ImFont* body = prepared.fonts.get(FontFamily::Proportional, 12.0F);

    GuiContext::Platform platform;
    platform.create_texture = [](const RgbaImage&) { return reinterpret_cast<ImTextureID>(1); };
    GuiContext context(std::move(platform), 2.0F, std::move(prepared));
    auto app = create_installer_app(context, testing::quiet_setup());

    EXPECT_EQ(ImGui::GetIO().Fonts, atlas);
    EXPECT_EQ(context.fonts().get(FontFamily::Proportional, 12.0F), body);
    EXPECT_FLOAT_EQ(body->FontSize, 24.0F);  // rasterised at physical pixels
    EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 0.5F);
    EXPECT_NE(body->FindGlyphNoFallback(0x03A9), nullptr);  // Ω from the fallback face
    ASSERT_TRUE(app->header.logo_texture);
}

TEST(PreparedAssets, FontsForAnotherScaleAreNotUsed) {
    GuiContext::Prepared prepared;
    prepared.atlas = std::make_unique<ImFontAtlas>();
    prepared.fonts.build_into(*prepared.atlas, 1.0F);
    const ImFontAtlas* stale = prepared.atlas.get();
    GuiContext context({}, 2.0F, std::move(prepared));
    auto app = create_installer_app(context, testing::quiet_setup());
    EXPECT_NE(ImGui::GetIO().Fonts, stale);
    EXPECT_FLOAT_EQ(context.fonts().get(FontFamily::Proportional, 12.0F)->FontSize, 24.0F);
}

}  // namespace
}  // namespace vornale
