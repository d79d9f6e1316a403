// The FTP data pipe: fetches ranges of one FTP resource in passive mode over
// two connections, a control connection for the commands and one data
// connection per transfer (REST sets where a transfer starts). It is driven
// like the HTTP pipe: created, handed ranges and destroyed by the connect
// manager and the dispatcher through the data interface.
//
// The normal path of a connection: USER, PASS, FEAT, CWD, TYPE I, MDTM,
// SIZE, PASV, REST, data connection, RETR; a transfer that must stop early
// (its ranges done, or the next range elsewhere) is ended with ABOR and the
// next one starts again at PASV. The data connection always goes to the
// control connection's peer, with the port from the 227 reply.
//
// Ownership: the connect manager creates and destroys pipes; a pipe does not
// own its resource, data interface or owner. A pipe is never freed while a
// socket operation or timer of it is outstanding: destroy cancels them and
// the pipe goes when the last has reported back. Engine thread only.
#pragma once

#include "base/kx_speed_limit.h"
#include "base/kx_types.h"
#include "engine/data_pipe.h"
#include "sources/ftp_reply.h"
#include "sources/ftp_resource.h"

struct dm_interface;

enum : i32 {
    FTP_PIPE_BUFFER_FULL = 10241,
    FTP_PIPE_OUT_NOT_EMPTY = 10242,
    FTP_PIPE_WRONG_PIPE = 10243,
    FTP_PIPE_NO_OWNER = 10244,
    FTP_PIPE_NOT_FTP_RESOURCE = 10245,
    FTP_PIPE_NO_HOST = 10246,
    FTP_PIPE_DESTROYING = 10248,
    FTP_PIPE_FAILED_STATE = 10249,
    FTP_PIPE_BAD_STATE = 10250,
    FTP_PIPE_BAD_RANGE = 10251,
    FTP_PIPE_SECOND_WAIT = 10253,
    FTP_PIPE_CWD_REFUSED = 10255,
    FTP_PIPE_NO_REST = 10256,
    FTP_PIPE_CLOSED = 10258,
    FTP_PIPE_TIMER_STATE = 10259,
    FTP_PIPE_RETR_REFUSED = 10260,
    FTP_PIPE_LOGIN_REFUSED = 10261,
    FTP_PIPE_BEYOND_SIZE = 10262,
    FTP_PIPE_NO_FILE_NAME = 10263,
    FTP_PIPE_UNKNOWN_COMMAND = 10264,
    FTP_PIPE_UNEXPECTED_REPLY = 10265,
    FTP_PIPE_SIZE_MISMATCH = 10271,
    FTP_PIPE_REST_REFUSED_RANGE = 10273,
};

enum ftp_cmd : u32 {
    FTP_CMD_NONE = 0,
    FTP_CMD_USER = 1,
    FTP_CMD_PASS,
    FTP_CMD_FEAT,
    FTP_CMD_CWD,
    FTP_CMD_TYPE,
    FTP_CMD_MDTM,
    FTP_CMD_SIZE,
    FTP_CMD_PASV,
    FTP_CMD_REST,
    FTP_CMD_RETR,
    FTP_CMD_ABOR,
    FTP_CMD_QUIT,
};

enum ftp_ctrl_state : i32 {
    FTP_CTRL_FAILED = -1,
    FTP_CTRL_IDLE = 0,
    FTP_CTRL_CONNECTING = 2,
    FTP_CTRL_LOGGED_IN = 3,
    FTP_CTRL_SENDING = 4,
    FTP_CTRL_WAITING = 5,
    FTP_CTRL_NEW_TRANSFER = 6,
    FTP_CTRL_TRANSFER = 7,
    FTP_CTRL_STOPPED = 8, // idle after ABOR or QUIT
    FTP_CTRL_CLOSING = 9,
};

enum ftp_data_state : i32 {
    FTP_DATA_FAILED = -1,
    FTP_DATA_NONE = 0,
    FTP_DATA_CONNECTING = 2,
    FTP_DATA_RECEIVING = 5,
    FTP_DATA_GAP = 6,  // the next range is elsewhere: stop this transfer
    FTP_DATA_DONE = 8, // no range left: stop this transfer
    FTP_DATA_CLOSING = 9,
};

// One connection's socket and what is outstanding on it.
struct ftp_conn {
    u32 socket; // KX_SOCKET_NONE when none
    u32 connected;
    u32 ops;     // operations outstanding (at most one)
    u32 closing; // closed once ops is back to 0
};

struct ftp_data_pipe {
    data_pipe header; // type 203
    ftp_resource *resource;
    // control connection and its replies
    ftp_conn ctrl;
    i32 ctrl_state;
    char *reply;    // FTP_REPLY_BUFFER + 2 bytes
    u32 reply_len;
    i32 reply_code; // the last reply's code
    u32 last_cmd;
    char cmd[URL_TEXT_MAX + 16];
    u32 cmd_len;
    char peer_host[URL_HOST_MAX]; // where the data connections go
    // data connection and the transfer
    ftp_conn data;
    i32 data_state;
    u16 pasv_port;
    void *data_buf;
    u32 data_buf_size;
    u32 data_len; // bytes in the buffer
    u64 expected; // bytes of the current range
    u64 received;
    u64 transfer_start; // the transfer's first byte
    // path spellings in use (URL_MODE_*), and a retry of the next one pending
    u32 dir_mode, file_mode, dir_retry, file_retry;
    u32 login_done, range_requested, destroy_requested, waiting_buffer, waiting_size;
    i32 last_error;
    u64 size_offer; // a size the task could not take yet
    u64 total;
    kx_speed_meter meter;
    u32 buffer_timer, size_timer;
    u32 ref; // the pipe's number in timers
    dm_interface *held_dm;
    u32 receive_ranges_number;
};

// What a pipe needs of its task beyond the data interface (set by the
// connect manager's module start; null entries are skipped).
struct ftp_pipe_task_ops {
    // The origin failed as often as it may: the task stops using only the origin.
    void (*origin_exhausted)(data_pipe *pipe);
};
void ftp_pipe_set_task_ops(const ftp_pipe_task_ops *ops);

// Engine start and stop: the resource and pipe pools, the change-range
// handler of pipe type 203.
i32 ftp_pipe_module_init();
i32 ftp_pipe_module_uninit();

i32 ftp_pipe_create(void *owner, ftp_resource *res, ftp_data_pipe **out);
i32 ftp_pipe_open(ftp_data_pipe *pipe);
i32 ftp_pipe_change_range(ftp_data_pipe *pipe, const range *r);
void ftp_pipe_update_speed(ftp_data_pipe *pipe);
i32 ftp_pipe_destroy(ftp_data_pipe *pipe);

// The text of a command for the pipe into pipe->cmd (CR LF ended):
// 0, FTP_PIPE_NO_FILE_NAME, FTP_PIPE_UNKNOWN_COMMAND, or FTP_RES_BAD_ADDRESS
// when a path spelling would put a control byte into the command.
i32 ftp_pipe_build_command(ftp_data_pipe *pipe, u32 cmd);
