// SPDX-License-Identifier: MIT
#include "weather_logic.h"

int main(int argc, char **argv)
{
    // A failed start-up check comes back as exit status 2.
    return weather_main(argc, argv);
}
