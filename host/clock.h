// Time services: pauses and a seed from the time of day.
#pragma once
#include <cstdint>

namespace host {

void delay_ms(int ms);
uint32_t time_of_day_seed();
// Milliseconds on a monotonic clock.
int64_t monotonic_ms();

}  // namespace host
