// CriticalSection -- the in-process recursive lock of the system.
#include "platform/critical_section.h"

CriticalSection::CriticalSection() = default;
CriticalSection::~CriticalSection() = default;

bool CriticalSection::Wait(uint32_t ms) { return lock_.Lock(ms); }

void CriticalSection::Release() { lock_.Unlock(); }
