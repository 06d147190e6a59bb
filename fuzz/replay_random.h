// The replay programs' source of inputs: a 32-bit xorshift generator with a
// fixed seed, so that every run replays the same inputs.
#ifndef VANTREL_REPLAY_RANDOM_H
#define VANTREL_REPLAY_RANDOM_H

#include <cstdint>

struct replay_random {
    uint32_t x;
    uint32_t operator()()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
};

#endif
