// One pass of the cabinet light test: step the selected lamp (automatically
// or by the arrow keys), switch modes on Enter, and light the lamp if the
// selection changed.
#pragma once

#include "board_link.h"

#include <windows.h>

#include <cstdint>
#include <ostream>

// The signature of GetAsyncKeyState, so main can hand it over as it is.
using KeyStateQuery = SHORT(WINAPI *)(int virtualKey);

// No pause: the caller sleeps after every pass.
void runPass(BoardLink &board, KeyStateQuery keyState, std::int32_t &currentLight,
             std::int32_t &previousLight, bool &manualMode, std::ostream &out);
