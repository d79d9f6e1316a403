// How the connect managers reach HTTP and HTTPS sources: the server-kind
// table over the HTTP resource and pipe, and what an HTTP pipe asks of its
// task (a new source from a redirect, the origin given up, the hub report
// and query state). Registered by the connect-manager module start.
// Engine thread only.
#pragma once

void cm_http_register();
void cm_http_unregister();
