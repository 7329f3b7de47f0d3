// A thin C++ layer over mpc.h: owning handles, parsing from std::string_view into a result that
// holds either the output or the error text, grammars as objects, and iteration over children.
// It adds no behaviour: every call goes through the library's own functions.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mpc.h"

namespace mpc {

namespace detail {

template <auto Fn>
struct deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Fn(p);
    }
};

struct free_deleter {
    void operator()(void* p) const noexcept {
        std::free(p);
    }
};

} // namespace detail

// An owned parser: anonymous parsers and their children are freed with it. A named parser is
// freed too, so hand named parsers to a handle only when nothing else refers to them.
using parser = std::unique_ptr<mpc_parser, detail::deleter<&mpc_delete>>;
using ast = std::unique_ptr<mpc_ast, detail::deleter<&mpc_ast_delete>>;
using error = std::unique_ptr<mpc_err, detail::deleter<&mpc_err_delete>>;
// A heap text made by the library, such as the output of mpc_re or the string primitives.
using text = std::unique_ptr<char, detail::free_deleter>;

// The rendered text of an error record (mpc_err_string), leaving the record alone.
inline std::string error_text(mpc_err* e) {
    const text t{mpc_err_string(e)};
    return std::string(t.get());
}

// Either a parse's output or the text of its error.
template <class Output>
class result {
  public:
    explicit result(Output out) : v_(std::move(out)) {}
    explicit result(std::string err) : v_(std::move(err)) {}

    bool ok() const noexcept {
        return v_.index() == 0;
    }
    explicit operator bool() const noexcept {
        return ok();
    }
    // The output; only when ok().
    Output& value() {
        return std::get<0>(v_);
    }
    const Output& value() const {
        return std::get<0>(v_);
    }
    // The rendered error ("name:row:col: error: expected ... at ...\n"); only when !ok().
    const std::string& error() const {
        return std::get<1>(v_);
    }

  private:
    std::variant<Output, std::string> v_;
};

namespace detail {

// Runs p over the first input.size() bytes; wrap takes ownership of a successful output.
template <class Output, class Wrap>
result<Output> run(mpc_parser* p, std::string_view input, const char* filename, Wrap wrap) {
    mpc_result r;
    if (mpc_nparse(filename, input.data(), input.size(), p, &r)) {
        return result<Output>(wrap(r.output));
    }
    const error e{r.error};
    return result<Output>(error_text(e.get()));
}

} // namespace detail

// For parsers that build syntax trees (the grammar language, the mpca_ combinators).
inline result<ast>
parse_ast(mpc_parser* p, std::string_view input, const char* filename = "<input>") {
    return detail::run<ast>(
        p, input, filename, [](mpc_val* v) { return ast(static_cast<mpc_ast*>(v)); });
}

// For parsers that yield heap texts (regular expressions, mpcf_strfold repetitions).
inline result<text>
parse_text(mpc_parser* p, std::string_view input, const char* filename = "<input>") {
    return detail::run<text>(
        p, input, filename, [](mpc_val* v) { return text(static_cast<char*>(v)); });
}

// Iteration over a node's children: for (mpc_ast* c : mpc::children(node)) ...
class children_range {
  public:
    explicit children_range(const mpc_ast* a) noexcept : a_(a) {}
    mpc_ast* const* begin() const noexcept {
        return a_->children;
    }
    mpc_ast* const* end() const noexcept {
        return a_->children + a_->child_count;
    }
    std::size_t size() const noexcept {
        return static_cast<std::size_t>(a_->child_count);
    }

  private:
    const mpc_ast* a_;
};

inline children_range children(const mpc_ast* a) noexcept {
    return children_range(a);
}

// A grammar as one object: creates the named parsers, compiles the grammar text with mpca_lang,
// and frees every rule on destruction (all undefined first, then deleted, as rules refer to each
// other). Move-only. When the text does not compile, ok() is false and error() says why.
class grammar {
  public:
    static constexpr std::size_t max_rules = 64;

    grammar(std::initializer_list<std::string_view> names,
            std::string_view definition,
            int flags = MPCA_FLAG_DEFAULT) {
        for (std::string_view n : names) {
            rules_.push_back(mpc_new(std::string(n).c_str()));
        }
        if (rules_.size() > max_rules) {
            error_ = "too many rules for one grammar object";
            return;
        }
        std::array<mpc_parser*, max_rules> list{}; // unused slots stay null and end the list
        std::copy(rules_.begin(), rules_.end(), list.begin());
        const std::string source(definition);
        const mpc::error e{
            compile(flags, source.c_str(), list, std::make_index_sequence<max_rules>{})};
        if (e) {
            error_ = error_text(e.get());
        }
    }
    grammar(grammar&& other) noexcept
        : rules_(std::exchange(other.rules_, {})), error_(std::move(other.error_)) {}
    grammar& operator=(grammar&& other) noexcept {
        if (this != &other) {
            release();
            rules_ = std::exchange(other.rules_, {});
            error_ = std::move(other.error_);
        }
        return *this;
    }
    grammar(const grammar&) = delete;
    grammar& operator=(const grammar&) = delete;
    ~grammar() {
        release();
    }

    bool ok() const noexcept {
        return error_.empty();
    }
    const std::string& error() const noexcept {
        return error_;
    }
    // The rule with that name, or null.
    mpc_parser* operator[](std::string_view name) const noexcept {
        for (mpc_parser* p : rules_) {
            if (name == p->name) {
                return p;
            }
        }
        return nullptr;
    }
    result<ast>
    parse(std::string_view rule, std::string_view input, const char* filename = "<input>") const {
        mpc_parser* p = (*this)[rule];
        if (p == nullptr) {
            return result<ast>("no rule named " + std::string(rule) + "\n");
        }
        return parse_ast(p, input, filename);
    }

  private:
    template <std::size_t... K>
    static mpc_err* compile(int flags,
                            const char* source,
                            const std::array<mpc_parser*, max_rules>& list,
                            std::index_sequence<K...>) {
        return mpca_lang(flags, source, list[K]..., nullptr);
    }
    void release() noexcept {
        for (mpc_parser* p : rules_) {
            mpc_undefine(p);
        }
        for (mpc_parser* p : rules_) {
            mpc_delete(p);
        }
        rules_.clear();
    }

    std::vector<mpc_parser*> rules_;
    std::string error_;
};

} // namespace mpc
