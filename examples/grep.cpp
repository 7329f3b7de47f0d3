// grep: prints the lines of standard input in which a regular expression matches somewhere.
// Usage: grep [-m] [-s] PATTERN   (-m: ^ and $ match at line breaks, -s: . matches a newline)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "mpc.hpp"

int main(int argc, char** argv) {
    int mode = MPC_RE_DEFAULT;
    int k = 1;
    for (; k < argc && argv[k][0] == '-' && argv[k][1] != '\0'; ++k) {
        if (std::strcmp(argv[k], "-m") == 0) {
            mode |= MPC_RE_MULTILINE;
        } else if (std::strcmp(argv[k], "-s") == 0) {
            mode |= MPC_RE_DOTALL;
        } else {
            break;
        }
    }
    if (k + 1 != argc) {
        std::fputs("usage: grep [-m] [-s] PATTERN\n", stderr);
        return 2;
    }
    const mpc::parser re{mpc_re_mode(argv[k], mode)};
    int found = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        // A compiled pattern matches a prefix, so try it at every position.
        for (std::size_t at = 0; at <= line.size(); ++at) {
            if (mpc::parse_text(re.get(), std::string_view(line).substr(at)).ok()) {
                std::printf("%s\n", line.c_str());
                ++found;
                break;
            }
        }
    }
    return found > 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
