// Fuzzes the reader: any bytes as one line, through read_tree and parse, the values printed. The
// same bytes are then parsed by the language's grammar from a string, from a seekable file and
// from a pipe; the three must agree on the tree or on the error text, byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lang.h"
#include "lval.h"
#include "lval_print.h"

namespace {

// The printed tree, or the error text, of a finished parse; the result is freed.
std::string rendered(int ok, mpc_result& r) {
    if (ok == 0) {
        char* text = mpc_err_string(r.error);
        std::string s = std::string("error: ") + text;
        std::free(text);
        mpc_err_delete(r.error);
        return s;
    }
    auto* tree = static_cast<mpc_ast*>(r.output);
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* out = ::open_memstream(&buf, &len);
    mpc_ast_print_to(tree, out);
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    mpc_ast_delete(tree);
    return s;
}

using parse_fn = int (*)(const char*, FILE*, mpc_parser*, mpc_result*);

std::string from_stream(const std::string& bytes, parse_fn run) {
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    mpc_result r;
    const int ok = run("<fuzz>", f, language_grammar.top, &r);
    std::fclose(f);
    return rendered(ok, r);
}

void compare(const std::string& bytes) {
    mpc_result r;
    const int ok = mpc_nparse("<fuzz>", bytes.data(), bytes.size(), language_grammar.top, &r);
    const std::string as_string = rendered(ok, r);
    const std::string as_file = from_stream(bytes, mpc_parse_file);
    const std::string as_pipe = from_stream(bytes, mpc_parse_pipe);
    if (as_string != as_file || as_string != as_pipe) {
        std::fprintf(stderr,
                     "inputs disagree\n--- string\n%s\n--- file\n%s\n--- pipe\n%s\n",
                     as_string.c_str(),
                     as_file.c_str(),
                     as_pipe.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setup_parsers(); // kept for the whole run, like the shell's grammar
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    mpc_ast* tree = read_tree(bytes.c_str()); // stops at a NUL, as C text
    if (tree != nullptr) {
        lval* v = parse(tree);
        if (v != nullptr) {
            lval_println(v);
            lval_delete(v);
        }
        mpc_ast_delete(tree);
    }
    compare(bytes);
    return 0;
}
