// CriticalSection -- the in-process recursive lock of the system.
#include "platform/critical_section.h"

#include <chrono>

CriticalSection::CriticalSection() = default;
CriticalSection::~CriticalSection() = default;

bool CriticalSection::Wait(uint32_t ms) {
  if (ms == kInfinite) {
    mutex_.lock();
    return true;
  }
  return mutex_.try_lock_for(std::chrono::milliseconds(ms));
}

void CriticalSection::Release() { mutex_.unlock(); }
