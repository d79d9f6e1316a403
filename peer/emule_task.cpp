#include "peer/emule_task.h"

#include "engine/task_manager.h"

namespace {

emule_task *as_emule(task *t) {
    return reinterpret_cast<emule_task *>(t);
}

// The eMule kind as the engine task manager drives it.
const tm_kind_ops k_emule_ops = {
    [](const void *p, task **out) {
        return emule_task_create(static_cast<const emule_task_create_param *>(p), out);
    },
    [](task *t) { return emule_task_start(as_emule(t)); },
    [](task *t) { return emule_task_stop(as_emule(t)); },
    [](task *t) { return emule_task_destroy(as_emule(t)); },
    [](task *t) { return emule_task_update_status(as_emule(t)); },
    nullptr,
    [](task *t, char *buf, u32 *len) { return emule_task_get_file_name(as_emule(t), buf, len); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](task *t, const u8 *gcid) { return emule_task_match_gcid(as_emule(t), gcid); },
    nullptr, // the task's connect manager joins with the task base
    nullptr,
    nullptr, // dropped through stop and destroy
};

} // namespace

// Engine thread: the kind is there from the module's start to its stop.
i32 emule_module_init() {
    return tm_register_kind(TASK_KIND_EMULE, &k_emule_ops);
}

i32 emule_module_uninit() {
    tm_unregister_kind(TASK_KIND_EMULE);
    return 0;
}

i32 emule_task_create(const emule_task_create_param *, task **out) {
    if (out) *out = nullptr;
    return EMULE_ERR_DOWNLOAD_OFF;
}

i32 emule_task_start(emule_task *) {
    return EMULE_ERR_DOWNLOAD_OFF;
}

i32 emule_task_stop(emule_task *) {
    return 4210;
}

i32 emule_task_destroy(emule_task *) {
    return 0;
}

i32 emule_task_update_status(emule_task *) {
    return 4210;
}

i32 emule_task_match_gcid(emule_task *, const u8 *) {
    return 0;
}

i32 emule_task_get_file_name(emule_task *, char *, u32 *) {
    return 4202;
}
