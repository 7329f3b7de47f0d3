// Two ways of running the same parse over a table of inputs, held to the same outcome, input by
// input, away from the work bound.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpc.h"

// Which bounds the inputs reached (as the first way's outcomes tell).
struct bounds_reached {
    bool too_deep = false;
    bool work = false;
};

[[nodiscard]] inline bool stopped_by_work(const std::string& outcome) {
    return outcome.find("Maximum parse work exceeded!") != std::string::npos;
}

// Where the work bound stops a parse depends on how each way counts its work, so an input that
// either way stops there is compared no further.
template <class First, class Second>
bounds_reached
expect_same_runs(const std::vector<std::string>& inputs, First&& first, Second&& second) {
    bounds_reached reached;
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in.substr(0, 40));
        const std::string got = first(in);
        const std::string other = second(in);
        const bool work = stopped_by_work(got) || stopped_by_work(other);
        if (!work) {
            EXPECT_EQ(got, other);
        }
        reached.too_deep =
            reached.too_deep || got.find("Maximum recursion depth") != std::string::npos;
        reached.work = reached.work || work;
    }
    return reached;
}
