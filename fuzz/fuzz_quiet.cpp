// Fuzzes compiled parsers over parser graphs built from combinators with the caller's own folds,
// applies, constructors and destructors: the bytes up to the first NUL describe a graph (in prefix
// form, up to ten levels deep, under one named parser that may refer to itself), the rest is the
// input. Each input is parsed with the parser compiled, with the general engine, and from a file;
// the output the caller's folds build, the error and its position, and the log of every call of
// the caller's functions must be the same every way. A NUL ends the input, as it ends a text in
// memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "mpc.h"

namespace {

// The caller's functions called, in order, with their values. The texts folded can be long and
// the calls many, so the log keeps a hash of everything and the text of its start only.
class call_log {
  public:
    void clear() {
        hash_ = fnv_offset;
        count_ = 0;
        start_.clear();
    }
    void add(const std::string& entry) {
        hash_ = (hash_ ^ std::hash<std::string_view>{}(entry)) * fnv_prime;
        count_++;
        if (start_.size() < kept) {
            start_ += entry.substr(0, kept - start_.size());
        }
    }
    [[nodiscard]] std::string text() const {
        return "calls " + std::to_string(count_) + ", hash " + std::to_string(hash_) + "\n" +
               start_;
    }

  private:
    static constexpr std::uint64_t fnv_offset = 14695981039346656037ULL;
    static constexpr std::uint64_t fnv_prime = 1099511628211ULL;
    static constexpr std::size_t kept = 4096;
    std::uint64_t hash_ = fnv_offset;
    std::size_t count_ = 0;
    std::string start_;
};

call_log calls;

[[nodiscard]] std::string shown(const mpc_val* x) {
    return x != nullptr ? static_cast<const char*>(x) : "_";
}

// A value of the caller's functions: the text, or for a long one its start and a hash of it, so
// that values nested in values stay short however many times they are folded.
[[nodiscard]] mpc_val* text(const std::string& s) {
    constexpr std::size_t longest = 1024;
    if (s.size() <= longest) {
        return strdup(s.c_str());
    }
    const std::size_t hash = std::hash<std::string_view>{}(s);
    return strdup((s.substr(0, longest / 2) + "...#" + std::to_string(hash)).c_str());
}

mpc_val* user_fold(int n, mpc_val** xs) {
    std::string out = "(";
    for (int k = 0; k < n; ++k) {
        out += (k > 0 ? " " : "") + shown(xs[k]);
        std::free(xs[k]);
    }
    out += ")";
    calls.add("fold " + out + "\n");
    return text(out);
}

mpc_val* user_apply(mpc_val* x) {
    const std::string out = "[" + shown(x) + "]";
    std::free(x);
    calls.add("apply " + out + "\n");
    return text(out);
}

void user_dtor(mpc_val* x) {
    calls.add("dtor " + shown(x) + "\n");
    std::free(x);
}

mpc_val* user_ctor() {
    calls.add("ctor\n");
    return text("c");
}

// The graph's description, read a byte at a time; zeros once it runs out.
struct description {
    const std::uint8_t* at;
    const std::uint8_t* end;
    [[nodiscard]] unsigned next() {
        return at < end ? *at++ : 0U;
    }
};

[[nodiscard]] char letter(description& d) {
    return static_cast<char>('a' + d.next() % 4);
}

// A repetition of the caller's values that the work bound stops has kept values only a
// destructor can give up; without one they would be lost.
mpc_parser* given_up_with(mpc_dtor_fn dtor, mpc_parser* repetition) {
    repetition->data.repeat.dtor = dtor;
    return repetition;
}

// Levels of combinators a graph may have; below them only leaves.
constexpr int max_depth = 10;
constexpr std::size_t max_input = 1 << 14;

mpc_parser* build(description& d, mpc_parser* self, int depth) {
    const unsigned op = d.next() % (depth >= max_depth ? 5U : 19U);
    switch (op) {
    case 0: return mpc_char(letter(d));
    case 1: {
        const char set[] = {letter(d), letter(d), '\0'};
        return d.next() % 2 == 0 ? mpc_oneof(set) : mpc_noneof(set);
    }
    case 2: {
        const char word[] = {letter(d), letter(d), '\0'};
        return mpc_string(word);
    }
    case 3: return d.next() % 2 == 0 ? mpc_any() : mpc_eoi();
    case 4: return self; // a named parser: its parents leave it alone when they are deleted
    case 5: return given_up_with(user_dtor, mpc_many(user_fold, build(d, self, depth + 1)));
    case 6: return given_up_with(user_dtor, mpc_many1(user_fold, build(d, self, depth + 1)));
    case 7: return mpc_maybe_lift(build(d, self, depth + 1), user_ctor);
    case 8: return mpc_not_lift(build(d, self, depth + 1), user_dtor, user_ctor);
    case 9: return mpc_expect(build(d, self, depth + 1), "something");
    case 10: return mpc_apply(build(d, self, depth + 1), user_apply);
    case 11: {
        const int n = 1 + static_cast<int>(d.next() % 3);
        return mpc_count(n, user_fold, build(d, self, depth + 1), user_dtor);
    }
    case 12: {
        mpc_parser* a = build(d, self, depth + 1);
        return mpc_and(2, user_fold, a, build(d, self, depth + 1), user_dtor);
    }
    case 13: {
        mpc_parser* a = build(d, self, depth + 1);
        return mpc_or(2, a, build(d, self, depth + 1));
    }
    case 14: return mpc_predictive(build(d, self, depth + 1));
    case 15: {
        mpc_parser* a = build(d, self, depth + 1);
        mpc_parser* b = build(d, self, depth + 1);
        return mpc_and(3, user_fold, a, b, build(d, self, depth + 1), user_dtor, user_dtor);
    }
    case 16: return mpc_many(mpcf_strfold, build(d, self, depth + 1)); // every output is a text
    case 17: return mpc_many1(mpcf_strfold, build(d, self, depth + 1));
    default: {
        mpc_parser* a = build(d, self, depth + 1);
        mpc_parser* b = build(d, self, depth + 1);
        return mpc_or(3, a, b, build(d, self, depth + 1));
    }
    }
}

enum class way { compiled, general, file, compiled_file };

// A depth bound that the sanitizers' stack frames keep well inside the thread's stack, so that
// only the bound, never the stack, stops a deep parse, the same way every way.
const mpc_parse_options shallow = [] {
    mpc_parse_options o{};
    o.max_depth = 300;
    return o;
}();

// Everything the caller can see of one parse, of the input in memory or from a file.
std::string outcome(mpc_parser* p, const std::string& input, way how) {
    calls.clear();
    mpc_result r;
    std::string seen;
    int ok = 0;
    if (how == way::file || how == way::compiled_file) {
        FILE* f = std::tmpfile();
        if (f == nullptr) {
            std::abort();
        }
        std::fwrite(input.data(), 1, input.size(), f);
        std::rewind(f);
        if (how == way::file) {
            mpc_input* in = mpc_input_new_file("<fuzz>", f);
            ok = mpc_parse_input_with(in, p, &shallow, &r);
            mpc_input_delete(in);
        } else {
            mpc_program* g = mpc_compile(p);
            mpc_input* in = mpc_input_new_file("<fuzz>", f);
            if (g == nullptr || in == nullptr) {
                std::abort();
            }
            ok = mpc_program_parse_input(g, in, &shallow, &r);
            mpc_input_delete(in);
            mpc_program_delete(g);
        }
        std::fclose(f);
    } else {
        mpc_input* in = mpc_input_new_nstring("<fuzz>", input.data(), input.size());
        mpc_program* g = how == way::compiled ? mpc_compile(p) : nullptr;
        if (in == nullptr || (how == way::compiled && g == nullptr)) {
            std::abort();
        }
        ok = how == way::compiled ? mpc_program_parse_input(g, in, &shallow, &r)
                                  : mpc_parse_input_with(in, p, &shallow, &r);
        seen = "input at " + std::to_string(in->state.pos) + "\n";
        mpc_program_delete(g);
        mpc_input_delete(in);
    }
    if (ok != 0) {
        call_log output; // as long as the folds made it: kept as the log keeps its texts
        output.add(shown(r.output));
        seen += "ok " + output.text() + "\n";
        std::free(r.output);
    } else {
        char* e = mpc_err_string(r.error);
        seen += "error at " + std::to_string(r.error->state.pos) + ": " + (e != nullptr ? e : "?");
        std::free(e);
        mpc_err_delete(r.error);
    }
    return seen + calls.text();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > max_input) {
        return 0;
    }
    const auto* end = data + size;
    const auto* cut = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    description d{data, cut != nullptr ? cut : end};
    std::string input = cut != nullptr ? std::string(cut + 1, end) : std::string();
    input.erase(std::min(input.find('\0'), input.size()));

    mpc_parser* self = mpc_new("self");
    mpc_define(self, build(d, self, 0));
    const std::string compiled = outcome(self, input, way::compiled);
    const std::string general = outcome(self, input, way::general);
    // Where the work bound stops a parse (and what ran before) depends on how each engine counts
    // its work.
    const auto stopped = [](const std::string& s) {
        return s.find("Maximum parse work exceeded!") != std::string::npos;
    };
    if (general != compiled && !stopped(general) && !stopped(compiled)) {
        std::fprintf(stderr,
                     "compiled parse differs:\n%s\n--- general:\n%s\n",
                     compiled.c_str(),
                     general.c_str());
        std::abort();
    }
    // A file's parse ends where a text's does, but its input is not the caller's to look at.
    // Where the work bound stopped the text's, there is nothing to hold the file's to.
    const std::string in_memory = general.substr(general.find('\n') + 1);
    for (const way w : {way::file, way::compiled_file}) {
        if (stopped(in_memory)) {
            break;
        }
        if (const std::string file = outcome(self, input, w); file != in_memory && !stopped(file)) {
            std::fprintf(stderr,
                         "file parse differs:\n%s\n--- in memory:\n%s\n",
                         file.c_str(),
                         in_memory.c_str());
            std::abort();
        }
    }
    mpc_undefine(self);
    mpc_delete(self);
    return 0;
}
