/*
 * Draws one frame of the installer: the header, then the screen that matches the kind of job
 * status held at that moment. The screens keep no state of their own; they read and edit what the
 * application object holds, so a click takes effect by changing that state. Starting a job
 * replaces the idle status and thereby leads to the progress screens, the worker's reports lead on
 * to completion or failure, and going back from a failure restores the idle status. Items are
 * placed from top to bottom with one layout cursor, so the order of the calls is the layout.
 */
#include "ui/screens.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/text.hpp"
#include "install/shortcut.hpp"
#include "product/product.hpp"
#include "shell/gui_context.hpp"
#include "ui/installer_app.hpp"
#include "ui/jobs.hpp"
#include "ui/palette.hpp"
#include "ui/path_section.hpp"
#include "ui/widgets.hpp"

namespace vornale {

namespace {

// Unicode White_Space, for trimming a version text the server sent.
bool is_white_space(char32_t c) {
    // Takes in more than ASCII blanks, such as the no-break space 0xA0 and the ideographic space
    // 0x3000.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Drops the trailing white space of a text the server sent.
std::string trim_end(std::string s) {
    // End of the last character that is not white space, in bytes. The scan runs forwards over
    // whole characters, so the cut cannot split a multi-byte one; a text of nothing but white
    // space leaves 0 and becomes empty.
    std::size_t keep = 0;
    for (std::size_t i = 0; i < s.size();) {
        const DecodedChar c = decode_utf8(s, i);
        i += c.length;
        if (!is_white_space(c.code_point)) {
            keep = i;
        }
    }
    s.resize(keep);
    return s;
}

const TextStyle HEADING{FontFamily::OutfitMedium, 11.0F, WHITE};

void header(const HeaderState& state) {
    if (FrameLog* log = GuiContext::current().frame_log()) {
        log->begin_scope("header");
    }
    add_space(16.0F);
    // The width check also guards the division below. The logo is 180 points wide and keeps its
    // proportions: an image of 600 by 200 pixels is drawn 60 points high.
    if (state.logo_texture && state.logo_texture->width() > 0) {
        const float height =
            180.0F * static_cast<float>(state.logo_texture->height()) / static_cast<float>(state.logo_texture->width());
        centre_next(180.0F);
        const Response logo = allocate_exact(ImVec2(180.0F, height));
        log_shape("image", "installer_logo", logo.rect);
        ImGui::GetWindowDrawList()->AddImage(state.logo_texture->id(), logo.rect.min, logo.rect.max, ImVec2(0, 0),
                                             ImVec2(1, 1), IM_COL32_WHITE);
    }
    add_space(12.0F);
    spaced_label("AUTOMATIC WEB INSTALLER", HEADING);
    add_space(4.0F);
    // The plain words for assistive technology, as the drawn line has a space after every
    // character. Trimmed like the drawn version, so both end at the same character.
    const std::string version = "LATEST VERSION " + trim_end(state.latest_version.value_or(FALLBACK_VERSION));
    label(version_line(state.latest_version), {FontFamily::OutfitMedium, 11.0F, NOTE_TEXT}, LineAlign::Centred,
          {.name = version, .id = "version", .live = false});
    add_space(36.0F);
}

void full_width_button_gap() {
    // Adds no height: an item as wide as the column starts at its left edge, wherever the previous
    // item left the cursor.
    centre_next(COLUMN_WIDTH);
}

// Edits the choices; starts a job, or the settling of what a killed one left in the folder.
void welcome_screen(const JobLauncher& launcher, WelcomeChoices& choices, SettleState& settle, JobState& job,
                    GuiContext& context) {
    begin_screen("welcome");
    step_indicator(0);
    add_space(48.0F);
    install_path_section(choices.install_path, choices.path_notice);
    add_space(32.0F);
    shortcut_toggle(choices.create_shortcut);
    // Kept so that the cursor can return here after the notice, whose height then does not push
    // the rest of the screen down.
    const float below_toggle = layout_cursor().y;
    // Resolved anew on each frame from the text as it stands after this frame's edits, so the
    // notice and the buttons below follow the typing. Empty when the text names no folder.
    const auto folder = resolve_install_path(choices.install_path, launcher.dirs.home);
    if (choices.create_shortcut && folder && !can_have_desktop_entry(*folder)) {
        // In the gap below the toggle: what follows keeps its place.
        add_space(6.0F);
        label("No menu entry: the folder's name is not UTF-8.", {FontFamily::Proportional, 10.0F, NOTE_TEXT},
              LineAlign::Centred, {.name = {}, .id = "menu_entry_notice", .live = true});
        set_layout_cursor(ImVec2(layout_cursor().x, below_toggle));
    }
    add_space(64.0F);
    const TextStyle notice{FontFamily::Proportional, 10.0F, NOTE_TEXT};
    label("By installing, you agree to the", notice);
    const TextStyle link{FontFamily::Proportional, 10.0F, ACCENT};
    // The link is drawn at the cursor and does not centre itself as the labels do, so its width is
    // measured first, in the style it is drawn with.
    centre_next(text_width("EULA", link));
    if (hyperlink("EULA", "eula_link", link).clicked) {
        context.open_url(launcher.settings.licence_page_url);
    }
    add_space(24.0F);
    // Asked before looking for an installation: while leftovers are being settled, this branch
    // offers no button, so no second job can be started from here on the same folder. The `folder`
    // test comes first because the call dereferences it.
    if (folder && settling_killed_job(launcher, settle, *folder, context.handle())) {
        label("Finishing an interrupted job in this folder...", notice, LineAlign::Centred,
              {.name = {}, .id = "settling_notice", .live = true});
    } else if (!folder || !holds_installation(*folder)) {
        full_width_button_gap();
        // Offered for an unresolvable path too; the job then gets the text as typed and reports
        // why it fails.
        if (styled_button("START INSTALLATION", "install_btn", COLUMN_WIDTH, 44.0F, ButtonRole::Default).clicked) {
            start_install_job(launcher, choices, job, context.handle());
        }
    } else {
        // Two buttons of 150 points leave 12 of the column's 312 for the gap between them.
        maintenance_row(150.0F, launcher, choices, job, context.handle());
    }
}

// A step of a job: its start is news, its percentages are not.
void progress_screen(const char* screen, unsigned step, float fraction, const char* title, const std::string& note) {
    begin_screen(screen);
    step_indicator(step);
    add_space(50.0F);
    // The fixed id lets the changing number count as one text that is updated, not as a new text
    // for each percentage.
    label(percentage_text(fraction), {FontFamily::OutfitMedium, 56.0F, WHITE}, LineAlign::Centred,
          {.name = {}, .id = "percentage", .live = false});
    add_space(24.0F);
    spaced_label(title, {FontFamily::OutfitMedium, 9.0F, GREY_160}, /*live=*/true);
    add_space(20.0F);
    centre_next(COLUMN_WIDTH);
    slim_progress_bar(fraction, title);
    add_space(16.0F);
    label(note, {FontFamily::Proportional, 11.0F, NOTE_TEXT}, LineAlign::Centred,
          {.name = {}, .id = "progress_note", .live = false});
}

void completion_screen(const JobState& job, GuiContext& context) {
    // Separate names make these two different screens, each with its own default button: launching
    // after an installation, leaving after an uninstallation.
    begin_screen(job.uninstall ? "uninstalled" : "installed");
    step_indicator(4);
    add_space(40.0F);
    centre_next(56.0F);
    success_badge();
    add_space(24.0F);
    spaced_label(job.uninstall ? "UNINSTALLATION COMPLETE" : "INSTALLATION COMPLETE",
                 {FontFamily::OutfitMedium, 12.0F, WHITE}, /*live=*/true);
    add_space(10.0F);
    label(job.uninstall ? PRODUCT_REMOVED_TEXT : PRODUCT_READY_TEXT, {FontFamily::Proportional, 12.0F, GREY_140},
          LineAlign::Centred, {.name = {}, .id = {}, .live = true});
    // The status is looked up again here because only `Done` carries a note; an empty one takes no
    // space.
    if (const auto* done = std::get_if<Done>(&job.status); done != nullptr && !done->note.empty()) {
        add_space(6.0F);
        // The note may hold characters the font atlas lacks; the repaint brings a frame in which
        // they can be drawn.
        if (context.fonts().require_glyphs(done->note)) {
            context.request_repaint();
        }
        label(done->note, {FontFamily::Proportional, 11.0F, NOTE_TEXT}, LineAlign::Centred,
              {.name = {}, .id = {}, .live = true});
    }
    add_space(56.0F);
    if (!job.uninstall) {
        full_width_button_gap();
        if (styled_button(LAUNCH_PRODUCT_LABEL, "launch_btn", COLUMN_WIDTH, 44.0F, ButtonRole::Default).clicked) {
            // Uses the folder fixed when the job began, not the text in the path field, and
            // launches before asking the window to close.
            launch_product(job.folder);
            close_installer(context);
        }
        add_space(12.0F);
    }
    full_width_button_gap();
    // After an uninstallation it is the only way on.
    const ButtonRole exit_role = job.uninstall ? ButtonRole::Default : ButtonRole::Plain;
    if (styled_button("EXIT INSTALLER", "exit_btn", COLUMN_WIDTH, 40.0F, exit_role).clicked) {
        close_installer(context);
    }
}

// The framed error text: 16 points of margin on each side of a 312-point text column, so the
// box is 344 wide and reaches into the panel's margin.
void error_box(const std::string& message) {
    constexpr float SIDE = 16.0F;
    constexpr float TOP_BOTTOM = 12.0F;
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float top = layout_cursor().y;
    // The box's height is known only once the text has been wrapped, yet the box must lie under
    // it. So the text goes into channel 1 first, the box into channel 0 afterwards, and merging
    // puts channel 0 underneath.
    list->ChannelsSplit(2);
    list->ChannelsSetCurrent(1);
    set_layout_cursor(ImVec2(layout_cursor().x, top + TOP_BOTTOM));
    label(message, {FontFamily::Proportional, 12.0F, ERROR_TEXT}, LineAlign::Centred,
          {.name = {}, .id = {}, .live = true});
    // The label added the item spacing below itself; the box ends at the text.
    const float text_bottom = layout_cursor().y - ImGui::GetStyle().ItemSpacing.y;
    // With the top at 100 and 30 points of text, the text runs from 112 to 142 and the box from
    // 100 to 154.
    list->ChannelsSetCurrent(0);
    const Rect box{ImVec2(column_left() - SIDE, top),
                   ImVec2(column_left() + COLUMN_WIDTH + SIDE, text_bottom + TOP_BOTTOM)};
    // The panel clips its content half-way into its margin; the box goes further.
    const Rect window = window_rect();
    // Passing false replaces the current clip rectangle instead of intersecting with it; otherwise
    // the sides of the box would still be cut off.
    ImGui::PushClipRect(window.min, window.max, false);
    list->AddRectFilled(box.min, box.max, to_imgui(ERROR_BOX_FILL), 6.0F);
    add_rect_stroke(list, box, 6.0F, ERROR_BOX_BORDER, 1.0F);
    ImGui::PopClipRect();
    list->ChannelsMerge();
    log_shape("box", "error", box);
    // The label moved the cursor only past the text. Going back to the top and allocating the
    // box's full height puts the next item below the bottom margin; the width is cut back from 344
    // to 312, so the layout stays within the column.
    set_layout_cursor(ImVec2(column_left(), box.min.y));
    allocate_exact(box.size() - ImVec2(2 * SIDE, 0.0F));
}

void failure_screen(JobState& job, GuiContext& context, const std::string& message) {
    begin_screen("failed");
    add_space(40.0F);
    centre_next(56.0F);
    failure_badge();
    add_space(24.0F);
    spaced_label(job.uninstall ? "UNINSTALLATION FAILED" : "INSTALLATION FAILED",
                 {FontFamily::OutfitMedium, 12.0F, ERROR_RED}, /*live=*/true);
    add_space(16.0F);
    if (context.fonts().require_glyphs(message)) {
        context.request_repaint();
    }
    error_box(message);
    add_space(40.0F);
    full_width_button_gap();
    if (styled_button("GO BACK", "back_btn", COLUMN_WIDTH, 40.0F, ButtonRole::Default).clicked) {
        // Brings back the welcome screen on the next frame. The typed path and the shortcut choice
        // are kept elsewhere and stay as they were.
        job.status = Idle{};
    }
}

}  // namespace

std::string version_line(const std::optional<std::string>& latest_version) {
    // Either way the conditional yields a temporary string, which this reference keeps alive until
    // the function returns.
    const std::string& version = latest_version ? *latest_version : std::string(FALLBACK_VERSION);
    std::string spaced;
    // Steps by whole code points, so a multi-byte character is not torn apart. "1.2" becomes "1 .
    // 2 " here, and the trimming below removes the last space together with any white space the
    // version itself ended in.
    for (std::size_t i = 0; i < version.size();) {
        const std::size_t n = decode_utf8(version, i).length;
        spaced.append(version, i, n);
        spaced += ' ';
        i += n;
    }
    return "L A T E S T   V E R S I O N   " + trim_end(std::move(spaced));
}

void close_installer(GuiContext& context) {
    context.close_window();
}

void draw_screen(InstallerApp& app, GuiContext& context) {
    // Has to run before the frame's first widget, as does the check for the closing keys.
    prepare_keyboard_navigation();
    // On every screen; during a job the same as the window's close button, which stops it and
    // lets it clear up.
    if (close_keys_pressed()) {
        // Only asks for the window to close; the rest of this frame is still drawn.
        close_installer(context);
    }
    header(app.header);
    // The screen follows the status as it stands now; a button below that changes it shows
    // its effect from the next frame on.
    const JobStatus status = app.job.status;
    if (std::holds_alternative<Idle>(status)) {
        welcome_screen(app.launcher, app.welcome, app.settle, app.job, context);
    } else if (const auto* download = std::get_if<Downloading>(&status)) {
        progress_screen("download", 1, download->fraction, "DOWNLOADING PACKAGES",
                        counter_text(download->downloaded_mib, download->total_mib));
        // Drawn after the shared progress screen, so it stands below the counter and moves nothing
        // above it.
        if (download->resumed) {
            // The percentage starts where an earlier attempt stopped; this says why.
            label("Resuming download...", {FontFamily::Proportional, 11.0F, NOTE_TEXT});
        }
    } else if (const auto* extract = std::get_if<Extracting>(&status)) {
        // Both kinds of job pass through this status, and the `uninstall` flag alone decides the
        // screen's name and wording. An uninstallation starts here and so never shows the download
        // step.
        progress_screen(app.job.uninstall ? "uninstalling" : "extracting", 2, extract->fraction,
                        app.job.uninstall ? "UNINSTALLING SYSTEM" : "EXTRACTING AND CONFIGURING",
                        app.job.uninstall ? "Removing system files and shortcuts..."
                                          : "Registering system libraries and shortcuts...");
    } else if (std::holds_alternative<Done>(status)) {
        completion_screen(app.job, context);
    } else if (const auto* failed = std::get_if<Failed>(&status)) {
        failure_screen(app.job, context, failed->message);
    }
}

}  // namespace vornale
