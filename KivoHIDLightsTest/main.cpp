// Steps one lit channel through all 32 board channels, 500 ms each, for
// checking the board and its wiring.
#include "board_link.h"
#include "channel_step.h"

#include <windows.h>

#include <iostream>

namespace {

void halfSecond()
{
    Sleep(500);
}

} // namespace

int main()
{
    std::cout << "Starting kivo board generic lights test v"
              << "0.1" << std::endl;
    std::cout << "Compiled: " << __DATE__ << " " << __TIME__ << std::endl << std::endl;

    BoardLink board;

    std::cout << "attempting to find kivo.";
    while (!board.connected) {
        board.sendUpdate();
        // Flushed so that each dot shows at once, also through a pipe.
        std::cout << "." << std::flush;
        halfSecond();
    }

    board.setAll(false);
    board.sendUpdate();
    std::cout << std::endl << "kivo found!" << std::endl << std::endl;

    for (;;)
        runCycle(board, std::cout, halfSecond);
}
