// Sleep -- suspends the calling thread for a number of milliseconds.
#include "platform/sleep.h"

#include <chrono>
#include <thread>

void Sleep(uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
