// Time services: pauses, a seed from the time of day, and a monotonic clock
// for deadlines. None fails; a pause is never cut short by a signal.
#pragma once
#include <cstdint>

namespace host {

void delay_ms(int ms);
uint32_t time_of_day_seed();
// Milliseconds on a monotonic clock.
int64_t monotonic_ms();

}  // namespace host
