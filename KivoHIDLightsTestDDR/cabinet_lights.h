// The dance cabinet's 15 lamps in the order of the automatic cycle.
#pragma once

#include <cstdint>

constexpr int CABINET_LIGHT_COUNT = 15;

extern const char *const g_cabinetLightNames[CABINET_LIGHT_COUNT];
extern const std::int32_t g_cabinetLightChannels[CABINET_LIGHT_COUNT];
