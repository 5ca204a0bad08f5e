#pragma once

// The system's version as (major << 8) | minor (here the kernel's, from uname); computed once.
int getWindowsVersion();

// low + (qrand() % (high - low)), the generator seeded once with the seconds since local
// midnight. Callers pass high > low; otherwise low is returned.
int getRandom(int low, int high);
