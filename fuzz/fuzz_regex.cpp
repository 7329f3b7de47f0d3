// Fuzzes the regular-expression compiler: the first byte picks the mode bits, the bytes up to the
// first newline are the pattern, the rest is the input. Every mode is compiled and run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = bytes.find('\n');
    const std::string pattern = bytes.substr(0, cut);
    const std::string input = cut == std::string::npos ? std::string() : bytes.substr(cut + 1);
    const int first_mode = data[0] & 3;
    for (int k = 0; k < 4; ++k) {
        mpc_parser* re = mpc_re_mode(pattern.c_str(), (first_mode + k) & 3);
        mpc_result r;
        if (mpc_nparse("<fuzz>", input.data(), input.size(), re, &r)) {
            std::free(r.output);
        } else {
            char* text = mpc_err_string(r.error);
            std::free(text);
            mpc_err_delete(r.error);
        }
        mpc_delete(re);
    }
    return 0;
}
