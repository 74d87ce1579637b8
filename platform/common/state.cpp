/*
 * Builds the shared state on first use; concurrent first callers wait.
 */
#include "state.h"

namespace qx::plat::detail {

State& S() {
    static State* state = new State;
    return *state;
}

}  // namespace qx::plat::detail
