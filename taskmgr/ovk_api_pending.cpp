// API functions whose work is not built yet (HTTP for the interface). Each
// follows the calling scheme's first steps and then answers KX_NOT_AVAILABLE
// (ovk_not_available), and does nothing else. Each moves to its module when
// that is built.
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"

int ovk_http_get(const ovk_http_request *) {
    return ovk_not_available();
}
int ovk_http_post(const ovk_http_request *) {
    return ovk_not_available();
}
