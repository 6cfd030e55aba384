// One step of the channel test: light one channel alone and name it.
#pragma once

#include "board_link.h"

#include <ostream>

// Prints the channel, lights it, sends, pauses, then stores it off again
// without a send: the off value goes out with the next step's report, so
// the board never sees two channels on or all of them dark.
void runStep(BoardLink &board, int channel, std::ostream &out, void (*pause)());

// One cycle of the test: runStep for channels 0 to 31 in order.
void runCycle(BoardLink &board, std::ostream &out, void (*pause)());
