#pragma once

// The system's version as (major << 8) | minor (here the kernel's, from uname); computed once.
int getWindowsVersion();
// (major << 8) | minor of a kernel release text such as "6.1.0-13-amd64"; missing parts count 0.
int packKernelRelease(const char* release);

// low + (qrand() % (high - low)), the generator seeded once with the seconds since local
// midnight. Callers pass high > low; otherwise low is returned.
int getRandom(int low, int high);
