// Captures what a piece of code writes to standard output or standard error, as a string.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace capture_detail {

template <class F>
std::string capture_fd(std::FILE* stream, int fd, F&& f) {
    std::fflush(stream);
    std::FILE* tmp = std::tmpfile();
    const int saved = ::dup(fd);
    ::dup2(::fileno(tmp), fd);
    f();
    std::fflush(stream);
    ::dup2(saved, fd);
    ::close(saved);
    std::string out;
    std::rewind(tmp);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) {
        out.append(buf, n);
    }
    std::fclose(tmp);
    return out;
}

} // namespace capture_detail

template <class F>
std::string capture_stdout(F&& f) {
    return capture_detail::capture_fd(stdout, STDOUT_FILENO, static_cast<F&&>(f));
}

template <class F>
std::string capture_stderr(F&& f) {
    return capture_detail::capture_fd(stderr, STDERR_FILENO, static_cast<F&&>(f));
}

// Both streams of one run, captured separately.
struct captured {
    std::string out;
    std::string err;
};

template <class F>
captured capture_both(F&& f) {
    captured c;
    c.err = capture_stderr([&] { c.out = capture_stdout(f); });
    return c;
}
