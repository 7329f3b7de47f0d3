// The interpreter's own text copy: every owned text of the values and environments comes from here.
#include "shared.h"

#include <cstdlib>
#include <cstring>

namespace vorx {

char* strdup(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    // Every byte of the buffer is written: the text and its terminator.
    const std::size_t size = std::strlen(s) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, s, size);
    }
    return copy;
}

} // namespace vorx
