/*
 * Hands out nonzero u32 numbers from a wrapping counter and maps each to a pointer it does not
 * own, until dropped.
 */
#include "sources/http_ref.h"

#include <unordered_map>

namespace {
std::unordered_map<u32, void *> g_refs;
u32 g_last = 0;
} // namespace

u32 http_ref_add(void *p) {
    do {
        ++g_last;
    } while (g_last == 0 || g_refs.count(g_last));
    g_refs[g_last] = p;
    return g_last;
}

void *http_ref_get(u32 ref) {
    auto it = g_refs.find(ref);
    return it == g_refs.end() ? nullptr : it->second;
}

void http_ref_drop(u32 ref) {
    g_refs.erase(ref);
}
