// How the connect managers reach FTP sources: the server-kind table over the
// FTP resource and pipe, and what an FTP pipe asks of its task. Registered
// by the connect-manager module start. Engine thread only.
#pragma once

void cm_ftp_register();
void cm_ftp_unregister();
