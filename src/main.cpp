#include "main.h"

#include <cstdio>

int vorx_main(int, char**) {
    std::printf("vorx Version %s\n", "0.0.0.1");
    return 0;
}
