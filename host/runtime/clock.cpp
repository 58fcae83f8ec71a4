/*
 * Real mode measures seconds from construction on the steady clock; virtual mode returns a stored
 * time that only a later set() moves forward.
 */
#include "runtime/clock.h"

#include <stdexcept>

namespace zephyn {

Clock::Clock(bool virtual_time) : virtual_(virtual_time), start_(std::chrono::steady_clock::now()) {}

double Clock::now() const {
    if (virtual_) return virtual_now_;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Clock::set(double t) {
    if (!virtual_) throw std::logic_error("Clock::set: the clock is real");
    if (t > virtual_now_) virtual_now_ = t;
}

}  // namespace zephyn
