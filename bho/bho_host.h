// The host's side of the extension's questions. Each navigation (a tab and
// the browser's request id) has its own asked/accepted flags; questions of
// one navigation take turns on its lock, those of different navigations run
// side by side, so a question shown for one tab never holds up another.
#pragma once

#include "bho/bho_json.h"
#include "bho/bho_link.h"

struct bho_host;

// The two rules on one navigation's flags; the caller holds its turn.
// Before a request goes out: true when the program took the link by its
// address (a navigation already asked is not asked again).
bool bho_on_before_navigate2(bho_helper_context *ctx, bho_nav_flags *nav,
                             std::u16string_view address);
// When its headers arrive: 1 when the program took the link by its content
// type; never asks twice in one navigation.
i32 bho_check_response(bho_helper_context *ctx, bho_nav_flags *nav, std::u16string_view address,
                       std::u16string_view headers);
// Whether the browser drops the response: taken now, or its navigation's
// link was taken before.
bool bho_on_response(bho_helper_context *ctx, bho_nav_flags *nav, std::u16string_view address,
                     std::u16string_view headers);

bho_host *bho_host_create(bho_helper_context *ctx);
void bho_host_destroy(bho_host *host);

// Answers one question: true when the browser should drop the request
// because the program took the link. Any thread.
//  "navigate": a new top-level request starts a navigation (a request id seen
//   before is the same navigation, redirected); the address rule decides.
//  "response": asked at most once per navigation; the content-type rule
//   decides; after a Yes that the program took, the request is dropped.
bool bho_host_answer(bho_host *host, const bho_request &request);

enum bho_serve_end : i32 {
    BHO_SERVE_CLOSED = 0,    // the browser closed the channel
    BHO_SERVE_OVERSIZED = 1, // a frame above the limit
    BHO_SERVE_TRUNCATED = 2, // the channel broke inside a frame
    BHO_SERVE_MALFORMED = 3, // a frame that is no question
};

// Reads questions from in_fd until the channel ends or a frame is bad,
// answers each on a thread of its own and writes the answers to out_fd.
// Returns once every answer is written (or can no longer be).
bho_serve_end bho_host_serve(bho_host *host, int in_fd, int out_fd);
