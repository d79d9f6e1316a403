// The toolkit on the null host: routing of mouse and keys, capture and click,
// focus and Tab order, modal chains, key bindings, timers and rotation.
#include <atomic>
#include <thread>

#include "tests/test_support.h"
#include "tests/toolkit/ui_fixture.h"

namespace {

using ui_routing = ui_fixture;

// The children overlap from 60 to 110 on both axes, so a press there shows which of the two wins.
// Each record carries the widget's tag and the point relative to that widget's top-left corner.
TEST_F(ui_routing, mouse_reaches_the_higher_layer_child_in_its_own_coordinates) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *low = make_child(10, &win->w, rect(10, 10, 110, 110));
    widget *high = make_child(11, &win->w, rect(60, 60, 160, 160));
    widget_set_layer(high, 5);
    for (widget *w : {low, high}) ui_event_connect(w, UI_EV_LBUTTON_DOWN, nullptr, record_mouse, 0);
    // Less the higher child's origin of (60, 60), this point becomes the (20, 10) checked below.
    click(80, 70);   // both overlap here
    click(20, 30);   // only the lower one
    click(160, 160); // the bottom-right edge belongs to the widget
    ASSERT_EQ(3u, seen().size());
    EXPECT_EQ(11u, seen()[0].widget_tag);
    EXPECT_EQ(20, seen()[0].x);
    EXPECT_EQ(10, seen()[0].y);
    EXPECT_EQ(10u, seen()[1].widget_tag);
    EXPECT_EQ(11u, seen()[2].widget_tag);
    // 160 - 60 = 100, the full width of the rectangle: hit testing counts the right and bottom
    // edges as inside.
    EXPECT_EQ(100, seen()[2].x);
}

TEST_F(ui_routing, disabled_child_passes_the_mouse_to_its_parent) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *panel = make_child(10, &win->w, rect(0, 0, 200, 200));
    widget *off = make_child(11, panel, rect(10, 10, 50, 50));
    widget_set_enabled(off, 0);
    ui_event_connect(panel, UI_EV_LBUTTON_DOWN, nullptr, record_mouse, 0);
    // The disabled child has a handler too, so a wrong delivery would show up as tag 11 or as a
    // second record.
    ui_event_connect(off, UI_EV_LBUTTON_DOWN, nullptr, record_mouse, 0);
    host_null_mouse(HOST_WM_LBUTTONDOWN, 20, 20);
    pump();
    ASSERT_EQ(1u, seen().size());
    EXPECT_EQ(10u, seen()[0].widget_tag);
}

// The log is cleared between two gestures, so the indices start again at 0 for each. The first
// gesture must give capture loss then click, the second drag then capture loss and no click.
TEST_F(ui_routing, click_follows_release_inside_and_not_outside) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *btn = make_child(10, &win->w, rect(20, 20, 80, 60));
    ui_event_connect(btn, UI_EV_CLICK, nullptr, record_mouse, 0);
    ui_event_connect(btn, UI_EV_DRAG, nullptr, record_mouse, 0);
    ui_event_connect(btn, UI_EV_CAPTURE_LOST, nullptr, record_value, 0);
    click(30, 30);
    // The release gives up the capture, then the click reaches the widget.
    ASSERT_EQ(2u, seen().size());
    EXPECT_EQ(UI_EV_CAPTURE_LOST, seen()[0].id);
    EXPECT_EQ(UI_EV_CLICK, seen()[1].id);
    // 30 - 20 = 10: the click is reported relative to the widget, not to the screen.
    EXPECT_EQ(10, seen()[1].x);
    EXPECT_TRUE(widget_has_focus(btn)); // the click gave it the focus
    seen().clear();
    // Pressed inside, dragged and released outside: drags reach the holder in
    // its coordinates, and no click.
    host_null_mouse(HOST_WM_LBUTTONDOWN, 30, 30);
    host_null_mouse(HOST_WM_MOUSEMOVE, 200, 300);
    host_null_mouse(HOST_WM_LBUTTONUP, 200, 300);
    pump();
    ASSERT_EQ(2u, seen().size());
    EXPECT_EQ(UI_EV_DRAG, seen()[0].id);
    // 200 - 20 = 180 and 300 - 20 = 280. Both lie outside the 60 x 40 button, because the capture
    // holder gets drags wherever the pointer is.
    EXPECT_EQ(180, seen()[0].x);
    EXPECT_EQ(280, seen()[0].y);
    EXPECT_EQ(UI_EV_CAPTURE_LOST, seen()[1].id);
    EXPECT_EQ(nullptr, widget_get_capture());
}

TEST_F(ui_routing, topmost_window_takes_the_mouse_and_background_never_does) {
    window *back = make_window(1, rect(0, 0, 240, 320), WINDOW_STYLE_BACKGROUND);
    window *a = make_window(2, rect(0, 0, 240, 320));
    window *b = make_window(3, rect(0, 100, 240, 200));
    for (window *w : {back, a, b}) ui_event_connect(&w->w, UI_EV_LBUTTON_DOWN, nullptr, record_mouse, 0);
    // The window made last is on top and active before any input arrives.
    EXPECT_EQ(b, ui_app_get()->wm->active);
    // This hits the upper window, whose top is at 100, so y arrives as 150 - 100 = 50. The next
    // press, at y = 10, misses that window and falls through to the one below it.
    click(10, 150);
    click(10, 10);
    ASSERT_EQ(2u, seen().size());
    EXPECT_EQ(3u, seen()[0].widget_tag);
    EXPECT_EQ(50, seen()[0].y);
    EXPECT_EQ(2u, seen()[1].widget_tag);
    EXPECT_EQ(a, ui_app_get()->wm->active); // the press activated it
    // With both ordinary windows hidden only the background one is still visible, and even then it
    // must not become active.
    window_set_visible(a, 0);
    window_set_visible(b, 0);
    EXPECT_NE(back, ui_app_get()->wm->active);
}

using ui_focus = ui_fixture;

TEST_F(ui_focus, tab_walks_children_in_order_and_wraps) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *a = make_child(10, &win->w, rect(0, 0, 50, 20));
    widget *box = make_child(11, &win->w, rect(0, 30, 200, 100));
    widget *inner = make_child(12, box, rect(0, 0, 50, 20));
    widget *inner2 = make_child(13, box, rect(0, 30, 50, 50));
    widget *c = make_child(14, &win->w, rect(0, 120, 50, 140));
    // A known starting point: the first Tab moves on from here, so this widget comes up again only
    // when the walk wraps.
    widget_set_focus(a);
    std::vector<widget *> order;
    for (int i = 0; i < 6; i++) {
        key(9);
        order.push_back(window_get_focused_child(win));
    }
    // The walk is depth first. A container is a stop itself, then come its children, then its next
    // sibling. After the last child it wraps to the first, so the sixth press is back at the
    // container.
    std::vector<widget *> want = {box, inner, inner2, c, a, box};
    EXPECT_EQ(want, order);
    // Shift+Tab from a container moves into its first child, like Tab.
    host_null_key(160, true);
    // The sixth Tab left the focus on the container, which is what makes this the container case.
    key(9);
    host_null_key(160, false);
    pump();
    EXPECT_EQ(inner, window_get_focused_child(win));
}

TEST_F(ui_focus, focus_never_lands_on_a_widget_that_cannot_take_it) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *a = make_child(10, &win->w, rect(0, 0, 50, 20));
    widget *b = make_child(11, &win->w, rect(0, 30, 50, 50));
    widget_set_focus(a);
    // Each pass undoes the previous obstacle before adding its own, so exactly one reason blocks
    // the focus at a time: disabled, then hidden, then not focusable.
    for (int mode = 0; mode < 3; mode++) {
        if (mode == 0) widget_set_enabled(b, 0);
        if (mode == 1) { widget_set_enabled(b, 1); widget_set_visible(b, 0); }
        if (mode == 2) { widget_set_visible(b, 1); widget_set_focusable(b, 0); }
        widget_set_focus(b);
        // A refused request must leave the focus where it was rather than clear it.
        EXPECT_EQ(a, window_get_focused_child(win)) << mode;
    }
}

TEST_F(ui_focus, destroying_a_subtree_clears_focus_and_capture_inside_it) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *panel = make_child(10, &win->w, rect(0, 0, 200, 200));
    // With a focusable parent the focus could move up to it. Ruling that out isolates the case
    // where the focus has to be cleared.
    widget_set_focusable(panel, 0);
    widget *leaf = make_child(11, panel, rect(10, 10, 50, 50));
    widget_set_focus(leaf);
    // The press lands in the leaf (10 to 50 on both axes) and gives it the capture, so the subtree
    // holds both focus and capture when it is destroyed.
    host_null_mouse(HOST_WM_LBUTTONDOWN, 20, 20);
    pump();
    ASSERT_EQ(leaf, widget_get_capture());
    // Only the parent is destroyed here; the leaf goes with it, so its pointer must not be used
    // after this line.
    widget_destroy(panel);
    EXPECT_EQ(nullptr, window_get_focused_child(win));
    EXPECT_EQ(nullptr, widget_get_capture());
    // Further input finds no stale widget.
    host_null_mouse(HOST_WM_LBUTTONUP, 20, 20);
    key(9);
    pump();
    // Destroying a focused leaf whose parent can take the focus moves it there.
    widget *p2 = make_child(12, &win->w, rect(0, 0, 100, 100));
    widget *l2 = make_child(13, p2, rect(0, 0, 10, 10));
    widget_set_focus(l2);
    widget_destroy(l2);
    EXPECT_EQ(p2, window_get_focused_child(win));
}

using ui_modal = ui_fixture;

// Two dialogs are opened on the same owner to form the chain main, first dialog, second dialog.
// Keys go to the end of the chain, the owner stays disabled while the chain exists, and closing a
// link also closes those after it.
TEST_F(ui_modal, chain_takes_keys_and_closing_the_first_closes_the_rest) {
    window *main = make_window(1, rect(0, 0, 240, 320));
    window *d1 = window_create(2, ptr_rect(0, 100, 240, 200), 0, 0);
    window *d2 = window_create(3, ptr_rect(20, 120, 220, 180), 0, 0);
    for (window *w : {main, d1, d2}) ui_event_connect(&w->w, UI_EV_KEY_DOWN, nullptr, record_key, 0);
    window_open_modal(d1, main);
    window_open_modal(d2, main); // appended to the chain
    EXPECT_EQ(d2, d1->modal_child);
    EXPECT_EQ(d1, d2->owner);
    // Starting from the owner, this follows the chain to its last dialog, the one that takes the
    // input.
    EXPECT_EQ(d2, window_modal_end(main));
    EXPECT_FALSE(widget_is_enabled(&main->w));
    key('A');
    ASSERT_EQ(1u, seen().size());
    EXPECT_EQ(3u, seen()[0].widget_tag);
    // Mouse on the disabled owner outside the dialogs is dropped.
    ui_event_connect(&main->w, UI_EV_LBUTTON_DOWN, nullptr, record_mouse, 0);
    // The point lies above both dialogs, whose tops are at 100 and 120, so only the disabled owner
    // is under it.
    host_null_mouse(HOST_WM_LBUTTONDOWN, 5, 5);
    pump();
    // The one record is still the earlier key press; the mouse press added nothing.
    EXPECT_EQ(1u, seen().size());
    window_close(d1);
    EXPECT_EQ(1, d2->closed);
    EXPECT_EQ(0, d2->w.visible);
    EXPECT_EQ(nullptr, main->modal_child);
    EXPECT_TRUE(widget_is_enabled(&main->w));
    seen().clear();
    // With the chain gone the owner is enabled again and gets the keys itself.
    key('B');
    ASSERT_EQ(1u, seen().size());
    EXPECT_EQ(1u, seen()[0].widget_tag);
}

TEST_F(ui_modal, hiding_the_active_window_activates_the_nearest_below) {
    window *a = make_window(1, rect(0, 0, 240, 320));
    window *b = make_window(2, rect(0, 0, 240, 320));
    window *c = make_window(3, rect(0, 0, 240, 320));
    ASSERT_EQ(c, ui_app_get()->wm->active);
    window_set_visible(c, 0);
    EXPECT_EQ(b, ui_app_get()->wm->active);
    // This window is hidden while it is not the active one. Hiding the other then leaves none
    // visible, so showing this one again has to activate it.
    window_set_visible(a, 0);
    window_set_visible(b, 0);
    window_set_visible(a, 1);
    EXPECT_EQ(a, ui_app_get()->wm->active);
    // Alt+F4 closes the active window.
    host_null_key(164, true);
    key(115);
    host_null_key(164, false);
    pump();
    EXPECT_EQ(1, a->closed);
}

using ui_keys = ui_fixture;

TEST_F(ui_keys, bindings_climb_to_the_first_list_that_binds_the_key) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *row = make_child(10, &win->w, rect(0, 0, 200, 40));
    widget *cell = make_child(11, row, rect(0, 0, 40, 40));
    // The binding turns the action key into a click event sent to the row. The focused cell has no
    // binding of its own, so the search has to climb to its parent to find this one.
    widget_bind_key(row, UI_EV_KEY_DOWN, 0, UI_KEY_ACTION, row, UI_EV_CLICK);
    ui_event_connect(row, UI_EV_CLICK, nullptr, record_mouse, 0);
    ui_event_connect(cell, UI_EV_KEY_DOWN, nullptr, record_key, 0);
    widget_set_focus(cell);
    key(13); // Enter arrives as the action key, bound on the row
    key('Z'); // unbound: the focused cell sees it
    // Exactly two records: had the bound key also reached the cell's own key handler, there would
    // be a third.
    ASSERT_EQ(2u, seen().size());
    EXPECT_EQ(10u, seen()[0].widget_tag);
    EXPECT_EQ(UI_EV_CLICK, seen()[0].id);
    EXPECT_EQ(0, seen()[0].x); // a blank mouse record
    EXPECT_EQ(11u, seen()[1].widget_tag);
    EXPECT_EQ((u32)'Z', seen()[1].key);
}

TEST_F(ui_keys, translation_of_keys_and_modifiers) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    ui_event_connect(&win->w, UI_EV_KEY_DOWN, nullptr, record_key, 0);
    ui_event_connect(&win->w, UI_EV_KEY_UP, nullptr, record_key, 0);
    struct row {
        std::vector<u32> held;
        u32 vk;
        u32 key, mods;
    } rows[] = {
        {{}, 13, UI_KEY_ACTION, 0},
        {{162, 160}, 'A', UI_MOD_CTRL, 0}, // Ctrl and Shift: the first match only
        {{160}, 'A', UI_MOD_SHIFT, 0},
        {{165}, 'A', UI_MOD_ALT, 0},
    };
    for (const row &r : rows) {
        seen().clear();
        for (u32 h : r.held) host_null_key(h, true);
        pump();
        // Pressing the modifiers may itself log events. Dropping them makes records 0 and 1 the
        // down and up of the key under test.
        seen().clear();
        key(r.vk);
        for (u32 h : r.held) host_null_key(h, false);
        pump();
        // A lower bound, not an exact count, because releasing the held modifiers can add records
        // after the two that matter.
        ASSERT_GE(seen().size(), 2u);
        u32 want_key = r.vk == 13 ? UI_KEY_ACTION : r.vk;
        EXPECT_EQ(want_key, seen()[0].key);
        // For the letter rows the key column holds the expected modifier bits. The Enter row holds
        // UI_KEY_ACTION there instead, which stands for no modifiers.
        EXPECT_EQ(r.key == UI_KEY_ACTION ? 0u : r.key, seen()[0].mods);
        EXPECT_EQ(UI_EV_KEY_UP, seen()[1].id);
    }
    // Released modifiers are not reported, whatever a lock key's toggle says.
    seen().clear();
    key('B');
    ASSERT_EQ(2u, seen().size());
    EXPECT_EQ(0u, seen()[0].mods);
}

TEST_F(ui_keys, soft_keys_act_once_per_press) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    ui_event_connect(&win->w, UI_EV_KEY_DOWN, nullptr, record_key, 0);
    ui_event_connect(&win->w, UI_EV_KEY_UP, nullptr, record_key, 0);
    host_null_key(112, true);
    host_null_key(112, true, true); // auto-repeat while held
    host_null_key(112, false);
    host_null_key(113, true);
    host_null_key(113, false);
    pump();
    // Five host events give two records, both key-down. The auto-repeat and the releases leave
    // nothing, although a key-up handler is connected.
    ASSERT_EQ(2u, seen().size());
    EXPECT_EQ(UI_KEY_LEFT_SOFT, seen()[0].key);
    EXPECT_EQ(UI_EV_KEY_DOWN, seen()[0].id);
    EXPECT_EQ(UI_KEY_RIGHT_SOFT, seen()[1].key);
    EXPECT_EQ(UI_EV_KEY_DOWN, seen()[1].id);
}

TEST_F(ui_keys, mouse_modifiers_from_the_button_state) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    ui_event_connect(&win->w, UI_EV_MOUSE_MOVE, nullptr, [](widget *, i32, void *d, i32 *) -> i32 {
        // The first value of a mouse move carries the modifier bits; it goes into the mods slot of
        // the record for the checks below.
        seen().push_back({0, 0, 0, 0, 0, (u32) static_cast<ui_values *>(d)->first, 0});
        return 0;
    }, 0);
    host_null_mouse(HOST_WM_MOUSEMOVE, 5, 5, HOST_MK_SHIFT | HOST_MK_CONTROL);
    host_null_mouse(HOST_WM_MOUSEMOVE, 5, 5, HOST_MK_SHIFT);
    pump();
    ASSERT_EQ(2u, seen().size());
    // 1536 = 1024 + 512. Shift alone gives 1024 in the next record, so Control adds the 512.
    EXPECT_EQ(1536u, seen()[0].mods);
    EXPECT_EQ(1024u, seen()[1].mods);
}

using ui_dispatch_order = ui_fixture;

// These handlers put a fixed number, 1 to 5, in the id slot of the record, so the tests can read
// from the log which ones ran and in what order.
i32 set_handled(widget *, i32, void *, i32 *handled) {
    seen().push_back({0, 1, 0, 0, 0, 0, 0});
    *handled = 1;
    return 0;
}
i32 plain(widget *, i32, void *, i32 *) {
    seen().push_back({0, 2, 0, 0, 0, 0, 0});
    return 0;
}
// Its body is like the others'. What makes it run after an event is handled is the final 1 passed
// when it is connected.
i32 always(widget *, i32, void *, i32 *) {
    seen().push_back({0, 3, 0, 0, 0, 0, 0});
    return 0;
}
// Empties the list while it is being dispatched, then adds a new handler for the same event.
i32 disconnects_all(widget *w, i32, void *, i32 *) {
    seen().push_back({0, 4, 0, 0, 0, 0, 0});
    ui_event_disconnect_all(w);
    ui_event_connect(w, 1300, nullptr, plain, 0);
    return 0;
}
// Destroys the target from inside its own dispatch, so the dispatcher must not touch the widget
// once this returns.
i32 destroys(widget *w, i32, void *, i32 *) {
    seen().push_back({0, 5, 0, 0, 0, 0, 0});
    widget_destroy(w);
    return 0;
}

TEST_F(ui_dispatch_order, newest_first_handled_stops_all_but_always) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *w = make_child(10, &win->w, rect(0, 0, 10, 10));
    ui_event_connect(w, 1300, nullptr, always, 1);
    ui_event_connect(w, 1300, nullptr, plain, 0);
    ui_event_connect(w, 1300, nullptr, set_handled, 0);
    // Handlers run in reverse order of connection: set_handled logs 1 and stops plain, which would
    // have logged 2, then always still logs 3.
    ui_send(w, 1300, 0);
    ASSERT_EQ(2u, seen().size());
    EXPECT_EQ(1, seen()[0].id);
    EXPECT_EQ(3, seen()[1].id);
}

TEST_F(ui_dispatch_order, handlers_changing_the_list_or_destroying_the_target) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *w = make_child(10, &win->w, rect(0, 0, 10, 10));
    ui_event_connect(w, 1300, nullptr, always, 1);
    ui_event_connect(w, 1300, nullptr, disconnects_all, 0);
    ui_send(w, 1300, 0); // the copy still runs the older entry once
    // The handler connected during the dispatch would log 2. It is not in the copy, so it must
    // wait for a later send.
    ASSERT_EQ(2u, seen().size());
    EXPECT_EQ(4, seen()[0].id);
    EXPECT_EQ(3, seen()[1].id);
    seen().clear();
    ui_event_connect(w, 1301, nullptr, always, 1);
    ui_event_connect(w, 1301, nullptr, destroys, 0);
    // The newer handler runs first and destroys the widget. Even the handler that ignores the
    // handled flag is then skipped, and the pointer is dead after this line.
    ui_send(w, 1301, 0);
    ASSERT_EQ(1u, seen().size()); // nothing runs for a destroyed target
    EXPECT_EQ(5, seen()[0].id);
}

TEST_F(ui_dispatch_order, queued_events_for_a_destroyed_widget_are_dropped) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *w = make_child(10, &win->w, rect(0, 0, 10, 10));
    // Saved now because the widget cannot be read once it is destroyed.
    u32 old_id = w->id;
    ui_event_connect(w, 1300, nullptr, record_value, 1);
    // This only queues the event; nothing is delivered before the pump at the end, which leaves
    // time to destroy the target.
    ui_post(w, 1300, 7);
    widget_destroy(w);
    // A new widget, perhaps at the same address, never gets the old event.
    widget *n = make_child(11, &win->w, rect(0, 0, 10, 10));
    ui_event_connect(n, 1300, nullptr, record_value, 1);
    EXPECT_NE(old_id, n->id);
    pump();
    EXPECT_TRUE(seen().empty());
}

TEST_F(ui_dispatch_order, ids_are_never_reused_even_after_the_counter_wraps) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *keep = make_child(10, &win->w, rect(0, 0, 10, 10));
    ui_app_get()->wm->id_counter = keep->id - 1 + 0; // next would be keep's id
    ui_app_get()->wm->id_counter = keep->id - 1;
    widget *n = make_child(11, &win->w, rect(0, 0, 10, 10));
    EXPECT_NE(keep->id, n->id);
    // One more step wraps the 32-bit counter to 0, which must be skipped because it is not a valid
    // id.
    ui_app_get()->wm->id_counter = 0xffffffffu;
    widget *m = make_child(12, &win->w, rect(0, 0, 10, 10));
    EXPECT_NE(0u, m->id);
    EXPECT_TRUE(widget_id_is_alive(m->id));
}

// A second thread posts without pause while the main thread tears the host window down. Posts made
// after the queue closes must return non-zero instead of being accepted.
TEST_F(ui_dispatch_order, posting_from_another_thread_during_shut_down_is_refused) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    std::atomic<bool> go{true};
    std::atomic<int> refused{0};
    widget *target = &win->w;
    // The thread uses the locals by reference, so it has to be joined before the test returns.
    std::thread poster([&] {
        while (go) {
            ui_event *e = ui_event_create_values(target, 1300, 1, 2, 3);
            if (ui_event_post(e) != 0) refused++;
        }
    });
    // Gives the poster time to queue some events first, so that the shutdown is likely to meet a
    // queue that is not empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host_window_destroy(); // the queue closes; what was queued is freed
    // A loaded machine may not run the poster at once: wait for its refusals.
    wait_until([&] { return refused.load() > 0; });
    // This must come before the join: the poster loops until the flag drops, and the join would
    // otherwise wait forever.
    go = false;
    poster.join();
    EXPECT_GT(refused.load(), 0);
}

using ui_timers = ui_fixture;

TEST_F(ui_timers, host_ids_fill_gaps_and_restart_keeps_the_id) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    ce_timer_registry *r = app->timers;
    widget *w = &win->w;
    for (u32 t = 1; t <= 3; t++) ASSERT_EQ(0, ui_timer_start(w, t, 100));
    EXPECT_EQ(2u, ce_timer_registry_find(r, w, 2));
    // Stopping the middle timer frees host id 2. Timer 4 then takes that lowest free id rather
    // than 4, so a host id need not equal the widget's own timer id.
    ui_timer_stop(w, 2);
    ASSERT_EQ(0, ui_timer_start(w, 4, 100));
    EXPECT_EQ(2u, ce_timer_registry_find(r, w, 4));
    ASSERT_EQ(0, ui_timer_start(w, 1, 50)); // restarted with a new period
    EXPECT_EQ(1u, ce_timer_registry_find(r, w, 1));
}

TEST_F(ui_timers, expiries_arrive_per_period_and_stop_with_the_widget) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *w = make_child(10, &win->w, rect(0, 0, 10, 10));
    ui_event_connect(w, UI_EV_TIMER, nullptr, record_value, 1);
    ui_timer_start(w, 0xbf0002, 100);
    // 350 over a period of 100 gives expiries at 100, 200 and 300, hence the three records.
    host_null_advance(350);
    pump();
    ASSERT_EQ(3u, seen().size());
    EXPECT_EQ(0xbf0002, seen()[0].value);
    // The clock goes from 350 to 450, passing the expiry at 400. It is left unpumped, so the event
    // is still waiting when the widget dies.
    host_null_advance(100); // queued before destruction
    widget_destroy(w);
    EXPECT_EQ(0u, ce_timer_registry_find(app->timers, w, 0xbf0002) );
    EXPECT_TRUE(app->timers->entries.empty());
    host_null_advance(500);
    pump();
    // Still the first three: neither the waiting expiry nor the further 500 of clock time reached
    // the handler.
    EXPECT_EQ(3u, seen().size());
}

// Layout handlers of a phone UI: the window fills the screen, the bar sits at
// its bottom.
i32 fill_parent(void *, const gfx_rect *parent, gfx_rect *r) {
    *r = *parent;
    return 0;
}
// The bar is 20 high and as wide as its parent. In a 240 x 320 parent it is {0, 300, 240, 320},
// and after the turn to 320 x 240 it is {0, 220, 320, 240}.
i32 bottom_bar(void *, const gfx_rect *parent, gfx_rect *r) {
    *r = {0, parent->bottom - 20, parent->right, parent->bottom};
    return 0;
}
void paint_red(widget *, gfx_image *s, const gfx_rect *clip) { gfx_fill_colour(s, 0xffff0000, clip); }

TEST_F(ui_timers, rotation_relays_out_every_window_and_remakes_its_view) {
    window *win = make_window(1, rect(0, 0, 240, 320));
    widget *bar = make_child(10, &win->w, rect(0, 300, 240, 320));
    // The bar is placed from its parent's rectangle, so its position is right only if the window
    // has taken the new screen size first.
    widget_set_layout_handler(&win->w, fill_parent);
    widget_set_layout_handler(bar, bottom_bar);
    widget_set_paint_handler(bar, paint_red);
    pump();
    EXPECT_EQ(0xffff0000u, frame_pixel(5, 310));
    host_null_rotate();
    pump();
    gfx_size s;
    gfx_screen_size(&s);
    EXPECT_EQ(320, s.width);
    EXPECT_EQ(240, s.height);
    gfx_rect r;
    widget_get_rect(&win->w, &r);
    EXPECT_TRUE(gfx_rect_equal(&r, ptr_rect(0, 0, 320, 240)));
    widget_get_rect(bar, &r);
    EXPECT_TRUE(gfx_rect_equal(&r, ptr_rect(0, 220, 320, 240)));
    // Drawn through fresh views of the resized back buffer.
    i32 fw, fh;
    ASSERT_NE(nullptr, host_null_frame(&fw, &fh));
    EXPECT_EQ(320, fw);
    // x = 310 is beyond the old width of 240, so a view kept from before the turn could not have
    // painted here.
    EXPECT_EQ(0xffff0000u, frame_pixel(310, 230));
    // y = 210 is just above the bar's new top at 220, so the window's own fill shows.
    EXPECT_EQ(WIDGET_DEFAULT_FILL, frame_pixel(310, 210));
    // A size change that is not a rotation does nothing.
    static host_window_pos same{320, 240};
    // The size sent is the one the screen already has, so the width must stay 320 and not turn
    // back to 240.
    host_send(HOST_WM_WINDOWPOSCHANGED, 0, (intptr_t)&same);
    gfx_screen_size(&s);
    EXPECT_EQ(320, s.width);
}

} // namespace
