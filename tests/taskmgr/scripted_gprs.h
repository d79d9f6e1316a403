// The scripted data connection that the task-manager tests dial: one cellular
// destination, "GPRS" on the Internet guid, whose status queries answer
// `statuses` in turn, the last one repeating (none: connected at once).
#pragma once

#include <gtest/gtest.h>

#include "base/kx_types.h"
#include "platform/connmgr.h"

inline ::testing::AssertionResult script_gprs(const u32 *statuses, u32 count) {
    if (connmgr_use_backend("scripted") != CONNMGR_OK)
        return ::testing::AssertionFailure() << "no scripted backend";
    connmgr_script_destination d{
        "GPRS", CONNMGR_GUID_INTERNET, CONNMGR_TYPE_CELLULAR, "cmnet", statuses, count};
    if (connmgr_script_add(&d) != 0) return ::testing::AssertionFailure() << "destination not 0";
    return ::testing::AssertionSuccess();
}
