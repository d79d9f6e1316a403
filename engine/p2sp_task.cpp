/*
 * Creates, runs and ends downloads that draw on an origin server, peers and hubs. Each task is one
 * slab record that joins a connect manager (the sources), a dispatcher and a data manager (names,
 * progress, file), and the task manager reaches it through a table of operations. Creation checks
 * the arguments, settles whether the download goes by address or by content id, refuses duplicates
 * and fills the record; start then runs the dispatcher before the hub queries. Status updates copy
 * the data manager's figures into the task header and decide when the sources have run out.
 * Destruction is in two steps: files are closed first, and the record is freed only by the later
 * release call.
 */
#include "engine/p2sp_task.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "base/kx_codec.h"
#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_net.h"
#include "base/kx_str.h"
#include "base/kx_time.h"
#include "engine/data_pipe.h"
#include "engine/p2sp_query.h"
#include "engine/progress_file.h"
#include "engine/task_manager.h"
#include "engine/url.h"
#include "sources/cm_settings.h"
#include "sources/reporter_packets.h"

namespace {

// Holds the task records. Made by the first module init, and set back to null by uninit so that a
// later init makes a new one.
kx_slab *g_pool = nullptr;

enum : u32 { BRIVANE_SCHEME_LEN = 10 };
// Stands in as the address of a task known by content id. A resume compares the stored address
// with it to see that there is no real one.
const char k_placeholder_url[] = "http://127.0.0.1";

// Relies on the header being at the very start of the record, so that both have the same address.
p2sp_task *as_p2sp(task *t) {
    return reinterpret_cast<p2sp_task *>(t);
}

// Lets the data manager drop its references before the connect manager gives the resource up;
// otherwise it could keep a pointer to a released one. Consent is given in every case.
i32 may_release(task *t, resource *res) {
    if (t) dm_forget_resource(&as_p2sp(t)->dm, res);
    return 1;
}

// Makes the redirect target the task's origin: the data manager gets the new addresses, the
// connect manager a new resource.
i32 on_origin_redirect(task *t, const char *url, u32 url_len, const char *referer,
                       u32 referer_len) {
    p2sp_task *p = as_p2sp(t);
    // Copied by length, so the input needs no terminator; a null referer becomes an empty string.
    std::string u(url, url_len), r(referer ? referer : "", referer ? referer_len : 0);
    i32 rc = dm_set_urls(&p->dm, u.c_str(), r.c_str());
    resource *origin = nullptr;
    i32 add = cm_add_origin_server_res(&t->cm, -1, u.c_str(), url_len, r.c_str(), nullptr, &origin);
    // The first error is the one returned, but an origin that was delivered is still handed to the
    // data manager, even if setting the addresses failed.
    if (rc == 0) rc = add;
    if (origin) dm_set_origin(&p->dm, origin);
    return rc;
}

// Gives peers the content's identity. Returns -1 until the task is marked as knowing its gcid and
// the data manager has it; the size is written only on success.
i32 peer_content(task *t, i32, u8 gcid[20], u64 *size) {
    p2sp_task *p = as_p2sp(t);
    if (!p->gcid_known || !dm_get_gcid(&p->dm, gcid)) return -1;
    *size = dm_get_file_size(&p->dm);
    return 0;
}

const task_kind_hooks k_hooks = {on_origin_redirect, peer_content};

// The length must match the terminator, which refuses an embedded zero or a wrong count. The
// longest address is 511 characters; of the referer only the length is checked.
bool valid_url(const char *url, u32 url_len, u32 referer_len) {
    return url && url_len && kx_strlen(url) == url_len && url_len < 512 && referer_len < 512;
}

// The address of a "brivane://" link: Base64 of the address with two
// characters before and two after it. 4200 for a body that does not decode
// or leaves no address.
i32 decode_link(const char *url, u32 url_len, std::string *out) {
    std::string body(url + BRIVANE_SCHEME_LEN, url_len - BRIVANE_SCHEME_LEN);
    char decoded[512] = {};
    // The buffer is zeroed and its last byte is withheld from the decoder, so the result is
    // terminated whatever its length.
    if (body.size() >= 512 || kx_base64_decode(body.c_str(), decoded, sizeof decoded - 1) != 0)
        return DT_ERR_INVALID_URL;
    u32 n = kx_strlen(decoded);
    if (n <= 4) return DT_ERR_INVALID_URL;
    out->assign(decoded + 2, n - 4);
    return 0;
}

// Returns the memory only; the managers inside the record must have been torn down by the caller.
void release_record(p2sp_task *p) {
    kx_slab_free(g_pool, p);
}

// Tears a failed creation down; a task whose data side was started waits for
// its files to close and is handed back.
i32 creation_failed(p2sp_task *p, i32 err, bool data_started, task **out) {
    cm_teardown(&p->hdr.cm);
    dispatcher_uninit(&p->hdr.dispatcher);
    // Closing files may outlast this call, so the record must stay alive and reaches the caller
    // through out together with the error. The destroying mark is set first, so anything that runs
    // inside dm_stop already sees it.
    if (data_started) {
        p->destroying = 1;
        dm_stop(&p->dm);
        *out = &p->hdr;
    } else {
        release_record(p);
    }
    return err;
}

// Makes the address the origin in both managers. If the connect manager refuses it, the data
// manager is left as it was.
i32 set_origin(p2sp_task *p, const char *url, const char *referer, const char *cookie) {
    resource *origin = nullptr;
    i32 rc = cm_add_origin_server_res(&p->hdr.cm, -1, url, kx_strlen(url), referer, cookie, &origin);
    if (rc != 0) return rc;
    dm_set_origin(&p->dm, origin);
    return 0;
}

// The directory must already end in a separator: "/d/" and "a.bin" give "/d/a.bin.qv.cfg", next to
// the work file "/d/a.bin.qv".
std::string cfg_path_of(const std::string &dir, const char *name) {
    return dir + name + ".qv.cfg";
}

// A download stopped between taking its final name and deleting its progress
// file (a crash there) leaves the final file, a progress file naming every
// byte of it, and no data file. That file is this download's own work: it
// goes back under its work name, so that the resume ends it as any finished
// download ends. A final file of another size, a progress file with gaps or
// a data file still there mean the name belongs to another file.
void reclaim_finished_file(const std::string &dir, const char *name) {
    const std::string final_path = dir + name, work = final_path + ".qv";
    u64 whole = 0, size = 0;
    u32 mtime = 0;
    // The order matters: the progress file fills in whole before the size is compared with it. If
    // it names 1000 bytes and "a.bin" has 1000, the file becomes "a.bin.qv"; with 999 nothing is
    // touched.
    if (kx_fs_exist(work.c_str()) ||
        !file_info_cfg_names_whole_file(cfg_path_of(dir, name).c_str(), &whole) ||
        kx_fs_stat(final_path.c_str(), &size, &mtime) != 0 || size != whole)
        return;
    kx_fs_rename(final_path.c_str(), work.c_str()); // never over another file
}

// The check may turn a creation into a resume, so the local type is passed on and not the one in
// the caller's parameters.
i32 kind_create(const void *param, task **out) {
    const p2sp_create_param *p = static_cast<const p2sp_create_param *>(param);
    u32 type = p->creation_type;
    u32 url_len = kx_strlen(p->url), ref_len = kx_strlen(p->referer);
    u32 path_len = kx_strlen(p->path), name_len = kx_strlen(p->name);
    i32 rc = p2sp_task_check_create_args(&type, p->path, path_len, p->name, name_len, p->url,
                                         url_len, p->referer, ref_len, p->tcid);
    if (rc != 0) return rc;
    return p2sp_task_create(out, type, p->path, path_len, p->name, name_len, p->url, url_len,
                            p->referer, ref_len, p->cookie, kx_strlen(p->cookie), p->tcid,
                            p->file_size, p->gcid);
}

// Entries are matched by position, so their order must follow the fields of tm_kind_ops; a nullptr
// keeps the place of an operation this kind does not supply.
const tm_kind_ops k_kind_ops = {
    kind_create,
    p2sp_task_start,
    p2sp_task_stop,
    p2sp_task_destroy,
    p2sp_task_update_status,
    p2sp_task_tick,
    [](task *t, char *buf, u32 *len) {
        // Bridges the unsigned length of the table to the signed one of the method. It is written
        // back on failure too, because 4215 reports the needed size through it.
        i32 n = (i32)*len;
        i32 rc = p2sp_task_get_file_name(t, buf, &n);
        *len = (u32)n;
        return rc;
    },
    p2sp_task_get_tcid,
    [](task *t, const char *url) { return (i32)p2sp_task_match_url(t, url); },
    [](task *t, const u8 *cid) { return (i32)p2sp_task_match_tcid(t, cid); },
    nullptr,
    [](task *t, const u8 *gcid) { return (i32)p2sp_task_match_gcid(t, gcid); },
    nullptr,
    nullptr,
    p2sp_task_drop,
};

} // namespace

// The kind is registered last, so that no task can be created through the table before the record
// pool exists. A repeated call keeps the pool it finds.
i32 p2sp_task_module_init() {
    task_register_kind_hooks(TASK_KIND_P2SP, &k_hooks);
    p2sp_query_module_init();
    if (!g_pool) {
        i32 rc = kx_slab_create(sizeof(p2sp_task), 5, 0, &g_pool);
        if (rc != 0) return rc;
    }
    return tm_register_kind(TASK_KIND_P2SP, &k_kind_ops);
}

// The kind goes first, so that the task manager can create no more of these tasks while the rest
// is taken down.
i32 p2sp_task_module_uninit() {
    tm_unregister_kind(TASK_KIND_P2SP);
    p2sp_query_module_uninit();
    task_register_kind_hooks(TASK_KIND_P2SP, nullptr);
    if (g_pool) kx_slab_destroy(g_pool);
    g_pool = nullptr;
    return 0;
}

// Walks outwards from the pipe's data-manager pointer, which lies inside the connect manager,
// which lies inside the task. The kind test must come first, since the result is returned as a
// task of this kind; otherwise the answer is null.
task *p2sp_task_of_pipe(data_pipe *pipe) {
    if (!pipe || !pipe->dm || pipe->dm->kind != DM_KIND_P2SP) return nullptr;
    char *cm = reinterpret_cast<char *>(pipe->dm) - offsetof(connect_manager, dm);
    return reinterpret_cast<task *>(cm - offsetof(task, cm));
}

// The type is in/out: a creation by content id, gcid and size that finds a progress file comes
// back as a resume.
i32 p2sp_task_check_create_args(u32 *type, const char *path, u32 path_len, const char *name,
                                u32 name_len, const char *url, u32 url_len, const char *,
                                u32 referer_len, const u8 *cid) {
    if (!path || !path_len || kx_strlen(path) != path_len || path_len >= 256 ||
        !kx_fs_is_dir(path))
        return DT_ERR_INVALID_FILE_PATH;
    // A name may be missing here; the switch below accepts that for a creation by address only.
    // The longest name, 247 characters, makes a progress-file name of 254.
    if (name && name[0]) {
        if (kx_strlen(name) != name_len || name_len > 247 || !kx_file_name_valid(name))
            return DT_ERR_INVALID_FILE_NAME;
        std::string dir(path, path_len);
        if (dir.back() != '/' && dir.back() != '\\') {
            // A path of 255 characters without a separator would grow to 256, past the limit
            // tested above.
            if (path_len == 255) return DT_ERR_INVALID_FILE_PATH;
            dir += '/';
        }
        // Must run before the existence test below, which would otherwise refuse the download's
        // own finished file with 4222. A failed rename ends in that same refusal.
        if (*type == P2SP_RESUME_URL || *type == P2SP_RESUME_TCID)
            reclaim_finished_file(dir, name);
        if (kx_fs_exist((dir + name).c_str())) return 4222;
        bool cfg = kx_fs_exist(cfg_path_of(dir, name).c_str()) != 0;
        if (cfg) {
            if (*type == P2SP_RESUME_URL && !valid_url(url, url_len, referer_len))
                return DT_ERR_INVALID_URL;
            if (*type == P2SP_CREATE_TCID_GCID_SIZE) *type = P2SP_RESUME_TCID;
            if (*type > P2SP_CREATE_TCID_GCID_SIZE) return DT_ERR_INVALID_DOWNLOAD_TASK;
        } else {
            // A resume needs the progress file; without it there is nothing to go on from.
            if (*type == P2SP_RESUME_URL || *type == P2SP_RESUME_TCID) return DT_ERR_CFG_FILE_NOT_EXIST;
            if (*type > P2SP_CREATE_TCID_GCID_SIZE) return DT_ERR_INVALID_DOWNLOAD_TASK;
        }
    }
    bool has_name = name && name[0];
    // Works on the type as changed above, so a creation turned into a resume skips the id check
    // here; p2sp_task_create compares the id with the stored one.
    switch (*type) {
    case P2SP_CREATE_URL:
        return valid_url(url, url_len, referer_len) ? 0 : DT_ERR_INVALID_URL;
    case P2SP_CREATE_TCID:
    case P2SP_CREATE_TCID_GCID_SIZE:
        if (!kx_id20_is_set(cid)) return DT_ERR_INVALID_TCID;
        return has_name ? 0 : DT_ERR_INVALID_FILE_NAME;
    case P2SP_RESUME_URL:
    case P2SP_RESUME_TCID:
        return has_name ? 0 : DT_ERR_INVALID_FILE_NAME;
    default:
        return DT_ERR_INVALID_DOWNLOAD_TASK;
    }
}

i32 p2sp_task_create(task **out, u32 type, const char *path, u32 path_len, const char *name,
                     u32 name_len, const char *url, u32 url_len, const char *referer,
                     u32 referer_len, const char *cookie, u32, const u8 *cid, u64 size,
                     const u8 *gcid) {
    *out = nullptr;
    // The separator rule is applied again, so this method also works with a path that has not been
    // through the check.
    std::string dir(path, path_len);
    if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) {
        if (path_len >= 255) return DT_ERR_INVALID_FILE_PATH;
        dir += '/';
    }
    if ((i32)type < 0) return DT_ERR_INVALID_DOWNLOAD_TASK;
    std::string given(name ? name : "", name ? name_len : 0);
    std::string address(url ? url : "", url ? url_len : 0);
    std::string ref(referer ? referer : "", referer ? referer_len : 0);
    // Declared at this level because cid and gcid may be pointed at these arrays and are used
    // until the end of the method.
    u8 link_cid[20] = {}, link_gcid[20] = {};
    u64 link_size = 0;
    bool from_link = false;
    if (type == P2SP_CREATE_URL || type == P2SP_RESUME_URL) {
        // Unwrapped first, since the address inside may itself be a content-id link, which the
        // next step looks for.
        if (address.size() >= BRIVANE_SCHEME_LEN &&
            kx_strncmp(address.c_str(), "brivane://", BRIVANE_SCHEME_LEN) == 0) {
            std::string decoded;
            i32 rc = decode_link(address.c_str(), (u32)address.size(), &decoded);
            if (rc != 0) return rc;
            address = decoded;
        }
        char link_name[FILE_INFO_TEXT_FIELD * 2] = {};
        if (url_parse_cid_link(address.c_str(), (u32)address.size(), link_cid, link_gcid,
                               &link_size, link_name) == 0) {
            from_link = true;
            // A resumed link goes on by content id and needs the caller's name to find its
            // progress file. Its gcid is not checked for duplicates here but after the progress
            // file is loaded.
            if (type == P2SP_RESUME_URL) {
                if (given.empty()) return DT_ERR_INVALID_FILE_NAME;
                type = P2SP_RESUME_TCID;
            } else {
                if (given.empty()) {
                    // The link's name is a name like any other.
                    if (!link_name[0] || kx_strlen(link_name) > 247 ||
                        !kx_file_name_valid(link_name))
                        return DT_ERR_INVALID_FILE_NAME;
                    given = link_name;
                }
                if (tm_has_task_with_gcid(link_gcid)) return 4216;
                type = P2SP_CREATE_TCID_GCID_SIZE;
            }
            cid = link_cid;
            gcid = link_gcid;
            size = link_size;
        } else if (tm_has_task_with_url(address.c_str())) {
            return 4216;
        }
    }
    // A creation given id, gcid and size directly is treated like a link from here on, including
    // the from_cid_link mark.
    if (type == P2SP_CREATE_TCID_GCID_SIZE && !from_link) {
        from_link = true;
        if (gcid && tm_has_task_with_gcid(gcid)) return 4216;
    }
    // Catches a running task with the same content id before a record is allocated. A resume
    // without a given id passes and is checked by its stored id further down.
    if ((type == P2SP_CREATE_TCID || type == P2SP_RESUME_TCID || type == P2SP_CREATE_TCID_GCID_SIZE) &&
        cid && tm_has_task_with_tcid(cid))
        return 4216;

    void *mem = nullptr;
    i32 rc = kx_slab_alloc(g_pool, &mem);
    // Reports 1025 if the allocator claims success but delivers no memory.
    if (rc != 0 || !mem) return rc ? rc : 1025;
    p2sp_task *p = static_cast<p2sp_task *>(mem);
    std::memset(p, 0, sizeof *p);
    p2sp_task_init(&p->hdr);
    // Must be set before the switch: p2sp_task_set_origin_only does nothing unless it finds
    // P2SP_CREATE_URL here.
    p->creation_type = type;
    task *t = &p->hdr;
    const char *placeholder = k_placeholder_url;
    // The data side is initialized by now, so every failure from here goes through creation_failed
    // with data_started true and hands the task back with the error.
    switch (type) {
    case P2SP_CREATE_URL:
        rc = dm_set_names(&p->dm, given.c_str(), dir.c_str(), address.c_str(), ref.c_str());
        if (rc == 0) rc = set_origin(p, address.c_str(), ref.c_str(), cookie);
        if (rc != 0) return creation_failed(p, rc, true, out);
        // Starts on the origin alone. Setting a flag of 1 sends no query; clearing it later does.
        p2sp_task_set_origin_only(t, 1);
        break;
    case P2SP_RESUME_URL: {
        rc = dm_set_names(&p->dm, given.c_str(), dir.c_str(), address.c_str(), ref.c_str());
        if (rc == 0) rc = dm_load_cfg(&p->dm, cfg_path_of(dir, given.c_str()).c_str());
        if (rc != 0) return creation_failed(p, rc, true, out);
        // Two tasks of two addresses may turn out to hold the same content;
        // both were taken when they were created and both ran side by side.
        // Their resume is not refused for it: the user asked for both files,
        // and a restart must not turn one of them into a failure. Only the
        // address stands for the task here; one without an address goes on
        // by its content id, which then must be its own.
        const char *stored = dm_get_origin_url(&p->dm);
        // Falls back to the stored content id, or 4218 if there is none. The changed creation_type
        // also keeps p2sp_task_match_url from comparing the placeholder.
        if (!stored || !stored[0] || kx_strcmp(stored, placeholder) == 0) {
            u8 id[20];
            if (!file_info_get_cid(&p->dm.fi, id)) return creation_failed(p, 4218, true, out);
            if (tm_has_task_with_tcid(id)) return creation_failed(p, 4216, true, out);
            p->cid_known = 1;
            p->creation_type = P2SP_RESUME_TCID;
            break;
        }
        // The check before allocation used the caller's address; the one in the progress file may
        // differ and is the one that counts.
        if (tm_has_task_with_url(stored)) return creation_failed(p, 4216, true, out);
        std::string s = stored, r = dm_get_ref_url(&p->dm) ? dm_get_ref_url(&p->dm) : "";
        rc = set_origin(p, s.c_str(), r.c_str(), cookie);
        if (rc != 0) return creation_failed(p, rc, true, out);
        break;
    }
    case P2SP_CREATE_TCID:
    case P2SP_CREATE_TCID_GCID_SIZE:
        // Both creations go on as one type; whether a gcid came along is kept in gcid_known, and
        // the difference in origin in from_cid_link.
        p->creation_type = P2SP_CREATE_TCID;
        rc = dm_set_names(&p->dm, given.c_str(), dir.c_str(), placeholder, "");
        if (rc != 0) return creation_failed(p, rc, true, out);
        dm_set_cid(&p->dm, cid);
        p->cid_known = 1;
        if (kx_id20_is_set(gcid)) {
            dm_set_gcid(&p->dm, gcid);
            p->gcid_known = 1;
        }
        // A size of 0 means unknown and is not set.
        if (size) dm_set_file_size(&p->dm, size, nullptr);
        break;
    case P2SP_RESUME_TCID: {
        rc = dm_set_names(&p->dm, given.c_str(), dir.c_str(), placeholder, "");
        if (rc == 0) rc = dm_load_cfg(&p->dm, cfg_path_of(dir, given.c_str()).c_str());
        if (rc != 0) return creation_failed(p, rc, true, out);
        u8 id[20];
        // The progress file must hold a content id, and an id given by the caller must equal it;
        // otherwise the file belongs to other content.
        if (!file_info_get_cid(&p->dm.fi, id) || (cid && std::memcmp(id, cid, 20) != 0))
            return creation_failed(p, 4219, true, out);
        if (tm_has_task_with_tcid(id)) return creation_failed(p, 4216, true, out);
        p->cid_known = 1;
        // The id buffer is reused for the gcid. A stored gcid wins over the caller's, which only
        // fills the gap.
        if (file_info_get_gcid(&p->dm.fi, id)) {
            if (tm_has_task_with_gcid(id)) return creation_failed(p, 4216, true, out);
            p->gcid_known = 1;
        } else if (kx_id20_is_set(gcid)) {
            dm_set_gcid(&p->dm, gcid);
            p->gcid_known = 1;
        }
        break;
    }
    default:
        return creation_failed(p, DT_ERR_INVALID_DOWNLOAD_TASK, true, out);
    }
    p->from_cid_link = from_link ? 1 : 0;
    t->kind = TASK_KIND_P2SP;
    *out = t;
    return 0;
}

// The order is fixed by what each part needs: the dispatcher is built last, from operations filled
// in by the data manager and from the connect manager. The record must be zeroed beforehand.
void p2sp_task_init(task *t) {
    p2sp_task *p = as_p2sp(t);
    cm_init_p2sp(&t->cm, t, may_release);
    dm_init(&p->dm, t);
    dispatcher_ops ops;
    dm_fill_dispatcher_ops(&p->dm, &ops);
    dispatcher_init(&t->dispatcher, &ops, &t->cm);
    t->kind = TASK_KIND_P2SP;
    t->state = TASK_STATE_IDLE;
    t->end_before_stop = 0;
    std::memset(t->query_stats, 0, sizeof t->query_stats);
    p->requester = task_requester{t, -1};
}

// Accepts an idle task only. If the queries cannot be sent, the dispatcher is stopped again, so a
// failed start leaves no dispatching behind.
i32 p2sp_task_start(task *t) {
    if (t->state != TASK_STATE_IDLE) return 4220;
    kx_time(&t->start_time);
    i32 rc = dispatcher_start(&t->dispatcher);
    if (rc != 0) return rc;
    rc = p2sp_task_start_queries(t);
    if (rc != 0) {
        dispatcher_stop(&t->dispatcher);
        return rc;
    }
    // A hub without a host answers before the query call returns; what that
    // answer decided stands.
    if (t->state == TASK_STATE_IDLE) t->state = TASK_STATE_RUNNING;
    return 0;
}

// The report is made first, while queries, dispatcher and state are still those of the active
// task. A second stop is refused.
i32 p2sp_task_stop(task *t) {
    if (t->state == TASK_STATE_STOPPED) return DT_ERR_TASK_NOT_RUNNING;
    reporter_on_p2sp_stop(t);
    p2sp_task_stop_queries(t);
    dispatcher_stop(&t->dispatcher);
    t->state = TASK_STATE_STOPPED;
    return 0;
}

// Ends everything that could still use the data side before closing it. The returned code tells
// the task manager to wait; p2sp_task_release frees the record and completes that call.
i32 p2sp_task_destroy(task *t) {
    p2sp_task *p = as_p2sp(t);
    p2sp_task_stop_queries(t);
    dispatcher_stop(&t->dispatcher);
    cm_teardown(&t->cm);
    dispatcher_uninit(&t->dispatcher);
    p->destroying = 1;
    dm_stop(&p->dm);
    return TM_ERR_WAIT_FOR_SIGNAL;
}

// The immediate counterpart of destroy: it empties the data manager's containers itself instead of
// calling dm_stop, and frees the record before returning, so the task pointer is dead afterwards.
i32 p2sp_task_drop(task *t) {
    p2sp_task *p = as_p2sp(t);
    p2sp_task_stop_queries(t);
    dispatcher_stop(&t->dispatcher);
    cm_teardown(&t->cm);
    dispatcher_uninit(&t->dispatcher);
    correct_manager_clear(&p->dm.correct);
    res_range_map_clear(&p->dm.res_ranges);
    range_list_clear(&p->dm.cid_samples);
    file_info_uninit(&p->dm.fi);
    release_record(p);
    return 0;
}

// Second half of a destroy. The record is gone before the waiting call is completed with 0.
void p2sp_task_release(task *t) {
    p2sp_task *p = as_p2sp(t);
    release_record(p);
    tm_complete_pending_call(0);
}

namespace {

// Every source the task had was given up (an origin that answers 404, sends
// an empty file, redirects to itself or refuses connections until its
// retries are used up) and no hub is still being asked for others: waiting
// the connect manager's idle steps (minutes) cannot bring anything, so the
// task ends now with the origin's own failure in its error. A mirror or a
// peer that a hub names keeps the task going.
bool sources_failed_for_good(task *t) {
    return cm_sources_failed(&t->cm) && !p2sp_task_queries_running(t);
}

} // namespace

i32 p2sp_task_update_status(task *t) {
    // A task that has ended is refused with 4210, so the final block below runs once for each run
    // of the task.
    if (t->state != TASK_STATE_RUNNING && t->state != TASK_STATE_PLAY_COMPLETE) return 4210;
    p2sp_task *p = as_p2sp(t);
    u32 status = dm_get_status(&p->dm);
    if (status == DM_STATUS_RUNNING) {
        t->state = TASK_STATE_RUNNING;
        t->error = 0;
    } else if (status == DM_STATUS_DONE) {
        t->state = TASK_STATE_SUCCESS;
        t->error = 0;
    } else {
        // A status that is neither running nor done is itself the error code.
        t->state = TASK_STATE_FAILED;
        t->error = (i32)status;
    }
    t->percent = dm_get_progress_percent(&p->dm);
    t->file_size = dm_get_file_size(&p->dm);
    t->received = dm_get_received_size(&p->dm);
    t->written = dm_get_written_size(&p->dm);
    t->reserved = cm_get_reserved_word(&t->cm);
    if (t->state == TASK_STATE_RUNNING) {
        // Bytes have arrived but the data file is not open yet: the waiting is for the file, not
        // the sources, so the idle count is cleared instead of failing the task.
        if (t->file_state == TASK_FILE_NOT_OPENED && t->received) {
            cm_clear_idle(&t->cm, -1);
        } else if ((cm_is_idle(&t->cm, -1) || sources_failed_for_good(t)) &&
                   (t->written < t->file_size || t->file_size == 0)) {
            task_set_failed(t, P2SP_ERR_SOURCES_RAN_OUT);
        }
    }
    task_update_statistics(t);
    if (t->state == TASK_STATE_SUCCESS || t->state == TASK_STATE_FAILED) {
        std::memset(p->report_words, 0, sizeof p->report_words);
        if (t->peer_speed) p->hub_report_word = 1;
        // Replaces the general code with the cause: the low 16 bits of the origin's last error
        // joined with failure_detail. An error of 404 (0x194) and a detail of 0x20000 give
        // 0x20194.
        if (t->error == P2SP_ERR_SOURCES_RAN_OUT) {
            u32 detail = 0;
            if (t->cm.origin_res) detail |= (u32)t->cm.origin_res->last_error & 0xFFFF;
            t->error = (i32)(detail | p->failure_detail);
        }
    }
    return 0;
}

i32 p2sp_task_tick(task *t) {
    dm_on_tick(&as_p2sp(t)->dm);
    return 0;
}

// Tasks by content id share one placeholder address and would match each other, so only address
// types are compared. Case is ignored.
u32 p2sp_task_match_url(task *t, const char *url) {
    p2sp_task *p = as_p2sp(t);
    if (p->creation_type != P2SP_CREATE_URL && p->creation_type != P2SP_RESUME_URL) return 0;
    const char *own = dm_get_origin_url(&p->dm);
    return own && url && kx_stricmp(own, url) == 0 ? 1 : 0;
}

u32 p2sp_task_match_tcid(task *t, const u8 cid[20]) {
    u8 own[20];
    return file_info_get_cid(&as_p2sp(t)->dm.fi, own) && cid && std::memcmp(own, cid, 20) == 0;
}

// If no gcid is stored, it is computed from the blocks, but only once all of them are verified.
u32 p2sp_task_match_gcid(task *t, const u8 gcid[20]) {
    u8 own[20];
    p2sp_data_manager *dm = &as_p2sp(t)->dm;
    bool known = dm_get_gcid(dm, own) ||
                 (file_info_all_blocks_verified(&dm->fi) && file_info_compute_gcid(&dm->fi, own));
    return known && gcid && std::memcmp(own, gcid, 20) == 0;
}

i32 p2sp_task_get_file_name(task *t, char *buf, i32 *len) {
    const char *name = dm_get_file_name(&as_p2sp(t)->dm);
    if (!name || !name[0]) return DT_ERR_INVALID_FILE_NAME;
    i32 n = (i32)kx_strlen(name);
    // The length must leave room for the terminator: "a.bin" with a length of 5 gives 4215 and
    // sets it to 6. The buffer is then left untouched.
    if (n >= *len) {
        *len = n + 1;
        return 4215;
    }
    // Clearing the whole buffer also provides the terminator for the copy below.
    std::memset(buf, 0, (size_t)*len);
    std::memcpy(buf, name, (size_t)n);
    return 0;
}

i32 p2sp_task_get_tcid(task *t, u8 out[20]) {
    return dm_get_tcid(&as_p2sp(t)->dm, out) ? 0 : DT_ERR_INVALID_TCID;
}

i32 p2sp_task_set_data_file_state(task *t, u32 opened) {
    if (!t) return DT_ERR_INVALID_DOWNLOAD_TASK;
    // Any value other than 1 counts as a failed open.
    t->file_state = opened == 1 ? TASK_FILE_OPEN : TASK_FILE_FAILED;
    return 0;
}

i32 p2sp_task_get_server_file_name(task *t, char *buf, u32 len) {
    return cm_get_server_file_name(&t->cm, buf, len);
}

void p2sp_task_keep_only_origin(task *t, resource *origin) {
    cm_keep_only_origin_res(&t->cm, origin);
}

void p2sp_task_on_size_known(task *t) {
    if (t && t->state == 1) dispatcher_on_size_known(&t->dispatcher);
}

// Concerns creations by address only; for other types the call has no effect.
void p2sp_task_set_origin_only(task *t, u32 flag) {
    p2sp_task *p = as_p2sp(t);
    if (p->creation_type != P2SP_CREATE_URL) return;
    // Read before the change, because the last step needs the switch from on to off. Clearing a
    // flag that was already clear sends no query.
    u32 was = cm_is_origin_only(&t->cm);
    cm_set_origin_only(&t->cm, flag);
    if (flag)
        p->dm.origin_only = 1;
    else if (!cm_is_origin_only(&t->cm))
        p->dm.origin_only = 0;
    if (was && !flag) p2sp_task_start_queries(t);
}

u32 p2sp_task_shub_query_settled(task *t) {
    if (!t) return 1;
    p2sp_task *p = as_p2sp(t);
    // Answered, failed and stopped (2, 3, 4) all settle the query; none and running (0, 1) do not,
    // unless the hub has identified the file. A null task counts as settled, so nobody waits for
    // it.
    return p->query_state[0] >= P2SP_QUERY_ANSWERED || p->shub_identified ? 1 : 0;
}

void p2sp_task_disable_hub_report(task *t) {
    if (t) as_p2sp(t)->hub_report_disabled = 1;
}
