// Owning handles for the C-style records, so that a failed assertion still frees everything.
#pragma once

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <vector>

#include "mpc.h"

template <auto Fn>
struct fn_deleter {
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

using parser_ptr = std::unique_ptr<mpc_parser, fn_deleter<&mpc_delete>>;
using ast_ptr = std::unique_ptr<mpc_ast, fn_deleter<&mpc_ast_delete>>;
using err_ptr = std::unique_ptr<mpc_err, fn_deleter<&mpc_err_delete>>;
using input_ptr = std::unique_ptr<mpc_input, fn_deleter<&mpc_input_delete>>;
using cstr_ptr = std::unique_ptr<char, free_deleter>;

// Owns a set of named parsers and frees them together, as a grammar's rules refer to each other.
class named_parsers {
  public:
    named_parsers(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            parsers_.push_back(mpc_new(n));
        }
    }
    named_parsers(const named_parsers&) = delete;
    named_parsers& operator=(const named_parsers&) = delete;
    ~named_parsers() {
        for (mpc_parser* p : parsers_) {
            mpc_undefine(p);
        }
        for (mpc_parser* p : parsers_) {
            mpc_delete(p);
        }
    }
    mpc_parser* operator[](std::size_t k) const {
        return parsers_[k];
    }
    std::size_t size() const {
        return parsers_.size();
    }

  private:
    std::vector<mpc_parser*> parsers_;
};
