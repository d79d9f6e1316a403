// Size classes, skin file names per screen, and the generated skin files
// themselves: every image the program reads is a real picture of the size
// its layout rect asks for, read through the toolkit's own loaders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/kx_file.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/layout_metrics.h"
#include "ui/toolkit/gfx_draw.h"
#include "ui/toolkit/gfx_image.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/ui_app.h"

namespace {

// A size class needs both sides to match, in either orientation: 240x320 is class 4, but 240x400
// gets class 0 and zeros throughout. The image folder name is set even then.
TEST(skin, size_configuration_by_screen) {
    struct {
        gfx_size screen;
        i32 size_class, f1, f2, f3, f4, f5, f6, scrollbar;
    } cases[] = {
        {{240, 320}, 4, 14, 12, 11, 13, 12, 12, 7},
        {{320, 240}, 4, 14, 12, 11, 13, 12, 12, 7},
        {{176, 208}, 4, 14, 12, 11, 13, 12, 12, 7},
        {{208, 176}, 4, 14, 12, 11, 13, 12, 12, 7},
        {{480, 800}, 5, 24, 19, 16, 23, 20, 25, 24},
        {{800, 480}, 5, 24, 19, 16, 23, 20, 25, 24},
        {{360, 640}, 0, 0, 0, 0, 0, 0, 0, 0},
        {{240, 400}, 0, 0, 0, 0, 0, 0, 0, 0},
        {{480, 640}, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.screen.width) + "x" + std::to_string(c.screen.height));
        app_size_config(&c.screen);
        // The word struct is required, because a function has the same name and would otherwise
        // hide the type. The call above fills the one shared configuration that this getter
        // returns.
        const struct app_size_config *s = app_size_config_get();
        EXPECT_EQ(c.size_class, s->size_class);
        EXPECT_EQ(c.f1, s->font_size_title);
        EXPECT_EQ(c.f2, s->font2);
        EXPECT_EQ(c.f3, s->font3);
        EXPECT_EQ(c.f4, s->font4);
        EXPECT_EQ(c.f5, s->font5);
        EXPECT_EQ(c.f6, s->font6);
        EXPECT_EQ(c.scrollbar, s->scrollbar_width);
        EXPECT_STREQ("images\\", s->image_dir_name);
    }
}

// Names do not follow one pattern: on 480x800 one slot has the size as a suffix, another has it
// before "_right", and select_background_left.bmp has none. An empty name does not mean an empty
// slot, as the navigator is still loaded from elsewhere.
TEST(skin, file_names_per_screen) {
    struct {
        gfx_size screen;
        i32 slot;
        const char *name; // "" : not read from the skin folder
    } cases[] = {
        {{240, 320}, SKIN_MENU_BTN, "menu_btn_240_320.bmp"},
        {{320, 240}, SKIN_MENU_BTN, "menu_btn_240_320.bmp"},
        {{240, 320}, SKIN_SELECT_NO, "select_no.bmp"},
        {{240, 320}, SKIN_BUTTON_BODY, "_btn_background_body.bmp"},
        {{240, 320}, SKIN_MARKUP_CHECKED, "minibrowser_check_240_320.bmp"},
        {{240, 320}, SKIN_SEARCH_TABLE_LEFT, "search_table_background_240_320_left.bmp"},
        {{240, 320}, SKIN_SEARCH_TABLE_MIDDLE, "search_table_background_240_320_mid.bmp"},
        {{240, 320}, SKIN_SELECT_BG_MIDDLE, "select_background_middle_240_320.bmp"},
        {{240, 400}, SKIN_TAB_SEARCH, "wimbel_btn_240_320.bmp"},
        {{176, 208}, SKIN_TAB_SEARCH, "wimbel_btn.bmp"},
        {{176, 208}, SKIN_SEARCH_TABLE_MIDDLE, "search_table_background_middle.bmp"},
        {{176, 208}, SKIN_SEARCH_EDIT_SELECT_MIDDLE, "search_edit_middle_select.bmp"},
        {{176, 208}, SKIN_LOGIN_RECT_SELECT_LEFT, "login_rect_select_left.bmp"},
        {{360, 640}, SKIN_TAB_PLAYER_SELECTED, "player_btn_select.bmp"},
        {{640, 360}, SKIN_SEARCH_TABLE_LEFT, ""},
        {{480, 800}, SKIN_SELECT_NO, "select_no_480_800.bmp"},
        {{800, 480}, SKIN_BUTTON_HEAD, "_btn_background_head_480_800.bmp"},
        {{480, 800}, SKIN_SEARCH_TABLE_RIGHT, "search_table_background_480_800_right.bmp"},
        {{480, 800}, SKIN_SELECT_BG_LEFT, "select_background_left.bmp"},
        {{480, 800}, SKIN_BLUE_BAR_MIDDLE, "blue_progressbar_middle_480_800.bmp"},
        {{480, 800}, SKIN_NAVIGATOR, ""},
        {{240, 320}, SKIN_VIP, ""},
        {{240, 320}, SKIN_MEMBER_AVATAR, ""},
    };
    for (const auto &c : cases) {
        char name[96];
        // Two steps: the screen picks a set, and the set with the slot gives the name. This is
        // looser than the size class, since 240x400 has no class but uses the 240 names.
        i32 set = skin_set_for_screen(c.screen.width, c.screen.height);
        skin_file_name(c.slot, set, name, sizeof name);
        EXPECT_STREQ(c.name, name) << c.screen.width << "x" << c.screen.height << " slot " << c.slot;
    }
    struct {
        gfx_size screen;
        const char *folder;
    } folders[] = {
        {{240, 320}, "image_240_320\\"}, {{176, 208}, "image_240_320\\"}, {{320, 240}, "image_240_320\\"},
        {{480, 800}, "image_480_800\\"}, {{800, 480}, "image_480_800\\"}, {{360, 640}, ""},
    };
    // The folder goes by yet another grouping: 176x208 has plain file names but shares the 240x320
    // folder, and 360x640 has no folder at all.
    for (const auto &f : folders)
        EXPECT_STREQ(f.folder, skin_folder_for_class(skin_size_class(f.screen.width, f.screen.height)))
            << f.screen.width << "x" << f.screen.height;
}

// Loads the generated resource folder of the build tree.
class skin_files : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both the home and the program folder point at the build tree, and both are set before
        // ce_paths_init, which derives the paths from them.
        setenv("BRIVANE_HOME", BRIVANE_BUILD_DIR, 1);
        kx_file_set_program_dir(BRIVANE_BUILD_DIR);
        ASSERT_EQ(0, ce_paths_init());
    }
    void TearDown() override {
        // Also runs after tests that have unloaded the skin themselves, so unloading has to bear
        // being called twice in a row.
        skin_unload();
        ce_paths_free();
        kx_file_set_program_dir(nullptr);
        unsetenv("BRIVANE_HOME");
    }
    static gfx_size size_of(const gfx_image *image) {
        gfx_size s{0, 0};
        // A missing picture gives 0x0, so it fails a size check instead of stopping the whole run.
        if (image != nullptr) gfx_image_size(image, &s);
        return s;
    }
    // Start-up's order for a screen: size class, layout, skin, background.
    static void start(gfx_size screen) {
        // The order matters: the layout has to be chosen before the relayout, which picks the
        // background for the screen and sets the metrics by its orientation.
        app_size_config(&screen);
        layout_metrics_select(&screen);
        skin_load(&screen);
        app_on_relayout(&screen);
    }
};

TEST_F(skin_files, every_slot_of_every_screen_loads_at_its_size) {
    const gfx_size screens[] = {{176, 208}, {240, 320}, {320, 240}, {360, 640}, {480, 800}, {800, 480}};
    for (gfx_size screen : screens) {
        SCOPED_TRACE(std::to_string(screen.width) + "x" + std::to_string(screen.height));
        start(screen);
        struct app_ui_state *ui = app_ui_state();
        const i32 set = skin_set_for_screen(screen.width, screen.height);
        for (i32 slot = 0; slot < SKIN_SLOT_COUNT; slot++) {
            // The avatar is the one slot left empty for all screens. The set without a table also
            // lacks the search table pieces, found as a range, so those slots have to stay next to
            // each other in the enum.
            bool expected = slot != SKIN_MEMBER_AVATAR;
            if (set == SKIN_SET_PLAIN_NO_TABLE && slot >= SKIN_SEARCH_TABLE_LEFT && slot <= SKIN_SEARCH_TABLE_RIGHT)
                expected = false;
            EXPECT_EQ(expected, ui->skin[slot] != nullptr) << "slot " << slot;
        }
        // The background is the screen's size and follows its orientation.
        gfx_size bg = size_of(ui->background);
        if (screen.width != 176) {
            EXPECT_EQ(screen.width, bg.width);
            EXPECT_EQ(screen.height, bg.height);
        } else {
            EXPECT_GT(bg.width, 0); // 176x208 shares the 240x320 picture
        }
        // Sizes from the rects the images are drawn into: the skin serves
        // both orientations, so each fits its rect in either.
        const struct {
            // The second number is an index into the layout rects: the place where the program
            // draws that picture.
            i32 slot, rect;
        } fits[] = {{SKIN_TAB_SEARCH, 53},       {SKIN_TAB_PLAYER_SELECTED, 56}, {SKIN_MENU_BTN, 4},
                    {SKIN_RETURN_BTN_DOWN, 5},   {SKIN_BLUE_BAR_LEFT, 24},       {SKIN_RED_BAR_RIGHT, 26},
                    {SKIN_SEARCH_BTN, 13},       {SKIN_LOGIN_BUTTON, 60},        {SKIN_LOGIN_ENTER_BTN, 68}};
        for (const auto &f : fits) {
            gfx_size got = size_of(ui->skin[f.slot]);
            for (i32 portrait : {1, 0}) {
                // A nonzero result means this screen has no layout for that orientation, so there
                // is nothing to measure and the pass is skipped.
                if (layout_metrics_set_orientation(portrait) != 0) continue;
                gfx_rect r = layout_rect(f.rect);
                // Checked as an upper bound because the pictures are centred in their rects and
                // may be smaller, but must not stick out.
                EXPECT_LE(got.width, r.right - r.left) << "slot " << f.slot << " portrait " << portrait;
                EXPECT_LE(got.height, r.bottom - r.top) << "slot " << f.slot << " portrait " << portrait;
            }
        }
        // The loop above leaves the metrics in the last orientation it tried, so they are set back
        // to the screen's own before more rects are read.
        app_on_relayout(&screen);
        gfx_rect tab = layout_rect(53), bar = layout_rect(24);
        // The tab picture has to fill at least four fifths of its rect's height; a rect 50 high
        // needs a picture of 40 or more. The bound above alone would let a tiny picture pass.
        EXPECT_GE(size_of(ui->skin[SKIN_TAB_SEARCH]).height, (tab.bottom - tab.top) * 4 / 5);
        // The bar pieces are compared for equality: they are drawn at their own height, so a
        // smaller one would leave a gap.
        EXPECT_EQ(bar.bottom - bar.top, size_of(ui->skin[SKIN_BLUE_BAR_LEFT]).height);
        EXPECT_EQ(bar.right - bar.left, size_of(ui->skin[SKIN_RED_BAR_RIGHT]).width);
        // Strips are 50 wide and keep their source's height; the plain sets'
        // task selection runs downwards, 92 high.
        EXPECT_EQ(50, size_of(ui->skin[SKIN_GREEN_BAR_MIDDLE]).width);
        EXPECT_EQ(bar.bottom - bar.top, size_of(ui->skin[SKIN_GREEN_BAR_MIDDLE]).height);
        bool plain = set == SKIN_SET_PLAIN || set == SKIN_SET_PLAIN_NO_TABLE;
        // The measured side changes with the set: the height in the plain sets, 92, and the width
        // in the others, 50.
        EXPECT_EQ(plain ? 92 : 50, plain ? size_of(ui->skin[SKIN_TASK_SELECT]).height
                                         : size_of(ui->skin[SKIN_TASK_SELECT]).width);
        // The navigator is drawn at 64 and halved for the 240 set.
        EXPECT_EQ(set == SKIN_SET_240 ? 32 : 64, size_of(ui->skin[SKIN_NAVIGATOR]).width);
        // Unloaded in each round, so the next screen's slots cannot be filled by pictures left
        // from this one.
        skin_unload();
    }
}

TEST_F(skin_files, rotation_swaps_background_and_metrics_only) {
    start({480, 800});
    struct app_ui_state *ui = app_ui_state();
    // The pointer is kept to show that rotation leaves the loaded picture in place, where
    // comparing sizes could not tell a reload.
    gfx_image *tab_before = ui->skin[SKIN_TAB_PLAYER];
    gfx_rect tab0 = layout_rect(53);
    EXPECT_EQ(735, tab0.top);

    gfx_size turned{800, 480};
    // Only the relayout runs on a rotation, not the whole start order, so the size class and the
    // skin stay as they were loaded.
    app_on_relayout(&turned);
    EXPECT_EQ(800, size_of(ui->background).width);
    // The tabs begin 60 above the lower edge of the 480 high screen; upright they began at 735 of
    // 800, which is 65 above it.
    EXPECT_EQ(420, layout_rect(53).top); // the tabs sit at the bottom of the wide screen
    EXPECT_EQ(tab_before, ui->skin[SKIN_TAB_PLAYER]);
    EXPECT_EQ(5, app_size_config_get()->size_class);

    // A width the program does not know: no background, metrics unchanged.
    gfx_size odd{1000, 480};
    // The background is dropped even though the layout refuses the width, so whoever draws it has
    // to expect a null picture.
    app_on_relayout(&odd);
    EXPECT_EQ(nullptr, ui->background);
    EXPECT_EQ(420, layout_rect(53).top);

    // 176x208 turned to 208 wide changes nothing but the freed background.
    start({176, 208});
    gfx_size turned_small{208, 176};
    app_on_relayout(&turned_small);
    // 182 is the tab row's top for the 208 high screen, and the layout still counts as upright
    // although the screen is now wider than high.
    EXPECT_EQ(182, layout_rect(53).top);
    EXPECT_EQ(1, layout_metrics_is_portrait());
}

TEST_F(skin_files, other_generated_files_are_real) {
    // Relative device paths with backslashes, found below the build folder that SetUp made the
    // program folder.
    const char *jpegs[] = {"resource\\image_240_320\\logo_portrait.jpg", "resource\\image_240_320\\logo_portrait_cross.jpg",
                           "resource\\image_480_800\\player_background_cross.jpg", "resource\\member\\vip.jpg"};
    for (const char *p : jpegs) {
        bitmap *bm = bitmap_read_jpeg(p);
        EXPECT_NE(nullptr, bm) << p;
        // The readers hand over a bitmap that the caller has to free, and give null for a file
        // they cannot read.
        if (bm != nullptr) bitmap_free(bm);
    }
    bitmap *frame = bitmap_read_png("resource\\member\\photo_frame.png");
    // This one has to stop the test, because the width is read through the pointer on the next
    // line.
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(72, frame->width);
    bitmap_free(frame);
    for (const char *p : {"resource\\image_480_800\\player_play_down_480_800.bmp",
                          "resource\\image_240_320\\player_play_240_320.bmp", "resource\\player_laba.bmp",
                          "resource\\member\\vip_level6.bmp"}) {
        bitmap *bm = bitmap_read_bmp(p);
        EXPECT_NE(nullptr, bm) << p;
        if (bm != nullptr) bitmap_free(bm);
    }
    // The completion sound is a PCM WAV.
    std::string wav;
    {
        // Opened as a plain host file, with the macro and the literal joined at compile time, so
        // this check does not pass through the program's own file layer.
        FILE *f = std::fopen(BRIVANE_BUILD_DIR "/resource/audios/download-complete.wav", "rb");
        ASSERT_NE(nullptr, f);
        char buf[44];
        // 44 bytes is the length of the usual WAV header, so a shorter file fails here, before its
        // tags are looked at.
        ASSERT_EQ(44u, std::fread(buf, 1, 44, f));
        std::fclose(f);
        wav.assign(buf, 44);
    }
    EXPECT_EQ("RIFF", wav.substr(0, 4));
    // Bytes 4 to 7 hold the file's length and are skipped. "WAVE" stands at 8 and the "fmt " tag,
    // with its space, at 12.
    EXPECT_EQ("WAVEfmt ", wav.substr(8, 8));
}

} // namespace

namespace {

// Bars as the pages draw them: left piece, middle strip tiled, right piece.
void draw_bar(gfx_image *surface, gfx_image *const *pieces, gfx_rect r) {
    // The three pieces are neighbouring skin slots, so callers pass the address of the left one,
    // and the enum has to keep left, middle and right in a row. The ends keep their own size and
    // the middle takes the rest: in a bar from 0 to 100 with ends 4 wide, the strip is tiled from
    // 4 to 96.
    gfx_size l{0, 0}, rt{0, 0};
    gfx_image_size(pieces[0], &l);
    gfx_image_size(pieces[2], &rt);
    gfx_rect left{r.left, r.top, r.left + l.width, r.top + l.height};
    gfx_rect right{r.right - rt.width, r.top, r.right, r.top + rt.height};
    gfx_rect mid{left.right, r.top, right.left, r.bottom};
    gfx_blit(surface, pieces[0], &left, nullptr, 255, 6);
    gfx_blit_tiled(surface, pieces[1], &mid, nullptr, 255, 6);
    gfx_blit(surface, pieces[2], &right, nullptr, 255, 6);
}

void draw_centred(gfx_image *surface, gfx_image *image, gfx_rect r) {
    gfx_size s{0, 0};
    gfx_image_size(image, &s);
    // The picture is not scaled: one 20 wide in a rect 50 wide starts 15 from its left edge. A
    // larger one would stick out on both sides. The far corner is filled in afterwards, once the
    // near one is known.
    gfx_rect d{r.left + (r.right - r.left - s.width) / 2, r.top + (r.bottom - r.top - s.height) / 2, 0, 0};
    d.right = d.left + s.width;
    d.bottom = d.top + s.height;
    gfx_blit(surface, image, &d, nullptr, 255, 6);
}

u32 pixel(const gfx_image *image, i32 x, i32 y) {
    const bitmap *bm = image->bmp;
    // Reads four bytes per pixel, so it fits only 32-bit pictures such as the canvas below. The
    // top byte is forced on, so the comparison is about the colour and not about the alpha that
    // drawing left behind.
    return *reinterpret_cast<const u32 *>(bm->pixels + (size_t)y * bm->stride + (size_t)x * 4) | 0xff000000u;
}

} // namespace

// The skin put together the way the main window and the downloading tab
// draw it, written out as a picture to look at; the selected tab and the
// progress fill show the skin's blue over the page.
TEST_F(skin_files, composed_screen_shows_the_skin) {
    for (gfx_size screen : {gfx_size{240, 320}, gfx_size{480, 800}, gfx_size{800, 480}}) {
        SCOPED_TRACE(std::to_string(screen.width) + "x" + std::to_string(screen.height));
        start(screen);
        struct app_ui_state *ui = app_ui_state();
        // The canvas has to be 32-bit for pixel() and for the picture file, and drawable because
        // everything below is drawn into it.
        gfx_image *canvas = gfx_image_create_blank(&screen, 32, GFX_IMAGE_SOURCE | GFX_IMAGE_DRAWABLE);
        ASSERT_NE(nullptr, canvas);
        gfx_blit(canvas, ui->background, nullptr, nullptr, 255, 6);
        gfx_rect panel = layout_rect(3);
        // The panel's rect counts from below the area of rect 0, so it is moved down by that
        // area's lower edge.
        gfx_rect_offset(&panel, 0, layout_rect(0).bottom);
        gfx_brush white{0xffffffff, GFX_BRUSH_SOLID, nullptr};
        gfx_pen edge{0xffffffff, GFX_PEN_SOLID, 1}; // the fill needs a pen too
        gfx_round_rect(canvas, &white, &edge, panel.left, panel.top, panel.right - panel.left,
                       panel.bottom - panel.top, 4, 4);
        // Downloading header bar and two rows: a running one and a failed one.
        gfx_rect page = layout_rect(1), bar = layout_rect(35);
        // Rects inside a page count from the page's corner and are moved by it before drawing on
        // the whole screen. The rows below do the same with the list.
        gfx_rect_offset(&bar, page.left, page.top);
        draw_bar(canvas, &ui->skin[SKIN_TITLE_BG_LEFT], bar);
        gfx_rect list = layout_rect(36), row = layout_rect(17);
        gfx_rect_offset(&row, list.left, list.top);
        // The row's own width is replaced by the list's right edge, so the selection reaches
        // across the whole list.
        row.right = list.right;
        draw_bar(canvas, &ui->skin[SKIN_SELECT_BG_LEFT], row);
        for (i32 i = 0; i < 2; i++) {
            gfx_rect icon = layout_rect(i == 0 ? 72 : 71);
            // The second row starts where the first one ends, and the icon and bar rects, which
            // count from the row's top, are moved by this value.
            i32 top = i == 0 ? row.top : row.bottom;
            gfx_rect_offset(&icon, list.left, top);
            draw_centred(canvas, ui->skin[i == 0 ? SKIN_TASK_TYPE_MUSIC : SKIN_TASK_TYPE_SOFTWARE], icon);
            // The running and the failed row have separate layouts, rects 24 to 26 and 21 to 23.
            // The track runs from the left edge of the first piece to the right edge of the last.
            gfx_rect l = layout_rect(i == 0 ? 24 : 21), r = layout_rect(i == 0 ? 26 : 23);
            gfx_rect track{l.left + list.left, l.top + top, r.right + list.left, l.bottom + top};
            draw_bar(canvas, &ui->skin[SKIN_EMPTY_BAR_LEFT], track);
            gfx_rect fill = track;
            // The fill is a share of the track's width: on a track 200 wide, 62 percent fills 124
            // and 35 percent fills 70. Multiplying before dividing keeps the whole-number result
            // from falling to 0.
            fill.right = fill.left + (track.right - track.left) * (i == 0 ? 62 : 35) / 100;
            draw_bar(canvas, &ui->skin[i == 0 ? SKIN_BLUE_BAR_LEFT : SKIN_RED_BAR_LEFT], fill);
        }
        // Soft keys and tabs, tab 1 selected.
        draw_centred(canvas, ui->skin[SKIN_MENU_BTN], layout_rect(4));
        draw_centred(canvas, ui->skin[SKIN_RETURN_BTN], layout_rect(5));
        const i32 normal[] = {SKIN_TAB_SEARCH, SKIN_TAB_DOWNLOADING, SKIN_TAB_FINISHED, SKIN_TAB_PLAYER};
        const i32 chosen[] = {SKIN_TAB_SEARCH_SELECTED, SKIN_TAB_DOWNLOADING_SELECTED, SKIN_TAB_FINISHED_SELECTED,
                              SKIN_TAB_PLAYER_SELECTED};
        // Tab t is drawn in rect 53 + t, so the chosen tab 1 lies in rect 54, which is where its
        // colour is read below.
        for (i32 t = 0; t < 4; t++) draw_centred(canvas, ui->skin[t == 1 ? chosen[t] : normal[t]], layout_rect(53 + t));

        // An existing folder is no error here, so the first run and later ones behave alike.
        std::filesystem::create_directories(BRIVANE_SCREENS_DIR);
        std::string out = std::string(BRIVANE_SCREENS_DIR) + "/skin-" + std::to_string(screen.width) + "x" +
                          std::to_string(screen.height) + ".png";
        EXPECT_EQ(0, bitmap_write_png(canvas->bmp, out.c_str()));

        // The selected tab's pill is the skin's blue; the running row's fill too.
        gfx_rect tab = layout_rect(54);
        // Reads a third of the tab's width left of its centre, halfway down, to hit the pill
        // beside its symbol. In a tab from 0 to 60 that is x = 10.
        u32 c = pixel(canvas, (tab.left + tab.right) / 2 - (tab.right - tab.left) / 3, (tab.top + tab.bottom) / 2);
        EXPECT_EQ(0xff2f80edu, c) << std::hex << c;
        gfx_rect l = layout_rect(24);
        // Two pixels past the left end piece, halfway down the bar, the point lies on the tiled
        // strip of the fill and not on a rounded end or on the empty track.
        u32 f = pixel(canvas, list.left + l.right + 2, row.top + (l.top + l.bottom) / 2);
        EXPECT_EQ(0xff2f80edu, f) << std::hex << f;
        // The canvas belongs to the test and the skin to the shared state, so they are released
        // separately before the next screen is loaded.
        gfx_image_free(canvas);
        skin_unload();
    }
}
