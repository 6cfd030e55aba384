// Cycles through the dance cabinet's 15 lamps by name, once a second, or
// steps them with the arrow keys; Enter switches between the two.
#include "board_link.h"
#include "cabinet_pass.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <thread>

BoardLink g_board;

static std::int32_t g_currentLight;
static std::int32_t g_previousLight;
static bool g_manualMode;

int main()
{
    std::cout << "Starting kivo board ddr lights test v"
              << "0.1" << std::endl;
    std::cout << "Compiled: " << __DATE__ << " " << __TIME__ << std::endl << std::endl;

    // A fresh search; the temporary goes at once, g_board keeps its handle.
    g_board = BoardLink();

    g_currentLight = -1;
    g_previousLight = -2;
    g_manualMode = false;

    std::cout << "attempting to find kivo.";
    while (!g_board.connected) {
        g_board.sendUpdate();
        // Flushed so that each dot shows at once, also through a pipe.
        std::cout << "." << std::flush;
        Sleep(500);
    }

    g_board.setAll(false);
    g_board.sendUpdate();
    std::cout << std::endl << "kivo found!" << std::endl << std::endl;
    std::cout << "Lights will automatically begin to cycle, press Enter to manually select a light."
              << std::endl;
    std::cout << "Close window to stop testing." << std::endl << std::endl;

    for (;;) {
        runPass(g_board, GetAsyncKeyState, g_currentLight, g_previousLight, g_manualMode,
                std::cout);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
