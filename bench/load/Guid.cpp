/*
 * Builds 36 lowercase hex characters with dashes at positions 8, 13, 18 and 23, from a Mersenne
 * Twister seeded anew by random_device on each call.
 */
#include "Guid.h"

#include <random>

namespace kavro_load
{
std::string randomGuid()
{
    static const char digits[] = "0123456789abcdef";
    std::random_device device;
    std::mt19937 generator(device());
    std::uniform_int_distribution<int> digit(0, 15);
    std::string guid;
    for (int i = 0; i < 36; ++i)
        guid += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : digits[digit(generator)];
    return guid;
}
} // namespace kavro_load
