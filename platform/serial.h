// The device's serial number on this machine. A phone reads it from its
// cellular line; here it comes, in this order, from the serial setting (when
// the settings layer handed one over), from $BRIVANE_SERIAL, or from 15 digits
// derived from /etc/machine-id (so that a machine keeps one identity across
// runs). The result is never empty.
//
// Any thread; the setting and the seam are guarded by a lock of their own.
#pragma once

#include <cstdint>

enum : std::uint32_t {
    PLATFORM_SERIAL_MAX = 15, // characters of a serial; longer values are cut
};

// Copies the serial (at most 15 characters, NUL-terminated) into buf. Returns
// its length, or -1 for a null buf or a size under 16.
int platform_read_serial(char *buf, std::uint32_t size);

// The serial setting; null or "" removes it. Only printable ASCII without
// spaces is taken (anything else is ignored as if unset), cut to 15 characters.
void platform_set_serial_setting(const char *serial);

// 15 decimal digits derived from the text of a machine id (stable: the same id
// always gives the same digits). Exposed so that tests can pin the mapping.
void platform_serial_from_machine_id(const char *machine_id, char out[16]);

// Test seam: the file read as the machine id; null restores /etc/machine-id.
void platform_set_machine_id_path(const char *path);
