// The order of the program's two output streams.
#pragma once

#include <cstdio>

namespace vorx {

// Standard output may hold results not yet written (the piped loop writes them out when it next
// waits for input). They go out before anything is written on standard error, so that the two
// keep their order where they share a file.
inline void flush_before_stderr() {
    std::fflush(stdout);
}

} // namespace vorx
