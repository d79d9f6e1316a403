// The API's task functions: checks on the caller's thread, then the handler
// on the task-manager thread through one synchronous call.
#include <cstring>

#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_api_internal.h"
#include "taskmgr/ovk_tasks.h"
#include "taskmgr/ovk_tm.h"

namespace {

// The two result sizes are also posted with the buffers, so a handler learns how much it may
// write. FILE_INDEX_LIMIT is exclusive: 0xFFFE is the highest file index that passes.
enum : u32 {
    URL_RESULT_SIZE = 512,
    CID_RESULT_SIZE = 41,
    FILE_INDEX_LIMIT = 0xFFFF,
};

ovk_call *as_call(void *c) {
    return static_cast<ovk_call *>(c);
}

// Keeps the low 32 bits of the signed word, so a u32 stored by num comes back unchanged and -1
// comes back as 0xFFFFFFFF.
u32 arg_u32(void *c, u32 i) {
    return (u32)as_call(c)->arg[i].n;
}

template <class T>
T *arg_ptr(void *c, u32 i) {
    return static_cast<T *>(as_call(c)->arg[i].p);
}

// Like the handlers below, it unpacks the words by position, so the indexes and types here must
// match the order in which the public function posts them. ovk_api_finish comes last because it
// wakes the caller, whose stack holds the call record; c must not be touched afterwards.
i32 h_create(void *c) {
    return ovk_api_finish(c, ovk_h_create_task(arg_ptr<const ovk_create_task_param>(c, 0),
                                               arg_ptr<u32>(c, 1)));
}
i32 h_start(void *c) {
    return ovk_api_finish(c, ovk_h_start_task(arg_u32(c, 0)));
}
i32 h_stop(void *c) {
    return ovk_api_finish(c, ovk_h_stop_task(arg_u32(c, 0)));
}
i32 h_delete(void *c) {
    return ovk_api_finish(c, ovk_h_delete_task(arg_u32(c, 0), arg_u32(c, 1) != 0));
}
i32 h_rename(void *c) {
    return ovk_api_finish(c, ovk_h_rename_task_file(arg_u32(c, 0), arg_ptr<const char>(c, 1),
                                                    arg_u32(c, 2)));
}
i32 h_info(void *c) {
    return ovk_api_finish(c, ovk_h_get_task_info(arg_u32(c, 0), arg_ptr<ovk_task_info>(c, 1)));
}
i32 h_url(void *c) {
    return ovk_api_finish(c, ovk_h_get_task_url(arg_u32(c, 0), arg_ptr<char>(c, 1), arg_u32(c, 2)));
}
i32 h_cid(void *c) {
    return ovk_api_finish(c, ovk_h_get_task_cid(arg_u32(c, 0), arg_ptr<char>(c, 1), arg_u32(c, 2)));
}
i32 h_seed(void *c) {
    return ovk_api_finish(c, ovk_h_get_task_seed_path(arg_u32(c, 0), arg_ptr<char>(c, 1),
                                                      arg_u32(c, 2)));
}
i32 h_bt_sub(void *c) {
    return ovk_api_finish(c, ovk_h_get_bt_sub_file_info(arg_u32(c, 0), arg_u32(c, 1),
                                                        arg_ptr<ovk_bt_sub_file_info>(c, 2)));
}
i32 h_user_data(void *c) {
    return ovk_api_finish(c, ovk_h_get_task_user_data(arg_u32(c, 0), arg_ptr<void>(c, 1),
                                                      arg_ptr<u32>(c, 2)));
}
i32 h_id_list(void *c) {
    return ovk_api_finish(c, ovk_h_get_task_id_list(arg_u32(c, 0), arg_ptr<u32>(c, 1),
                                                    arg_ptr<u32>(c, 2)));
}

// Posts handler with up to three words.
i32 post(ovk_call_handler h, ovk_word a0, ovk_word a1 = {}, ovk_word a2 = {}) {
    // The record lives on this stack frame, which works only because ovk_api_call does not return
    // while a handler may still use it. Unused words stay zero.
    ovk_call c{};
    c.arg[0] = a0;
    c.arg[1] = a1;
    c.arg[2] = a2;
    return ovk_api_call(h, &c);
}

ovk_word num(i64 n) {
    ovk_word w;
    w.n = n;
    return w;
}

// The word has one untyped pointer, so const is dropped here; h_create and h_rename put it back
// when they read the argument.
ovk_word ptr(const void *p) {
    ovk_word w;
    w.p = const_cast<void *>(p);
    return w;
}

// A task id the task model may know: not 0 and below the cache-task range.
bool model_id(u32 id) {
    return id != 0 && id < OVK_TASK_ID_LIMIT;
}

// A text result in the function's own static buffer, or null.
const char *text_result(ovk_call_handler h, u32 id, char *buf, u32 size) {
    // Null stands for every failure, so the caller cannot tell a refused id from a failed handler
    // or a closed gate.
    if (ovk_api_gate() != 0 || !model_id(id)) return nullptr;
    if (post(h, num(id), ptr(buf), num(size)) != 0) return nullptr;
    return buf;
}

} // namespace

// Both pointers are posted as they are, not copied, so they must stay valid until the call
// returns.
int ovk_create_task(const ovk_create_task_param *param, u32 *task_id) {
    i32 g = ovk_api_gate();
    if (g != 0) return g;
    if (!param || !task_id) return INVALID_ARGUMENT;
    return post(h_create, ptr(param), ptr(task_id));
}

int ovk_start_task(u32 task_id) {
    i32 g = ovk_api_gate();
    if (g != 0) return g;
    // model_id would refuse 0 as well; testing it first gives 0 its own answer, INVALID_ARGUMENT,
    // while ids from OVK_TASK_ID_LIMIT up get INVALID_TASK_ID.
    if (task_id == 0) return INVALID_ARGUMENT;
    if (!model_id(task_id)) return INVALID_TASK_ID;
    return post(h_start, num(task_id));
}

int ovk_stop_task(u32 task_id) {
    i32 g = ovk_api_gate();
    if (g != 0) return g;
    if (task_id == 0) return INVALID_ARGUMENT;
    if (!model_id(task_id)) return INVALID_TASK_ID;
    return post(h_stop, num(task_id));
}

int ovk_delete_task(u32 task_id, int delete_files) {
    i32 g = ovk_api_gate();
    if (g != 0) return g;
    if (task_id == 0) return INVALID_ARGUMENT;
    if (!model_id(task_id)) return INVALID_TASK_ID;
    // Any non-zero delete_files counts as true, since h_delete compares the word with 0.
    return post(h_delete, num(task_id), num(delete_files));
}

int ovk_rename_task_file(u32 task_id, const char *new_name, u32 len) {
    i32 g = ovk_api_gate();
    if (g != 0) return g;
    // An empty name and a zero length are both refused here, before the task-manager thread is
    // troubled.
    if (task_id == 0 || !new_name || new_name[0] == '\0' || len == 0) return INVALID_ARGUMENT;
    if (!model_id(task_id)) return INVALID_TASK_ID;
    return post(h_rename, num(task_id), ptr(new_name), num(len));
}

int ovk_get_task_info(u32 task_id, ovk_task_info *out) {
    i32 g = ovk_api_gate();
    if (g != 0) return g;
    if (task_id == 0 || !out) return INVALID_ARGUMENT;
    // Cleared before the range check, so the record reads as zeros even when INVALID_TASK_ID is
    // returned. After a gate error or INVALID_ARGUMENT it is left untouched.
    std::memset(out, 0, sizeof *out);
    if (!model_id(task_id)) return INVALID_TASK_ID;
    return post(h_info, num(task_id), ptr(out));
}

int ovk_get_running_task_status(u32 task_id, ovk_running_task_status *out) {
    i32 g = ovk_api_gate();
    if (g != 0) return g;
    if (task_id == 0 || !out) return INVALID_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    if (!model_id(task_id)) return INVALID_TASK_ID;
    // No post here: the status is read directly on the caller's thread without waiting for a
    // handler, so ovk_tasks_running_status must remain callable while the task-manager thread is
    // at work.
    return ovk_tasks_running_status(task_id, out);
}

const char *ovk_get_task_url(u32 task_id) {
    // The returned text lasts until the next call of this function, which reuses the buffer. The
    // cid and seed path functions have buffers of their own, so their calls do not disturb it.
    static char buf[URL_RESULT_SIZE];
    return text_result(h_url, task_id, buf, sizeof buf);
}

const char *ovk_get_task_cid(u32 task_id) {
    static char buf[CID_RESULT_SIZE];
    return text_result(h_cid, task_id, buf, sizeof buf);
}

const char *ovk_get_task_seed_path(u32 task_id) {
    static char buf[URL_RESULT_SIZE];
    return text_result(h_seed, task_id, buf, sizeof buf);
}

int ovk_get_bt_sub_file_info(u32 task_id, u32 file_index, ovk_bt_sub_file_info *out) {
    i32 g = ovk_api_gate();
    if (g != 0) return g;
    if (task_id == 0 || !out || file_index >= FILE_INDEX_LIMIT) return INVALID_ARGUMENT;
    std::memset(out, 0, sizeof *out);
    if (!model_id(task_id)) return INVALID_TASK_ID;
    return post(h_bt_sub, num(task_id), num(file_index), ptr(out));
}

int ovk_get_task_user_data(u32 task_id, void *buf, u32 *len) {
    i32 g = ovk_api_gate();
    if (g != 0) return g;
    if (task_id == 0 || !len) return INVALID_ARGUMENT;
    // On entry *len must hold the size of buf in bytes, as that many are cleared. A null buf is
    // allowed and reaches the handler as null.
    if (buf) std::memset(buf, 0, *len);
    if (!model_id(task_id)) return INVALID_TASK_ID;
    return post(h_user_data, num(task_id), ptr(buf), ptr(len));
}

int ovk_get_task_id_list(int state, u32 *ids, u32 *count) {
    i32 g = ovk_api_gate();
    if (g != 0) return g;
    if (!count) return INVALID_ARGUMENT;
    // On entry *count is the room in ids, in entries and not bytes: 8 clears 32 bytes. A null ids
    // is passed on to the handler.
    if (ids) std::memset(ids, 0, (size_t)*count * sizeof(u32));
    // The state is not checked here; a negative one arrives at the handler as a large unsigned
    // number, -1 as 0xFFFFFFFF.
    return post(h_id_list, num((u32)state), ptr(ids), ptr(count));
}
