// Reference replication hub: entry point.
#include <cstdio>

int main() {
    std::fprintf(stderr, "ztrephub: not built yet\n");
    return 1;
}
