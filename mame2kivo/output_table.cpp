/*
 * Turns one emulator output line into at most one channel change: the name is taken from before
 * the last separator, and the text after it must be one digit. The name is mapped through the
 * table, and that channel is set on the shared board link.
 */
#include "output_table.h"

#include <cstdint>

const std::map<std::string, int> g_outputChannels = {
    {"foot 1p up", 16},    {"foot 1p left", 18},   {"foot 1p right", 19}, {"foot 1p down", 17},
    {"foot 2p up", 24},    {"foot 2p left", 26},   {"foot 2p right", 27}, {"foot 2p down", 25},
    {"body left high", 7}, {"body right high", 5}, {"body left low", 6},  {"body right low", 4},
    {"lamp0", 2},          {"lamp1", 3},           {"speaker", 8},
};

void applyOutputLine(std::string line)
{
    // With several separators the name is the text between the last two.
    const std::string separator = OUTPUT_SEPARATOR;
    std::string name;
    std::size_t start = 0;
    for (std::size_t found; (found = line.find(separator, start)) != std::string::npos;) {
        name.assign(line, start, found - start);
        start = found + separator.size();
    }
    // Example: for "lamp0 = 1", start ends at 8 and one byte remains. "lamp0 = 10" leaves two and
    // is dropped. A line with no separator keeps start 0 and an empty name.
    if (line.size() - start != 1)
        return;
    char value = line[start];

    auto entry = g_outputChannels.find(name);
    if (entry == g_outputChannels.end())
        return;
    if (!g_board)
        return;
    if (value < '0' || value > '9')
        return;
    // '0' switches the channel off and '1' to '9' switch it on.
    g_board->setChannel(static_cast<std::uint8_t>(entry->second), value > '0');
}
