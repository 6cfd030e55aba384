#include "cabinet_pass.h"

#include "cabinet_lights.h"

namespace {

// Down now or pressed since the last query: no edge detection, so a held
// key counts in every pass.
bool pressed(KeyStateQuery keyState, int virtualKey)
{
    return keyState(virtualKey) != 0;
}

bool isLightIndex(std::int32_t index)
{
    return index >= 0 && index < CABINET_LIGHT_COUNT;
}

} // namespace

void runPass(BoardLink &board, KeyStateQuery keyState, std::int32_t &currentLight,
             std::int32_t &previousLight, bool &manualMode, std::ostream &out)
{
    if (!manualMode)
        ++currentLight;
    else if (pressed(keyState, VK_LEFT))
        --currentLight;
    else if (pressed(keyState, VK_RIGHT))
        ++currentLight;

    // The step above was made in the old mode; the new one governs the next pass.
    if (pressed(keyState, VK_RETURN)) {
        out << std::endl;
        if (manualMode)
            out << "Mode switched to Automatic. Press Enter to switch manual.";
        else
            out << "Mode switched to Manual. Press Left and Right on the arrow keys to switch "
                   "lights. Press Enter to switch Automatic.";
        out << std::endl << std::endl;
        manualMode = !manualMode;
    }

    if (currentLight >= CABINET_LIGHT_COUNT)
        currentLight = 0;
    else if (currentLight < 0)
        currentLight = CABINET_LIGHT_COUNT - 1;

    if (currentLight == previousLight)
        return;
    out << "Turning on " << g_cabinetLightNames[currentLight] << std::endl;
    board.setChannel(static_cast<std::uint8_t>(g_cabinetLightChannels[currentLight]), true);
    if (isLightIndex(previousLight))
        board.setChannel(static_cast<std::uint8_t>(g_cabinetLightChannels[previousLight]), false);
    // Both stores go out in one report: never two lamps lit, never all dark.
    board.sendUpdate();
    previousLight = currentLight;
}
