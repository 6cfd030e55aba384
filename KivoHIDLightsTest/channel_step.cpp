/*
 * Runs the one-channel-at-a-time test: runStep prints, lights and pauses on one channel, and
 * runCycle repeats it for every board channel with the same board, stream and pause.
 */
#include "channel_step.h"

#include <cstdint>

void runStep(BoardLink &board, int channel, std::ostream &out, void (*pause)())
{
    out << "Setting Light #" << channel << std::endl;
    board.setChannel(static_cast<std::uint8_t>(channel), true);
    board.sendUpdate();
    pause();
    board.setChannel(static_cast<std::uint8_t>(channel), false);
}

void runCycle(BoardLink &board, std::ostream &out, void (*pause)())
{
    for (int channel = 0; channel < LIGHT_CHANNEL_COUNT; ++channel)
        runStep(board, channel, out, pause);
}
