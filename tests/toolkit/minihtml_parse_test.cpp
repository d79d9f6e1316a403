// The page document built from "minihtml" XML: boxes by level, items and
// their texts, attributes, the reader's text rules, and the bounds that refuse
// a hostile page.
#include <cstring>
#include <string>

#include "base/kx_codepage.h"
#include "toolkit/page_fixture.h"
#include "ui/toolkit/page/minihtml_reader.h"

namespace {

using parse = page_fixture;

// Item texts are held in GBK, so the expected title is converted before it is compared. len goes
// in as the room in out and comes back as the bytes written, which is why the string is built with
// a length and not up to a terminator.
std::string error_text() {
    char out[64];
    u32 len = sizeof out;
    kx_utf8_to_gbk("加载页面失败", (u32)std::strlen("加载页面失败"), out, &len);
    return std::string(out, len);
}

TEST_F(parse, boxes_nest_by_level_and_deeper_ones_start_collapsed) {
    show("<minihtml><element><text>a</text><element><text>b</text><element><text>c</text></element></element>"
         "<element><text>d</text></element></element><form><text>e</text></form></minihtml>");
    auto b = boxes();
    // The walk gives the boxes in document order: a, b, c, d, e. Hence levels 1, 2, 3, 2, 1, with
    // only the two at level 1 expanded.
    ASSERT_EQ(5u, b.size());
    i32 levels[] = {1, 2, 3, 2, 1};
    i32 expanded[] = {1, 0, 0, 0, 1};
    for (size_t i = 0; i < b.size(); i++) {
        EXPECT_EQ(levels[i], b[i]->level) << i;
        EXPECT_EQ(expanded[i], b[i]->expanded) << i;
        EXPECT_EQ(MINIHTML_PAD_H, b[i]->pad_h);
        EXPECT_EQ(MINIHTML_PAD_V, b[i]->pad_v);
    }
    EXPECT_EQ(b[0], b[1]->parent);
    // next links siblings: from b it goes to d, over b's own child c, which is reached through the
    // tree walk instead.
    EXPECT_EQ(b[3], b[1]->next);
    EXPECT_EQ(b[1], b[2]->parent);
    EXPECT_EQ(b[4], b[0]->next);
    EXPECT_EQ(nullptr, b[4]->parent);
}

TEST_F(parse, items_take_their_texts_and_properties) {
    show("<minihtml><element>"
         "<text>plain</text>"
         "<link><text>go</text><url>http://127.0.0.1/u</url><href>h</href></link>"
         "<dlink><text>song</text><cid>C1</cid><filename>f.mp3</filename><url>http://127.0.0.1/f.mp3</url></dlink>"
         "<checkbox><dlink><text>pick</text><cid>C2</cid></dlink></checkbox>"
         "<submit><text>ok</text></submit>"
         "<img><width>1</width></img>"
         "</element></minihtml>");
    auto it = items();
    // Seven item elements give six items, because the dlink in the check box makes none of its
    // own. The image counts although it has no address.
    ASSERT_EQ(6u, it.size());
    i32 kinds[] = {MINIHTML_ITEM_TEXT,     MINIHTML_ITEM_LINK,   MINIHTML_ITEM_DLINK,
                   MINIHTML_ITEM_CHECKBOX, MINIHTML_ITEM_SUBMIT, MINIHTML_ITEM_IMAGE};
    for (size_t i = 0; i < it.size(); i++) EXPECT_EQ(kinds[i], it[i]->kind) << i;
    EXPECT_EQ("plain", text(it[0]));
    EXPECT_EQ("go", text(it[1]));
    EXPECT_STREQ("http://127.0.0.1/u", it[1]->url);
    EXPECT_STREQ("h", it[1]->href);
    EXPECT_STREQ("C1", it[2]->cid);
    EXPECT_STREQ("f.mp3", it[2]->file_name);
    // The download link inside the check box is the check box's own.
    EXPECT_EQ("pick", text(it[3]));
    EXPECT_STREQ("C2", it[3]->cid);
    EXPECT_EQ(1, it[3]->checked);
    EXPECT_EQ(0, it[1]->checked);
}

TEST_F(parse, attributes_set_colour_size_and_flags) {
    // The bold flag is read from an attribute spelled "blod", so the page has to use that
    // spelling.
    show("<minihtml><element>"
         "<text color=\"12ab34\" fontsize=\"18\" underline=\"TRUE\" blod=\"1\" position=\"2\" distance=\"4\">a</text>"
         "<link color=\"\" underline=\"no\" select_fontsize=\"\" select_color=\"0x00ff00\"><text>b</text></link>"
         "<text color=\"0xFFFFFF00\">c</text>"
         "<checkbox color=\"ff0000\"><text>d</text></checkbox>"
         "</element></minihtml>");
    auto it = items();
    ASSERT_EQ(4u, it.size());
    EXPECT_EQ(0xff12ab34u, it[0]->colour);
    EXPECT_EQ(18, it[0]->font_size);
    EXPECT_EQ(1, it[0]->underline);
    EXPECT_EQ(1, it[0]->bold);
    EXPECT_EQ(2, it[0]->position);
    EXPECT_EQ(4, it[0]->distance);
    EXPECT_EQ(0xff000000u, it[1]->colour); // empty: black
    EXPECT_EQ(0, it[1]->underline);
    // An empty size falls back to the default, unlike an empty colour, which turns black two lines
    // above.
    EXPECT_EQ(MINIHTML_SELECT_FONT_SIZE, it[1]->select_font_size);
    EXPECT_EQ(0xff00ff00u, it[1]->select_colour);
    EXPECT_EQ(MINIHTML_FONT_SIZE, it[1]->font_size);
    EXPECT_EQ(0xffffff00u, it[2]->colour); // the alpha byte is always 0xff
    EXPECT_EQ(0xff000000u, it[3]->colour); // check boxes read no attributes
}

TEST_F(parse, text_is_trimmed_and_joined_cdata_kept_and_only_leaves_speak) {
    show("<minihtml><element>"
         "<text>  a\n      b  </text>"
         "<text><![CDATA[  x\n y ]]></text>"
         "<link>own<text>inner</text>tail</link>"
         "<text>\xe4\xb8\xad\xe6\x96\x87</text>"
         "</element></minihtml>");
    auto it = items();
    ASSERT_EQ(4u, it.size());
    // The line break and the spaces around it shrink to one space, and the ends are trimmed. The
    // CDATA text below keeps its spaces and its line break.
    EXPECT_EQ("a b", text(it[0]));
    EXPECT_EQ("  x\n y ", text(it[1]));
    EXPECT_EQ("inner", text(it[2])); // the link's own text goes with its first child
    EXPECT_EQ(gbk("中文"), text(it[3]));
}

TEST_F(parse, unknown_elements_hide_their_subtrees_and_early_items_drop) {
    show("<minihtml><link><text>before</text></link>"
         "<element><text>kept</text><foo><element><link><text>x</text></link></element><bar><text>y</text></bar>"
         "</foo></element></minihtml>");
    auto b = boxes();
    // The first link comes before there is a box to hold it and is dropped. Inside foo even the
    // known element and link count for nothing, so one box with one item is left.
    ASSERT_EQ(1u, b.size());
    auto it = items();
    ASSERT_EQ(1u, it.size());
    EXPECT_EQ("kept", text(it[0]));
}

TEST_F(parse, a_broken_page_keeps_what_was_built_and_an_empty_one_shows_the_error_page) {
    // The closing tag meets a still open oops, which stops the parser there. Both texts were
    // complete by then and stay.
    show("<minihtml><element><text>one</text></element><element><text>two</text><oops></element>");
    auto it = items();
    ASSERT_EQ(2u, it.size());
    EXPECT_EQ("two", text(it[1]));

    show("this is not xml");
    auto b = boxes();
    ASSERT_EQ(3u, b.size());
    it = items();
    ASSERT_EQ(3u, it.size());
    EXPECT_EQ(error_text(), text(it[0]));
    EXPECT_EQ(MINIHTML_ITEM_LINK, it[1]->kind);
    EXPECT_STREQ("backward()", it[1]->href);
    EXPECT_STREQ("refresh()", it[2]->href);
    EXPECT_EQ(MINIHTML_LINK_COLOUR, it[2]->colour);
    EXPECT_EQ(1, it[2]->underline);
    // The error page opens with its first link, the way back, already selected.
    EXPECT_EQ(it[1], doc()->selected);
}

// Hostile pages: each one breaks one bound after a good box and is refused
// whole, so the error page shows instead of any part of it.
TEST_F(parse, pages_past_a_bound_are_refused) {
    // The 200 elements are never closed. Were the page merely treated as broken, it would show the
    // single item "ok"; the three items checked below can only be the error page's.
    std::string deep = "<minihtml><element><text>ok</text></element>";
    for (int i = 0; i < 200; i++) deep += "<element>";
    std::string attrs = "<minihtml><element><text>ok</text><text";
    for (int i = 0; i < 40; i++) attrs += " a" + std::to_string(i) + "=\"1\"";
    attrs += ">x</text></element></minihtml>";
    std::string longtext = "<minihtml><element><text>ok</text><text>" + std::string(70000, 'z') +
                           "</text></element></minihtml>";
    // Each item here is small and well formed; it is their number, 9000, that passes the bound.
    std::string many = "<minihtml><element>";
    for (int i = 0; i < 9000; i++) many += "<text>t</text>";
    many += "</element></minihtml>";
    for (const std::string *xml : {&deep, &attrs, &longtext, &many}) {
        show(*xml);
        auto it = items();
        // Three items are the error page's title and two links. The start of the XML is printed on
        // failure to tell which of the four pages it was.
        ASSERT_EQ(3u, it.size()) << xml->substr(0, 60);
        EXPECT_EQ(error_text(), text(it[0]));
    }
    // Just inside the bounds the page stands.
    std::string fine = "<minihtml><element><text>" + std::string(60000, 'z') + "</text></element></minihtml>";
    show(fine);
    ASSERT_EQ(1u, items().size());
    // With the 70000 bytes refused above, this places the limit for one text somewhere from 60000
    // up to 70000.
    EXPECT_EQ(60000u, text(items()[0]).size());
}

TEST_F(parse, reader_reports_refusal_and_missing_files) {
    minihtml_reader *r = minihtml_reader_create();
    ASSERT_NE(nullptr, r);
    // The lambda captures nothing, so it converts to the plain function pointer that the reader
    // takes.
    auto el = [](void *, void *, i32, const char *, i32 *v) -> void * {
        *v = 1;
        return nullptr;
    };
    std::string deep;
    for (int i = 0; i < 100; i++) deep += "<a>";
    // 2 is the answer for a refused input; here 100 open elements are too deep.
    EXPECT_EQ(2, minihtml_parse_bytes(r, (const u8 *)deep.data(), (u32)deep.size(), nullptr, el, nullptr, nullptr,
                                      nullptr));
    const char ok[] = "<a><b/></a>";
    // The same reader is used again on purpose: a refusal must not spoil the next parse. The size
    // leaves out the literal's terminating zero.
    EXPECT_EQ(0, minihtml_parse_bytes(r, (const u8 *)ok, sizeof ok - 1, nullptr, el, nullptr, nullptr, nullptr));
    // A missing file also answers 0, the same as a good parse, so a caller cannot tell from the
    // result alone that anything was read.
    EXPECT_EQ(0, minihtml_parse_file(r, "no\\such.xml", nullptr, el, nullptr, nullptr, nullptr));
    minihtml_reader_destroy(r);
}

} // namespace
