// The emulator outputs that drive cabinet lamps, and turning one received
// output line into at most one channel change on the board link.
#pragma once

#include "board_link.h"

#include <map>
#include <string>

constexpr const char *OUTPUT_SEPARATOR = " = ";

// Output name, compared as exact bytes, to board channel.
extern const std::map<std::string, int> g_outputChannels;

// The bridge's one board link; null until main has constructed it.
extern BoardLink *g_board;

// Lines it cannot use are dropped silently; it never sends.
void applyOutputLine(std::string line);
