// Program entry point: the whole life of the program is app_win_main's.
#include "ui/app/app_start.h"

int main() { return app_win_main(); }
