// The host's clock: monotonic real time for the command line, or virtual
// time for tests, which starts at 0 and moves only when told to.
#pragma once

#include <chrono>

namespace zephyn {

class Clock {
public:
    explicit Clock(bool virtual_time);

    bool is_virtual() const { return virtual_; }

    // Seconds since the clock was made (real), or the virtual time.
    double now() const;

    // Virtual time only: moves the clock to `t`; never backwards.
    void set(double t);

private:
    bool virtual_;
    double virtual_now_ = 0;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace zephyn
