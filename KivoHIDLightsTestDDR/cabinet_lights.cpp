/*
 * Two tables indexed alike: entry i of the names and entry i of the channels describe the same
 * cabinet lamp.
 */
#include "cabinet_lights.h"

const char *const g_cabinetLightNames[CABINET_LIGHT_COUNT] = {
    "Neon",
    "P1 Upper Marquee",
    "P1 Lower Marquee",
    "P2 Upper Marquee",
    "P2 Lower Marquee",
    "P1 Menu",
    "P2 Menu",
    "P1 Up",
    "P1 Down",
    "P1 Left",
    "P1 Right",
    "P2 Up",
    "P2 Down",
    "P2 Left",
    "P2 Right",
};

// Every entry lies below 32, so each is a valid BoardLink channel.
const std::int32_t g_cabinetLightChannels[CABINET_LIGHT_COUNT] = {
    8, 7, 6, 5, 4, 2, 3, 16, 17, 18, 19, 24, 25, 26, 27,
};
