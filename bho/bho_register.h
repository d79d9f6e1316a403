// The browser finds the host through a manifest in the user's home:
// ~/.mozilla/native-messaging-hosts/brivane_bho.json, naming the host's
// absolute path and the one extension allowed to talk to it.
#pragma once

#include <string>

#include "base/kx_types.h"

extern const char bho_host_name[];    // "brivane_bho"
extern const char bho_extension_id[]; // "bho@brivane"

std::string bho_manifest_path(const std::string &home);
std::string bho_manifest_text(const std::string &host_path);
// Writes the manifest (a whole new file put in place by rename). 0, or 1
// with the reason in *why.
i32 bho_register(const std::string &home, const std::string &host_path, std::string *why);
// Removes the manifest; 0 when it is gone (or never was), 1 with the reason.
i32 bho_unregister(const std::string &home, std::string *why);
