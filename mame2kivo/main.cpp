// mame2kivo: forwards the MAME emulator's cabinet lamp outputs to the Kivo
// lamp board.
#include "board_link.h"
#include "output_client.h"
#include "output_table.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

// Only printed in the start-up banner.
constexpr const char *VERSION = "0.1";
constexpr const char *WORD_SIZE = "32bit";
constexpr const char *DEBUG_TEXT = "false";
constexpr const char *OUTPUT_SERVER_ADDRESS = "127.0.0.1";
// The pause between attempts to reach the output server; a dot is printed after each failed
// attempt.
constexpr DWORD CONNECT_RETRY_MS = 1000;

// Flushed as printed, so a text without a line end shows at once in a pipe.
__attribute__((format(printf, 1, 2))) void print(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

} // namespace

BoardLink *g_board = nullptr;

int main()
{
    print("Starting mame2kivo.exe %s v%s\r\n", WORD_SIZE, VERSION);
    print("Compiled: %s %s\r\n", __DATE__, __TIME__);
    print("Debug: %s\r\n\r\n", DEBUG_TEXT);

    // The constructor has already made one search; g_board is published before any output line is
    // applied.
    BoardLink *board = new BoardLink();
    g_board = board;
    OutputClient client;

    // Without a board at start there is no retry: the program waits for Enter and exits.
    if (!board->connected) {
        std::cout << "Could not connect to Kivo." << std::endl;
        std::cout << "Ensure the device is plugged in, powered, and set to the right mode."
                  << std::endl;
        std::cout << "Press Enter to exit." << std::endl;
        std::cin.get();
        return 0;
    }

    print("Connected to Kivo.\r\n\r\n");
    for (;;) {
        // Every MAME session, including one after a disconnect, starts from a dark board.
        g_board->setAll(false);
        g_board->sendUpdate();

        print("Connecting to MAME.");
        while (!client.connectToServer(OUTPUT_SERVER_ADDRESS)) {
            Sleep(CONNECT_RETRY_MS);
            print(".");
        }
        print("\r\nConnected to MAME.");

        for (;;) {
            std::string line = client.readLine();
            // The client has already closed its socket, so breaking out leads straight to a new
            // connection attempt.
            if (line == DISCONNECT_LINE) {
                print("\r\n\r\nDisconnected from MAME\r\n");
                break;
            }
            // Empty lines come from a bare CR or from a receive that completed no line; they carry
            // no output.
            if (line.empty())
                continue;
            applyOutputLine(line);
            // The board is written only when the line changed a channel, because sendUpdate
            // compares the report with its last write.
            g_board->sendUpdate();
        }
    }
}
