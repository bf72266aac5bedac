// The line a refused call raises, for tests that check what a refusal names.
#pragma once

#include <string>

#include "tavrenox/run_error.hpp"

namespace tavrenox {

// The message of the RunError `call` raises ("" when none).
template <typename Call>
std::string refusal_of(const Call& call) {
    try {
        call();
    } catch (const RunError& error) {
        return error.message;
    }
    return "";
}

}  // namespace tavrenox
