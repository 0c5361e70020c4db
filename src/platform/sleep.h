// Sleep -- suspends the calling thread for a number of milliseconds.
#pragma once

#include <cstdint>

// Sleeps `ms` milliseconds (0 yields).
void Sleep(uint32_t ms);
