// The small widgets on the null host: button, labels and their marquee, the
// edit box with a scripted dialog, check box, progress bar and scrollbar.
#include <cstring>
#include <string>

#include "base/kx_codepage.h"
#include "tests/toolkit/toolkit_test_support.h"
#include "tests/toolkit/ui_fixture.h"
#include "ui/toolkit/controls.h"
#include "ui/toolkit/scrollbar.h"

namespace {

// Fixture that adds pixel reading to the window fixture. The tests create widgets on win, drive
// them with setters or input messages, and read the drawn result back from the frame. After a
// setter or a raw host message, pump() has to run before frame_pixel is trusted to show the
// change.
struct controls : ui_window_fixture {
    // Frame pixels of a screen rect, row by row.
    static std::vector<u32> area(gfx_rect r) {
        // Right and bottom are exclusive, so a 100 x 20 rect yields 2000 values. The row-by-row
        // order lets two areas of the same size be compared with one equality, wherever they lie
        // in the frame.
        std::vector<u32> px;
        for (i32 y = r.top; y < r.bottom; y++)
            for (i32 x = r.left; x < r.right; x++) px.push_back(frame_pixel(x, y));
        return px;
    }
    static int count_colour(gfx_rect r, u32 colour) {
        int n = 0;
        // The comparison adds 0 or 1. It covers the whole 32-bit pixel, so a colour passed without
        // its alpha byte matches nothing drawn opaque.
        for (u32 p : area(r)) n += p == colour;
        return n;
    }
};

TEST_F(controls, progress_text_is_the_value_with_a_percent_sign) {
    // The formatter prints the number as it stands: -3 gives "-3%", with no clamping and none of
    // the wrapping that the bar applies to its fill.
    struct {
        i32 value;
        const char *text;
    } cases[] = {{57, "57%"}, {0, "0%"}, {100, "100%"}, {-3, "-3%"}};
    for (auto &c : cases) {
        char buf[16] = "";
        EXPECT_EQ(0, progress_format(c.value, buf, sizeof buf));
        EXPECT_STREQ(c.text, buf);
    }
}

TEST_F(controls, progress_bar_fills_by_value_modulo_101) {
    // 100 x 20: a horizontal bar; 20 x 100: a vertical one filling downwards.
    progress_bar *wide = progress_create(10, &win->w, ptr_rect(10, 10, 110, 30), 1, 0, 0);
    progress_bar *tall = progress_create(11, &win->w, ptr_rect(150, 10, 170, 110), 1, 0, 0);
    ASSERT_NE(nullptr, wide);
    ASSERT_NE(nullptr, tall);
    // The fill is value modulo 101 in percent: 100 stays 100 and fills the bar, 101 wraps to 0 and
    // empties it, 151 wraps to 50 and behaves like 50. Probes near both ends tell the three states
    // apart.
    struct {
        i32 value;
        u32 left, right; // wide bar at inner x 3 and 95
        u32 top, bottom; // tall bar at inner y 3 and 95
    } cases[] = {
        {100, PROGRESS_BAR_BLUE, PROGRESS_BAR_BLUE, PROGRESS_BAR_BLUE, PROGRESS_BAR_BLUE},
        {101, CONTROL_GREY, CONTROL_GREY, CONTROL_GREY, CONTROL_GREY},
        {50, PROGRESS_BAR_BLUE, CONTROL_GREY, PROGRESS_BAR_BLUE, CONTROL_GREY},
        {151, PROGRESS_BAR_BLUE, CONTROL_GREY, PROGRESS_BAR_BLUE, CONTROL_GREY},
    };
    for (auto &c : cases) {
        progress_set_value(wide, c.value);
        progress_set_value(tall, c.value);
        pump();
        // The getter reports the raw value, 101 or 151, and not the wrapped one, so the modulo
        // must stay in the drawing.
        EXPECT_EQ(c.value, progress_get_value(wide));
        // Inner x 3 of the wide bar is frame x 10 + 3 = 13, and inner x 95 is 105. The tall bar
        // starts at y 10, so the same offsets give y 13 and 105.
        EXPECT_EQ(c.left, frame_pixel(13, 12)) << c.value;
        EXPECT_EQ(c.right, frame_pixel(105, 12)) << c.value;
        EXPECT_EQ(c.top, frame_pixel(152, 13)) << c.value;
        EXPECT_EQ(c.bottom, frame_pixel(152, 105)) << c.value;
    }
    // Outline: text colour on the left and top edges.
    EXPECT_EQ(0xff000000u, frame_pixel(10, 20));
    EXPECT_EQ(0xff000000u, frame_pixel(50, 10));
    // A null bar reads as 1, which a caller can't tell from a bar whose value really is 1.
    EXPECT_EQ(1, progress_get_value(nullptr));
}

TEST_F(controls, checkbox_toggles_once_per_click_or_space_press_and_draws_its_tick) {
    checkbox *box = checkbox_create(10, &win->w, ptr_rect(20, 20, 120, 40), 1, 0, "remember");
    ASSERT_NE(nullptr, box);
    pump();
    const gfx_rect tick = {24, 24, 32, 32}; // inside the white square
    // With the box unchecked the square holds no black at all, so the black pixels counted after
    // the click can come from the tick alone.
    EXPECT_EQ(0, count_colour(tick, 0xff000000u));
    EXPECT_EQ(0xffffffffu, frame_pixel(31, 24));
    click(25, 25);
    EXPECT_EQ(1, checkbox_is_checked(box));
    // A lower bound instead of an exact count leaves the shape of the tick free to change.
    EXPECT_GT(count_colour(tick, 0xff000000u), 10);
    widget_set_focus(&box->w);
    // Two presses must go from 1 to 0 and back to 1. A press handled twice would leave the state
    // at 1 and fail the first of these checks.
    key(' ');
    EXPECT_EQ(0, checkbox_is_checked(box));
    key(' ');
    EXPECT_EQ(1, checkbox_is_checked(box));
    checkbox_set_checked(box, 7); // anything but 1 toggles to 1
    click(25, 25);
    EXPECT_EQ(1, checkbox_is_checked(box));
    // Disabled: the square turns grey with a white outline.
    widget_set_enabled(&box->w, 0);
    checkbox_set_checked(box, 0);
    widget_invalidate(&box->w);
    pump();
    // The same pixel was white while the box was enabled.
    EXPECT_EQ(CONTROL_GREY, frame_pixel(31, 24));
    EXPECT_EQ(0xffffffffu, frame_pixel(23, 23));

    char text[16] = "";
    EXPECT_EQ(8, checkbox_get_text_length(box));
    EXPECT_EQ(0, checkbox_get_text(box, text));
    EXPECT_STREQ("remember", text);
    checkbox *bare = checkbox_create(11, &win->w, ptr_rect(20, 50, 120, 70), 1, 0, nullptr);
    // A box created without text has length -1, and reading its text returns 1 instead of 0. The
    // button below differs: with no text it also has length -1, but its getter succeeds and gives
    // an empty string.
    EXPECT_EQ(-1, checkbox_get_text_length(bare));
    EXPECT_EQ(1, checkbox_get_text(bare, text));
}

TEST_F(controls, button_is_pressed_while_held_and_draws_its_frame) {
    button *b = button_create(10, &win->w, ptr_rect(20, 20, 100, 50), 1, 0, nullptr);
    ASSERT_NE(nullptr, b);
    pump();
    EXPECT_EQ(0xff777777u, frame_pixel(21, 35));
    // Raw down and up messages are used in place of click(), because the pressed style and frame
    // exist only between the two and have to be seen there.
    host_null_mouse(HOST_WM_LBUTTONDOWN, 40, 30);
    pump();
    EXPECT_TRUE(widget_has_style(&b->w, BUTTON_STYLE_PRESSED));
    // The mask drops the alpha byte, so only the colour channels must be black. This pixel was
    // 0xff777777 before the press.
    EXPECT_EQ(0x00000000u, frame_pixel(21, 35) & 0xffffff);
    host_null_mouse(HOST_WM_LBUTTONUP, 40, 30);
    pump();
    EXPECT_FALSE(widget_has_style(&b->w, BUTTON_STYLE_PRESSED));
    // Focused after the click: a dotted frame inset by min(80, 30) / 5 = 6.
    EXPECT_TRUE(widget_has_focus(&b->w));
    // The button starts at (20, 20), so an inset of 6 puts the corner of the dotted frame at (26,
    // 26), and that corner is one of the dots set.
    EXPECT_EQ(0xff000000u, frame_pixel(26, 26));

    // The buffer starts as "x", so the empty string found afterwards proves that the getter wrote
    // a terminator even though the button has no text.
    char text[16] = "x";
    EXPECT_EQ(-1, button_get_text_length(b));
    EXPECT_EQ(0, button_get_text(b, text));
    EXPECT_STREQ("", text);
    button_set_text(b, "OK");
    EXPECT_EQ(2, button_get_text_length(b));
    EXPECT_EQ(0, button_get_text(b, text));
    EXPECT_STREQ("OK", text);
    EXPECT_EQ(1, button_get_text(b, nullptr));
}

TEST_F(controls, password_label_shows_one_star_per_byte) {
    const std::string two_bytes = gbk("中");
    ASSERT_EQ(2u, two_bytes.size());
    // Two GBK bytes and one ASCII byte make three bytes, so the password label has to look exactly
    // like a plain label of the same size showing "***".
    label *pw = label_create_password(10, &win->w, ptr_rect(10, 10, 110, 30), 1, 0, (two_bytes + "a").c_str());
    label *plain = label_create(11, &win->w, ptr_rect(10, 40, 110, 60), 1, 0, "***");
    ASSERT_NE(nullptr, pw);
    ASSERT_NE(nullptr, plain);
    pump();
    EXPECT_EQ(area(rect(10, 10, 110, 30)), area(rect(10, 40, 110, 60)));
    // The rect is 96 x 16 pixels. If neither label drew its text, the comparison above would still
    // hold; requiring fewer white pixels than the full 1536 rules that out.
    EXPECT_LT(count_colour(rect(12, 12, 108, 28), 0xffffffffu), 96 * 16); // the stars have ink

    char buf[8] = {};
    // Length and text come from the stored bytes, not from the stars, so masking is purely a
    // matter of drawing.
    EXPECT_EQ(3, label_get_text_length(pw));
    EXPECT_EQ(0, label_get_text(pw, buf, 2)); // at most max bytes, no terminator
    EXPECT_EQ(two_bytes, std::string(buf));
    EXPECT_EQ(1, label_set_text(pw, nullptr));
    EXPECT_EQ(-1, label_get_text_length(nullptr));
}

TEST_F(controls, label_styles_draw_background_and_sunken_frame) {
    // Both labels have empty text, so no glyph can cover the sampled pixels and they show the
    // background and frame alone.
    label *flat = label_create(10, &win->w, ptr_rect(10, 10, 110, 30), 1, LABEL_STYLE_NO_BACKGROUND, "");
    label *sunk = label_create(11, &win->w, ptr_rect(10, 40, 110, 60), 1, LABEL_STYLE_SUNKEN, "");
    widget_set_background_colour(&sunk->w, 0xff00ff00);
    pump();
    EXPECT_EQ(WIDGET_DEFAULT_FILL, frame_pixel(50, 20)); // the window shows through
    EXPECT_EQ(0xff000000u, frame_pixel(10, 50));          // black left edge
    EXPECT_EQ(0xff000000u, frame_pixel(50, 40));          // black top edge
    // From the left edge inwards the sunken frame is black at x 10 and grey at x 11; the label's
    // own green shows further in.
    EXPECT_EQ(CONTROL_GREY, frame_pixel(11, 50));         // the inner rectangle
    EXPECT_EQ(0xff00ff00u, frame_pixel(50, 50));          // background inside
    (void)flat;
}

// Fixture for scrolling labels. make() gives a 60-pixel-wide label that has the focus and has been
// through one pump; tick() then moves the null host's clock by exactly one marquee period, so a
// test can count steps without real time passing.
struct marquee : controls {
    label *make(const std::string &text) {
        label *l = label_create(10, &win->w, ptr_rect(10, 10, 70, 30), 1, 0, text.c_str());
        EXPECT_NE(nullptr, l);
        widget_set_focus(&l->w);
        pump();
        return l;
    }
    void tick() {
        host_null_advance(LABEL_MARQUEE_MS);
        pump();
    }
    // Asks the timer registry for the pair of widget and timer id, which shows whether the timer
    // is registered without waiting for it to fire.
    bool timer_running(label *l) { return ce_timer_registry_find(app->timers, &l->w, LABEL_MARQUEE_TIMER) != 0; }
};

TEST_F(marquee, long_text_scrolls_by_whole_gbk_characters_and_starts_over) {
    // One ASCII byte first, so a plain two-byte step would land inside a character.
    std::string text = "a";
    for (int i = 0; i < 12; i++) text += gbk("斐");
    label *l = make(text);
    EXPECT_TRUE(timer_running(l));
    std::vector<i32> offsets;
    // The text is 1 + 12 * 2 = 25 bytes. Going 3, 5, 7 and so on, the 11th tick would reach 23 and
    // the 12th would reach the end, so 14 ticks are enough to force a restart.
    for (int i = 0; i < 14; i++) {
        tick();
        offsets.push_back(l->offset);
    }
    EXPECT_EQ(3, offsets[0]); // 'a' and one character
    EXPECT_EQ(5, offsets[1]);
    bool restarted = false;
    for (size_t i = 0; i < offsets.size(); i++) {
        // Characters start at byte 0, 1, 3, 5 and so on up to 23. A valid offset is therefore 0 or
        // odd, and an even one would point at the second byte of a GBK pair.
        EXPECT_TRUE(offsets[i] == 0 || offsets[i] % 2 == 1) << "offset " << offsets[i] << " splits a character";
        EXPECT_LT(offsets[i], (i32)text.size());
        if (offsets[i] == 0) restarted = true;
    }
    EXPECT_TRUE(restarted); // once the rest is narrow enough it starts over
}

TEST_F(marquee, fitting_text_keeps_still_and_empty_text_stops_the_timer) {
    label *l = make("ok");
    tick();
    tick();
    EXPECT_EQ(0, l->offset);
    EXPECT_TRUE(timer_running(l)); // keeps firing while the text is not empty
    // The focus leaves; a long text keeps scrolling on the running timer.
    std::string text;
    for (int i = 0; i < 12; i++) text += gbk("澜");
    label_set_text(l, text.c_str());
    widget_set_focus(&win->w);
    tick();
    // This text starts with a two-byte character, so the first step is 2; the mixed text in the
    // test above starts with 'a' and steps to 3.
    EXPECT_EQ(2, l->offset);
    label_set_text(l, "");
    // The timer is checked after one more tick with the empty text, and the offset, 2 until now,
    // has to be back at 0.
    tick();
    EXPECT_FALSE(timer_running(l));
    EXPECT_EQ(0, l->offset);
}

// Replaces the input dialog with a script. The edit box takes a plain function pointer, so the
// script and what it saw live in static members; these outlast a test, which is why answer and ok
// are set before the edit that uses them.
struct scripted_dialog {
    static inline int calls = 0;
    static inline i32 seen_max = 0;
    static inline std::string seen_text, seen_prompt, answer;
    static inline i32 ok = 1;
    static i32 run(char *buffer, i32 *length, const char *prompt, i32, i32 max) {
        calls++;
        seen_max = max;
        // length works both ways: it arrives as the byte count of the current text and leaves as
        // that of the answer. Copying by count means no terminator is relied on.
        seen_text.assign(buffer, (size_t)*length);
        seen_prompt = prompt;
        // Cancelling returns before buffer and length are touched.
        if (!ok) return 0;
        std::memcpy(buffer, answer.data(), answer.size());
        *length = (i32)answer.size();
        return 1;
    }
};

TEST_F(controls, editbox_edit_runs_the_dialog_and_reports_begin_and_end) {
    editbox_set_input_dialog(scripted_dialog::run);
    editbox *box = editbox_create(10, &win->w, ptr_rect(10, 10, 200, 30), 1, 0, "old", EDITBOX_INPUT_TEXT);
    ASSERT_NE(nullptr, box);
    EXPECT_EQ(WIDGET_KIND_EDITBOX, box->l.w.kind);
    // Both events go to one recorder, so seen() keeps their order as well as their values.
    for (i32 id : {UI_EV_EDIT_BEGIN, UI_EV_EDIT_END}) ui_event_connect(&box->l.w, id, nullptr, record_value, 0);

    scripted_dialog::answer = "new text";
    scripted_dialog::ok = 1;
    // An accepted edit returns 1 and a cancelled one 2, while the end event carries 1 or 0 for the
    // same outcomes.
    EXPECT_EQ(1, editbox_edit(box, "Name"));
    EXPECT_EQ(EDITBOX_DEFAULT_MAX, scripted_dialog::seen_max); // no limit set: 4096
    EXPECT_EQ("old", scripted_dialog::seen_text);
    EXPECT_EQ("Name", scripted_dialog::seen_prompt);
    char buf[32] = {};
    EXPECT_EQ(0, editbox_get_text(box, buf, sizeof buf));
    EXPECT_STREQ("new text", buf);
    ASSERT_EQ(2u, seen().size());
    EXPECT_EQ(UI_EV_EDIT_BEGIN, seen()[0].id);
    EXPECT_EQ(UI_EV_EDIT_END, seen()[1].id);
    EXPECT_EQ(1, seen()[1].value);

    // A limit cuts the text handed over at a character boundary.
    seen().clear();
    editbox_set_text(box, ("x" + gbk("斐澜")).c_str());
    // The text is 1 + 2 + 2 = 5 bytes. A plain cut at 4 would split the second character, so the
    // dialog gets 3 bytes, though it is still told that the maximum is 4.
    EXPECT_EQ(0, editbox_set_max_length(box, 4));
    scripted_dialog::ok = 0;
    EXPECT_EQ(2, editbox_edit(box, nullptr));
    EXPECT_EQ(4, scripted_dialog::seen_max);
    EXPECT_EQ("x" + gbk("斐"), scripted_dialog::seen_text);
    // All 5 bytes are still there: neither setting the limit nor the shortened copy given to the
    // dialog changes the box's own text.
    EXPECT_EQ(5, editbox_get_text_length(box)); // cancel keeps the text
    ASSERT_EQ(2u, seen().size());
    EXPECT_EQ(0, seen()[1].value);
    EXPECT_EQ(-1, editbox_set_max_length(nullptr, 3));
    // The hook is set apart from any box, so it is cleared here to keep the script out of later
    // tests.
    editbox_set_input_dialog(nullptr);
}

// Collects what the scrollbar asks for. Page codes and drag distances arrive through the same
// parameter, so the tests clear the list between the two kinds of input.
struct scroll_log {
    static inline std::vector<i32> requests;
    static i32 record(widget *, i32 request) {
        requests.push_back(request);
        return 0;
    }
};

TEST_F(controls, scrollbar_pages_on_either_side_and_drags_from_the_press_point) {
    scrollbar *bar = scrollbar_create(10, &win->w, ptr_rect(200, 0, 207, 100), 1, SCROLLBAR_STYLE_THIN);
    ASSERT_NE(nullptr, bar);
    scrollbar_set_callback(bar, scroll_log::record);
    // The bar is 100 pixels high and the range runs to 100, so one unit is one pixel and the thumb
    // covers y 40 to 60.
    scrollbar_set_range(bar, 40, 60);
    scroll_log::requests.clear();
    click(203, 10); // above the thumb
    click(203, 90); // below it
    EXPECT_EQ((std::vector<i32>{SCROLL_PAGE_BACK, SCROLL_PAGE_FORWARD}), scroll_log::requests);
    scroll_log::requests.clear();
    host_null_mouse(HOST_WM_LBUTTONDOWN, 203, 50);
    host_null_mouse(HOST_WM_MOUSEMOVE, 203, 60);
    host_null_mouse(HOST_WM_MOUSEMOVE, 203, 70);
    pump();
    // Distances are measured from the press at y 50, giving 10 and then 20. Measured from the
    // previous move they would be 10 and 10.
    EXPECT_EQ((std::vector<i32>{10, 20}), scroll_log::requests);
    EXPECT_EQ(60, bar->shown_start); // the thumb follows, the range does not
    EXPECT_EQ(40, bar->start);
    host_null_mouse(HOST_WM_MOUSEMOVE, 203, 99); // pushed back inside 0..100
    pump();
    // The move to 99 is 49 from the press, which would put the thumb at 89 to 109. It is pushed
    // back by 9 and keeps its length of 20.
    EXPECT_EQ(80, bar->shown_start);
    EXPECT_EQ(100, bar->shown_end);
    host_null_mouse(HOST_WM_LBUTTONUP, 203, 99);
    pump();
    EXPECT_EQ(0, bar->dragging);
    // The callback never set a new range, so releasing the button returns the thumb to the real
    // start, 40.
    EXPECT_EQ(40, bar->shown_start);

    i32 s = 0, e = 0;
    // Both ends are clamped to 0..100 when the range is set.
    scrollbar_set_range(bar, -5, 120);
    EXPECT_EQ(0, scrollbar_get_range(bar, &s, &e));
    EXPECT_EQ(0, s);
    EXPECT_EQ(100, e);
}

TEST_F(controls, scrollbar_draws_track_and_thumb_only_when_enabled_and_thin) {
    scrollbar *thin = scrollbar_create(10, &win->w, ptr_rect(200, 0, 207, 102), 1, SCROLLBAR_STYLE_THIN);
    scrollbar *plain = scrollbar_create(11, &win->w, ptr_rect(220, 0, 227, 102), 1, 0);
    scrollbar_set_range(thin, 50, 100);
    pump();
    EXPECT_EQ(SCROLLBAR_TRACK, frame_pixel(203, 20));
    EXPECT_EQ(SCROLLBAR_THUMB, frame_pixel(203, 75));
    // Without the thin style neither track nor thumb is drawn, and the window's fill shows
    // through.
    EXPECT_EQ(WIDGET_DEFAULT_FILL, frame_pixel(223, 20));
    widget_set_enabled(&thin->w, 0);
    widget_invalidate(&thin->w);
    pump();
    EXPECT_EQ(WIDGET_DEFAULT_FILL, frame_pixel(203, 20));
    (void)plain;
}

} // namespace
