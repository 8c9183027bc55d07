// A second copy of the support runtime in a library of its own, loaded late by the clock test:
// what a player sees of the engine's clock.
#include "oslite.h"

extern "C" __attribute__((visibility("default"))) unsigned int kh_clock_copy(void) {
    return OS_GetKHClock();
}
