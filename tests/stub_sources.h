// Scripted server sources for the connect-manager and dispatcher tests: a
// server kind registered for HTTP resources whose pipes do nothing but hold
// the state and speed a test gives them, plus an injectable tick and the
// module bring-up those tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_list.h"
#include "base/kx_map.h"
#include "base/kx_net.h"
#include "base/kx_time.h"
#include "engine/data_pipe.h"
#include "engine/dm_interface.h"
#include "engine/range.h"
#include "engine/resource.h"
#include "sources/cm_settings.h"
#include "sources/connect_manager.h"

struct stub_res {
    resource hdr;
    std::string url;
    u32 origin;
    u32 ranges = 1;
};

struct stub_pipe {
    data_pipe hdr;
    std::vector<range> given; // ranges handed over by the dispatcher
};

struct stub_world {
    u32 tick = 1000;
    i32 open_result = 0;
    u32 live_res = 0, live_pipes = 0, opened = 0;
    std::vector<stub_pipe *> pipes; // every pipe opened, in order (destroyed ones are null)
};

inline stub_world &stub() {
    static stub_world w;
    return w;
}

inline u32 stub_tick() {
    return stub().tick;
}

inline i32 stub_res_create(const char *url, u32 len, const char *, u32, u32 origin, resource **out) {
    stub_res *r = new stub_res;
    resource_init(&r->hdr, RESOURCE_TYPE_HTTP);
    r->url.assign(url, len);
    r->origin = origin;
    stub().live_res++;
    *out = &r->hdr;
    return 0;
}
inline void stub_res_destroy(resource *res) {
    stub().live_res--;
    delete reinterpret_cast<stub_res *>(res);
}
inline u32 stub_res_ranges(resource *res) {
    return reinterpret_cast<stub_res *>(res)->ranges;
}
inline i32 stub_pipe_create(void *owner, resource *res, data_pipe **out) {
    stub_pipe *p = new stub_pipe;
    pipe_init(&p->hdr, PIPE_TYPE_HTTP, res, owner);
    p->hdr.state = CM_PIPE_CONNECTING;
    stub().live_pipes++;
    stub().pipes.push_back(p);
    *out = &p->hdr;
    return 0;
}
inline i32 stub_pipe_open(data_pipe *) {
    stub().opened++;
    return stub().open_result;
}
inline void stub_pipe_destroy(data_pipe *pipe) {
    for (auto &p : stub().pipes)
        if (p && &p->hdr == pipe) p = nullptr;
    stub().live_pipes--;
    pipe_uninit(pipe);
    delete reinterpret_cast<stub_pipe *>(pipe);
}
inline i32 stub_change_range(data_pipe *pipe, const range *r, u32) {
    stub_pipe *p = reinterpret_cast<stub_pipe *>(pipe);
    p->given.push_back(*r);
    if (r->num == 0) return 0;
    pipe->current = *r;
    return 0;
}

// A data side that takes nothing, so that the P2SP table is complete.
inline const dm_data_ops *stub_data_ops() {
    static const dm_data_ops ops = {
        [](data_pipe *) -> u64 { return 0; },
        [](data_pipe *, u64) -> i32 { return 0; },
        [](data_pipe *, void **, u32 *) -> i32 { return -1; },
        [](data_pipe *, const range *, void **, u32, u32, resource *) -> i32 { return 0; },
        [](data_pipe *, range_buffer *, dm_read_callback, void *) -> i32 { return -1; },
        [](data_pipe *) -> i32 { return 0; },
        [](data_pipe *) -> i32 { return 0; },
        [](data_pipe *) -> range_list * { return nullptr; },
    };
    return &ops;
}

inline const cm_server_kind *stub_kind() {
    static const cm_server_kind k = {stub_res_create, stub_res_destroy, nullptr,
                                     stub_res_ranges, nullptr,          stub_pipe_create,
                                     stub_pipe_open,  stub_pipe_destroy, nullptr};
    return &k;
}

// Brings up the pools, the engine store and the connect-manager module with
// the scripted kind on a connection that is not cellular. Each call resets
// the script, the settings and the global manager.
inline void stub_env_up(u32 connection_type = 0x80000) {
    static bool pools = false;
    if (!pools) {
        pools = true;
        ASSERT_EQ(kx_list_pool_init(), 0);
        ASSERT_EQ(kx_set_pool_init(), 0);
        ASSERT_EQ(kx_map_pool_init(), 0);
        ASSERT_EQ(kx_cfg_init(), 0);
        ASSERT_EQ(range_module_init(), 0);
    }
    stub() = stub_world{};
    kx_time_set_tick_source(stub_tick);
    kx_net_set_state(2);
    kx_net_set_connection_type(connection_type);
    cm_module_uninit();
    kx_cfg_uninit();
    ASSERT_EQ(kx_cfg_init(), 0);
    dm_interface_set_p2sp_data_ops(stub_data_ops());
    ASSERT_EQ(cm_module_init(), 0);
    cm_register_server_kind(RESOURCE_TYPE_HTTP, stub_kind());
    dm_interface_register_change_range(PIPE_TYPE_HTTP, stub_change_range);
}

inline void stub_env_down() {
    cm_module_uninit();
    dm_interface_set_p2sp_data_ops(nullptr);
    kx_time_set_tick_source(nullptr);
}

inline stub_pipe *stub_last_pipe() {
    for (auto it = stub().pipes.rbegin(); it != stub().pipes.rend(); ++it)
        if (*it) return *it;
    return nullptr;
}
