// Fuzzes the direct reader against the grammar: any bytes, read as a line (up to a NUL, as the
// prompt hands them over) and as a file's whole contents. Whatever the direct reader takes, the
// grammar must read too, into values identical to the bit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "read_direct_compare.h"

namespace {

void check(const char* text, std::size_t length) {
    const std::string verdict = direct_reader_disagreement(text, length);
    if (!verdict.empty()) {
        std::fprintf(stderr, "%s\n", verdict.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setup_parsers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    check(bytes.c_str(), std::strlen(bytes.c_str()));
    check(bytes.data(), bytes.size());
    return 0;
}
