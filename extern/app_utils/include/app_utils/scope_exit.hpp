#pragma once
// app_utils::scope_exit: runs a cleanup step on every way out of a scope, the unwinding of
// an exception included.
//
//   const app_utils::scope_exit leave([&] { mutex.leave_queue(id); });
//
// The step runs in a destructor, so it must not throw: one that throws ends the program.
// The guard is neither copied nor moved, so its step runs exactly once; guards of one scope
// run in the reverse order of their construction, as every local's destructor does.
//
// Header only and without data of its own: firmware-side code (mock/) may use it too.

#include <concepts>
#include <type_traits>
#include <utility>

namespace app_utils {

template <std::invocable F>
class scope_exit {
public:
    // [[nodiscard]]: a guard that is not kept in a variable would run its step at once.
    [[nodiscard]] explicit scope_exit(F step) noexcept(std::is_nothrow_move_constructible_v<F>)
        : step(std::move(step)) {}
    ~scope_exit() { step(); }
    scope_exit(const scope_exit&) = delete;
    scope_exit& operator=(const scope_exit&) = delete;

private:
    F step;
};

}  // namespace app_utils
