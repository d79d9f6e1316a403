// Fixed-width integer names and the error codes shared by the whole base.
// Every function of the base returns an i32 error code: 0 for success, a code
// from the module's block of 1024 otherwise, -1 when the layer is not ready.
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::int8_t i8;
typedef std::uint8_t u8;
typedef std::int16_t i16;
typedef std::uint16_t u16;
typedef std::int32_t i32;
typedef std::uint32_t u32;
typedef std::int64_t i64;
typedef std::uint64_t u64;

// Block 1: the base.
enum : i32 {
    KX_OK = 0,
    OUT_OF_MEMORY = 1025,
    INVALID_MEMORY = 1026,
    INVALID_SSLAB_SIZE = 1027,
    TOO_FEW_MPAGE = 1028,
    QUEUE_NO_ROOM = 1124,
    MAP_DUPLICATE_KEY = 1274,
    MAP_KEY_NOT_FOUND = 1324,
    INVALID_ITERATOR = 1374,
    BUFFER_OVERFLOW = 1424,
    INVALID_ARGUMENT = 1624,
    ERROR_INVALID_INADDR = 1924,
};

// An operation this system does not provide, or not yet: the engine's "not
// provided" answer, and what every function not built answers.
enum : i32 { KX_NOT_AVAILABLE = 2058 };

// printf-style format checking for the base's own formatters.
#define KX_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
