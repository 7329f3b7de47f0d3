// The vorx program: everything lives in vorxcore so that the tests can reach it.
#include "main.h"

int main(int argc, char** argv) {
    return vorx_main(argc, argv);
}
