// Screens of the page widget at 240x320, written to build/<tree>/screens/:
// the loading, error and time-out pages and a rich page with images from the
// cache, check boxes, links, an open nested box and the selection.
#include <string>

#include "toolkit/page_fixture.h"

namespace {

using screens = page_fixture;

// Paints a 12 by 12 box from the outside in: grey all over, white from 1 to 11, which leaves a
// grey edge, and a blue mark from 3 to 9 when ticked. The caller frees the bitmap.
bitmap *check_bitmap(bool ticked) {
    bitmap *bm = bitmap_create(12, 12, 32, 5);
    bitmap_fill_colour(bm, 0xff606060, nullptr);
    gfx_rect in{1, 1, 11, 11};
    bitmap_fill_colour(bm, 0xffffffff, &in);
    gfx_rect mark{3, 3, 9, 9};
    if (ticked) bitmap_fill_colour(bm, 0xff2a7de1, &mark);
    return bm;
}

// A picture put into the image cache under the name its address gives.
void cache_image(const std::string &home, const std::string &address, i32 w, i32 h, gfx_colour top,
                 gfx_colour bottom) {
    // Must run before the page is shown, so that the widget finds the file in its cache. The name
    // comes from the same two calls for digest and name format that the toolkit offers, so it
    // follows the address exactly, query included.
    std::filesystem::create_directories(home + "/resource/temporary/image");
    char md5[33], name[48];
    // An MD5 in hex takes 32 characters, and the terminator makes 33.
    minihtml_address_md5(address.c_str(), md5);
    std::snprintf(name, sizeof name, minihtml_image_name_format(address.c_str()), md5);
    bitmap *bm = bitmap_create(w, h, 32, 5);
    bitmap_fill_gradient(bm, 0, 0, w, h, top, bottom);
    // The ASSERT macros return without a value, so this helper has to be void. A failure leaves
    // the helper but not the test that called it.
    ASSERT_EQ(0, bitmap_write_png(bm, (home + "/resource/temporary/image/" + name).c_str()));
    bitmap_free(bm);
}

TEST_F(screens, loading_error_and_timeout_pages) {
    // Set before the link is followed, because the fetch thread looks at it as soon as it starts.
    // The "/held/" in the address is what makes this fetch wait, for 10 seconds at most.
    page_test::fetcher().hold = true;
    ASSERT_EQ(0, minihtml_follow_link(page, "http://127.0.0.1:9/held/slow.xml"));
    pump();
    EXPECT_EQ(gbk("页面加载中…"), text(items()[0]));
    EXPECT_EQ(20, items()[0]->font_size);
    save_screen("page-loading-240x320.png");
    page_test::release_held();
    // The held reply has to be finished before the next page is shown, or it could arrive in the
    // middle of the following steps.
    ASSERT_TRUE(settle());

    show("<minihtml><broken");
    ASSERT_EQ(3u, items().size());
    // Probes the selection grey behind the first link, near the left edge at half its height.
    EXPECT_EQ(0xffccccccu, frame_pixel(3, (items()[1]->rect.top + items()[1]->rect.bottom) / 2));
    save_screen("page-error-240x320.png");

    // The "/timeout/" in the address makes the fetcher report a failure without using the network.
    ASSERT_EQ(0, minihtml_follow_link(page, "http://127.0.0.1:9/timeout/t.xml"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(gbk("超时…"), text(items()[0]));
    save_screen("page-timeout-240x320.png");
}

TEST_F(screens, a_rich_page) {
    bitmap *on = check_bitmap(true), *off = check_bitmap(false);
    minihtml_set_checked_image(page, on);
    minihtml_set_unchecked_image(page, off);
    const std::string logo = "http://127.0.0.1/img/logo.png", cover = "http://127.0.0.1/img/cover.JPG?s=1";
    const std::string band = "http://127.0.0.1/img/band.png", arrow = "http://127.0.0.1/img/arrow.png";
    // These addresses carry no port, which the loopback fetcher turns down, so the pictures can
    // come only from the files written here. The sizes are picked for their places: the band is as
    // wide as the window.
    cache_image(home, logo, 64, 24, 0xff1d5fa8, 0xff6aa5e6);
    cache_image(home, cover, 40, 40, 0xffe0a030, 0xffa05010);
    cache_image(home, band, 240, 30, 0xffeaf2fc, 0xffbed9f7);
    cache_image(home, arrow, 10, 10, 0xff13519d, 0xff13519d);
    show("<minihtml>"
         "<element><img><url>" + logo + "</url></img>"
         "<text fontsize=\"18\" color=\"13519d\">音乐搜索</text></element>"
         "<element><url>" + band + "</url><text fontsize=\"12\" color=\"404040\">热门歌曲 · 今日更新</text></element>"
         "<element><img><url>" + cover + "</url></img><link color=\"0x13519d\" underline=\"1\"><text>山间晨风"
         "</text><url>http://127.0.0.1/song/1</url></link>"
         "<text fontsize=\"12\" color=\"808080\">示例歌手 - 经典老歌，一首唱了很多年的歌，文字长得要换行</text></element>"
         "<element><text color=\"a03020\">更多版本</text><img position=\"2\"><url>" + arrow + "</url></img>"
         "<element><dlink><text>山间晨风 (live).mp3</text><cid>C1</cid><url>http://127.0.0.1/a.mp3</url></dlink>"
         "</element><element><dlink><text>山间晨风 (remix).mp3</text><cid>C2</cid></dlink></element></element>"
         "<form><checkbox><dlink><text>春日小曲.mp3</text><cid>C3</cid></dlink></checkbox>"
         "<checkbox><dlink><text>河畔夜话.mp3</text><cid>C4</cid></dlink></checkbox>"
         "<submit><text color=\"ffffff\">下载选中的歌曲</text></submit></form>"
         "<element><link><text>下一页</text><href>http://127.0.0.1/next</href></link></element>"
         "</minihtml>");
    ASSERT_TRUE(settle());
    auto b = boxes();
    // In document order: logo 0, band 1, song 2, the box with the switch 3, its two nested boxes 4
    // and 5, the form 6 and the last link 7. The indexes below rely on this.
    ASSERT_EQ(8u, b.size());
    // Open the nested box through its switch text, then tick one box off.
    minihtml_select_item(page, b[3]->first_item);
    // The key acts on the selected item, so each press needs its selection first. On the switch
    // text it opens both nested boxes; on a check box it flips the tick.
    key(14);
    EXPECT_TRUE(b[4]->expanded && b[5]->expanded);
    minihtml_item *second = b[6]->first_item->next;
    minihtml_select_item(page, second);
    key(14);
    EXPECT_EQ(0, second->checked);
    minihtml_select_item(page, b[2]->first_item->next);
    pump();
    auto it = items();
    EXPECT_NE(nullptr, it[0]->image);
    EXPECT_NE(nullptr, b[1]->background);
    // position="2" puts the arrow at the right edge, less the horizontal padding.
    EXPECT_EQ(minihtml_view_width(page) - MINIHTML_PAD_H, b[3]->first_item->next->inner.right);
    EXPECT_EQ(0xffccccccu, frame_pixel(b[2]->first_item->next->rect.left + 2, b[2]->first_item->next->rect.top + 1));
    save_screen("page-rich-240x320.png");
    // The page is made to let go of the two bitmaps, then the window goes, and only then are they
    // freed. Clearing win keeps TearDown from destroying the window a second time.
    minihtml_set_checked_image(page, nullptr);
    minihtml_set_unchecked_image(page, nullptr);
    window_destroy(win);
    win = nullptr;
    bitmap_free(on);
    bitmap_free(off);
}

} // namespace
