// Program entry point. The user interface is not built yet; until it is, the
// program says so and exits with a failure status.
#include <cstdio>

int main()
{
    std::fprintf(stderr, "brivane: the user interface is not built yet\n");
    return 1;
}
