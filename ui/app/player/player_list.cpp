// Play order, modes, skipping and the playlist's entries.
#include "ui/app/player/player_list.h"

#include <cstdio>
#include <cstring>

#include "base/kx_digest.h"

namespace {

std::array<u8, 16> key_of(const char *path) {
    std::array<u8, 16> k{};
    kx_md5_ctx ctx;
    kx_md5_init(&ctx);
    kx_md5_update(&ctx, path, (u32)std::strlen(path));
    kx_md5_final(&ctx, k.data());
    return k;
}

i32 count_of(const player_list *l) { return (i32)l->order.size(); }

} // namespace

void player_list_init(player_list *l, const player_io *io) {
    player_list_clear(l);
    if (io) l->io = *io;
    l->mode = PLAYER_MODE_LOOP;
    l->state = PLAYER_STATE_STOPPED;
}

void player_list_clear(player_list *l) {
    for (auto &kv : l->entries) delete kv.second;
    l->entries.clear();
    l->order.clear();
    l->prev_index = l->cur_index = l->next_index = -1;
    l->missing_count = 0;
}

i32 player_list_next_of(player_list *l, i32 cur) {
    i32 n = count_of(l);
    if (n == 0 || cur < 0 || cur >= n) return -1;
    if (l->mode == PLAYER_MODE_RANDOM) return l->io.random ? l->io.random(l->io.ctx, 0, n - 1) : 0;
    return (cur + 1) % n;
}

i32 player_list_prev_of(player_list *l, i32 cur) {
    i32 n = count_of(l);
    if (n == 0 || cur < 0 || cur >= n) return -1;
    if (l->mode == PLAYER_MODE_RANDOM) return l->io.random ? l->io.random(l->io.ctx, 0, n - 1) : 0;
    return (cur + n - 1) % n;
}

void player_list_recompute(player_list *l) {
    l->prev_index = player_list_prev_of(l, l->cur_index);
    l->next_index = player_list_next_of(l, l->cur_index);
}

player_entry *player_list_find(player_list *l, const char *path) {
    auto it = l->entries.find(key_of(path));
    return it == l->entries.end() ? nullptr : it->second;
}

player_entry *player_list_add(player_list *l, const char *path) {
    if (!path) return nullptr;
    auto key = key_of(path);
    player_entry *e;
    auto it = l->entries.find(key);
    if (it == l->entries.end()) {
        e = new player_entry();
        std::memcpy(e->key, key.data(), 16);
        std::snprintf(e->path, sizeof e->path, "%s", path);
        l->entries.emplace(key, e);
    } else {
        e = it->second;
    }
    e->fresh = 1;
    l->order.push_back(e);
    e->occurrences++;
    if (l->order.empty()) l->cur_index = -1;
    else if (l->cur_index == -1) l->cur_index = 0;
    player_list_recompute(l);
    return e;
}

void player_list_remove(player_list *l, const char *path, i32 position) {
    auto it = l->entries.find(key_of(path));
    if (it == l->entries.end()) return;
    player_entry *e = it->second;
    i32 n = count_of(l);
    i32 at = -1;
    if (position >= 0 && position < n && l->order[(size_t)position] == e) at = position;
    else
        for (i32 i = 0; i < n; i++)
            if (l->order[(size_t)i] == e) {
                at = i;
                break;
            }
    if (at < 0) return;
    l->order.erase(l->order.begin() + at);
    if (--e->occurrences == 0) {
        l->entries.erase(it);
        delete e;
    }
    n = count_of(l);
    if (n == 0) l->cur_index = -1;
    else if (l->cur_index >= at) l->cur_index = l->cur_index == 0 ? n - 1 : l->cur_index - 1;
    if (l->cur_index >= n) l->cur_index = n - 1;
    player_list_recompute(l);
}

i32 player_list_rename(player_list *l, const char *old_path, const char *new_path) {
    auto it = l->entries.find(key_of(old_path));
    if (it == l->entries.end()) return -1;
    player_entry *e = it->second;
    if (player_list_first_position(l, e) < 0) return -1;
    l->entries.erase(it);
    std::snprintf(e->path, sizeof e->path, "%s", new_path);
    auto key = key_of(e->path);
    std::memcpy(e->key, key.data(), 16);
    auto existing = l->entries.find(key);
    if (existing != l->entries.end() && existing->second != e) {
        // The new path is already listed: its positions join this entry's.
        player_entry *other = existing->second;
        for (auto &p : l->order)
            if (p == other) p = e;
        e->occurrences += other->occurrences;
        delete other;
        existing->second = e;
    } else {
        l->entries.emplace(key, e);
    }
    return 0;
}

player_entry *player_list_at(player_list *l, i32 position) {
    if (position < 0 || position >= count_of(l)) return nullptr;
    return l->order[(size_t)position];
}

i32 player_list_first_position(player_list *l, const player_entry *e) {
    for (size_t i = 0; i < l->order.size(); i++)
        if (l->order[i] == e) return (i32)i;
    return -1;
}

namespace {
// Plays e; a file that is missing or cannot be opened loses its fresh mark
// (counted once in missing_count). True when it plays.
bool try_play(player_list *l, player_entry *e) {
    if (l->io.exists && l->io.exists(l->io.ctx, e->path) && l->io.open && l->io.open(l->io.ctx, e->path) == 0) {
        l->state = PLAYER_STATE_PLAYING;
        return true;
    }
    if (e->fresh) {
        l->missing_count++;
        e->fresh = 0;
    }
    return false;
}
} // namespace

i32 player_list_play(player_list *l, i32 position) {
    i32 n = count_of(l);
    // One pass over the order at most: every position is tried once before
    // the list gives up, whatever the mode and however often an entry stands.
    for (i32 tried = 0; tried < n; tried++) {
        i32 target = position >= 0 ? position : l->next_index;
        l->prev_index = l->cur_index;
        l->cur_index = target;
        l->next_index = player_list_next_of(l, target);
        player_entry *e = player_list_at(l, target);
        if (!e) return -1;
        if (try_play(l, e)) return 0;
        // Skips walk the order in sequence, so random play also covers every
        // position once.
        position = (target + 1) % n;
    }
    l->state = PLAYER_STATE_STOPPED;
    return -1;
}

i32 player_list_play_previous(player_list *l) {
    i32 n = count_of(l);
    if (n == 0 || l->cur_index < 0) return -1;
    l->next_index = l->cur_index;
    l->cur_index = l->prev_index;
    l->prev_index = player_list_prev_of(l, l->cur_index);
    player_entry *e = player_list_at(l, l->cur_index);
    if (!e) return -1;
    if (try_play(l, e)) return 0;
    // Missing: the positions after it are tried, as after any missing file.
    return player_list_play(l, (l->cur_index + 1) % n);
}

i32 player_list_track_ended(player_list *l, void (*stop)(void *ctx)) {
    if (l->state != PLAYER_STATE_PLAYING) return -1;
    switch (l->mode) {
    case PLAYER_MODE_REPEAT_ONE:
        if (stop) stop(l->io.ctx);
        return player_list_play(l, l->cur_index);
    case PLAYER_MODE_SEQUENCE:
        if (l->cur_index == count_of(l) - 1) {
            if (stop) stop(l->io.ctx);
            l->state = PLAYER_STATE_STOPPED;
            return 1;
        }
        return player_list_play(l, -1);
    default:
        return player_list_play(l, -1);
    }
}

void player_entry_display_title(const player_entry *e, char *out, u32 size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (!e) return;
    const char *src;
    u32 n;
    if (e->title[0]) {
        src = e->title;
        n = (u32)strnlen(e->title, sizeof e->title);
    } else {
        const char *slash = std::strrchr(e->path, '\\');
        src = slash ? slash + 1 : e->path;
        const char *dot = std::strchr(src, '.');
        n = dot ? (u32)(dot - src) : (u32)std::strlen(src);
    }
    if (n > size - 1) n = size - 1;
    std::memcpy(out, src, n);
    out[n] = 0;
}
