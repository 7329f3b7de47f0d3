// The browser's session of the interpreter, fed one line at a time as a terminal feeds it; its
// results leave through standard output and error.
#include <emscripten/emscripten.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "functions.h"
#include "lang.h"
#include "lenv.h"
#include "memory.h"
#include "session.h"
#include "version.h"

namespace {

struct web_session {
    lenv* env = nullptr;
    std::string entry; // the lines of an expression still open
    int status = 0;
};

web_session session;

// Whether the page asked the evaluation in progress to stop: the worker reads a flag the page
// shares with it, which the worker's own thread can read while the evaluation runs.
EM_JS(int, stop_requested, (), { return Module.stopRequested ? Module.stopRequested() : 0; });

void poll_page() {
    if (stop_requested() != 0) {
        eval_interrupt();
    }
}

// Levels of evaluation between two looks at the page's flag: a look costs a call out of the
// module, and a few thousand levels take well under a millisecond.
constexpr std::uint32_t poll_levels = 4096;

// Half of the module's most memory (web/CMakeLists.txt), as the program takes half of a
// machine's.
constexpr std::size_t memory_ceiling = std::size_t{512} << 20;

// The levels evaluation may nest. The browser's engine keeps the module's calls on a stack of
// its own of about a megabyte, of which the deepest-reaching paths (eval of eval) take about
// 700 bytes a level; past it the engine stops the module outright, which the worker undoes.
constexpr std::int32_t level_limit = 1000;

} // namespace

extern "C" {

// Starts the session: the banner, the global environment and the grammar, as the program starts.
EMSCRIPTEN_KEEPALIVE void vorx_start() {
    // Line by line, so that a long evaluation's printing reaches the page as it goes.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::printf("vorx Version %s\n", vorx_version);
    std::fflush(stdout);
    // The ceiling alone: the program's emergency reserve is address space it hands back when
    // memory runs out, which a WebAssembly module's memory cannot hand back (mapping it would
    // take real memory, and copy it with every line the worker keeps a copy of).
    vorx::mem_set_ceiling(memory_ceiling);
    session.env = lenv_new();
    lenv_add_builtin_funcs(session.env);
    setup_parsers();
    eval_set_poll(poll_page, poll_levels);
    eval_set_level_limit(level_limit);
}

// One line typed at the prompt. 1 when it leaves an expression open, so that the next line goes
// on with it; 2 when it asked the session to end (vorx_exit_status tells the status); else 0.
EMSCRIPTEN_KEEPALIVE int vorx_line(const char* line) {
    if (session.entry.empty()) {
        session.entry = line;
    } else {
        session.entry += '\n';
        session.entry += line;
    }
    if (expression_is_open(session.entry)) {
        return 1;
    }
    const std::string entry = std::move(session.entry);
    session.entry.clear();
    const bool leave = run_text(session.env, entry.c_str(), &session.status);
    std::fflush(stdout);
    return leave ? 2 : 0;
}

// Abandons the lines of an open expression, as Ctrl-C at the prompt does.
EMSCRIPTEN_KEEPALIVE void vorx_abandon() {
    session.entry.clear();
    eval_clear_interrupt();
}

EMSCRIPTEN_KEEPALIVE int vorx_exit_status() {
    return session.status;
}

} // extern "C"
