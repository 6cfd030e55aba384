/*
 * Finds the lamp board among the present HID interfaces by device path, keeps the report bytes in
 * atomics, and writes them to the device only when they differ from the last write. connect opens
 * the device and marks lastSent, so the sendUpdate that follows writes the whole report.
 * setChannel stores channel bytes under the mutex, and sendUpdate copies and writes the report
 * under the same mutex. While disconnected, sendUpdate searches again on every RECONNECT_PERIOD-th
 * call, and a failed write marks the link disconnected.
 */
#include "board_link.h"

extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

#include <cstddef>
#include <cwchar>

namespace {

// Cross-byte ordering comes from the mutex; the atomics only keep each lone access free of data
// races.
constexpr auto relaxed = std::memory_order_relaxed;

// The first present HID interface whose path holds BOARD_DEVICE_ID, opened
// for reading and writing; INVALID_HANDLE_VALUE when there is none or it
// does not open.
HANDLE findBoard()
{
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);

    HDEVINFO interfaces =
        SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (interfaces == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;

    HANDLE result = INVALID_HANDLE_VALUE;
    SP_DEVICE_INTERFACE_DATA interfaceData = {};
    interfaceData.cbSize = sizeof(interfaceData);
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(interfaces, nullptr, &hidClass, index, &interfaceData);
         ++index) {
        DWORD requiredSize = 0;
        // This first call passes no buffer, so it only reports the size the detail record needs.
        SetupDiGetDeviceInterfaceDetailW(interfaces, &interfaceData, nullptr, 0, &requiredSize,
                                         nullptr);
        // A size that cannot even hold the record's head (and a path
        // terminator) is no record at all: writing cbSize would overrun it.
        if (requiredSize < offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + sizeof(WCHAR))
            continue;
        auto *detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, requiredSize));
        if (!detail)
            continue;
        // SetupAPI expects cbSize to be the fixed record size, not requiredSize.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        bool matches = SetupDiGetDeviceInterfaceDetailW(interfaces, &interfaceData, detail,
                                                        requiredSize, nullptr, nullptr) &&
                       std::wcsstr(detail->DevicePath, BOARD_DEVICE_ID) != nullptr;
        if (matches) {
            // The first match wins, even when it does not open.
            result = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            HeapFree(GetProcessHeap(), 0, detail);
            break;
        }
        // Each non-matching record is freed before the next interface is tried.
        HeapFree(GetProcessHeap(), 0, detail);
    }
    SetupDiDestroyDeviceInfoList(interfaces);
    return result;
}

} // namespace

BoardLink::BoardLink()
    : device(INVALID_HANDLE_VALUE), mutex(nullptr), reconnectCounter(0), connected(false),
      initialized(false)
{
    for (std::size_t i = 0; i < LIGHT_REPORT_SIZE; ++i) {
        report[i].store(0, relaxed);
        lastSent[i].store(0, relaxed);
    }
    // Held by pointer so that operator= can share one lock between two links.
    mutex = new std::mutex;
    connect();
    initialized = true;
}

// After this, both links write through the same device handle and lock the same mutex.
BoardLink &BoardLink::operator=(const BoardLink &other)
{
    for (std::size_t i = 0; i < LIGHT_REPORT_SIZE; ++i) {
        report[i].store(other.report[i].load(relaxed), relaxed);
        lastSent[i].store(other.lastSent[i].load(relaxed), relaxed);
    }
    device = other.device.load();
    mutex = other.mutex;
    reconnectCounter = other.reconnectCounter.load();
    connected = other.connected.load();
    initialized = other.initialized.load();
    return *this;
}

BoardLink::~BoardLink()
{
    // A link that is still up leaves the board dark when it goes.
    if (connected) {
        setAll(false);
        sendUpdate();
    }
}

void BoardLink::connect()
{
    HANDLE found = findBoard();
    device = found;
    connected = found != INVALID_HANDLE_VALUE;
    // report[0] only ever holds 0 or LIGHT_REPORT_ID, so this mark always differs and forces the
    // next send to write the whole report.
    lastSent[0].store(FORCE_RESEND_MARK, relaxed);
    sendUpdate();
}

bool BoardLink::sendUpdate()
{
    if (!connected) {
        // With a period of 10, every tenth call while down searches again. The sendUpdate nested
        // in connect counts on to 11, so it does not search a second time, and the counter is then
        // reset to 0.
        if (++reconnectCounter == RECONNECT_PERIOD) {
            connect();
            reconnectCounter = 0;
        }
    }

    bool differs = false;
    for (std::size_t i = 0; i < LIGHT_REPORT_SIZE && !differs; ++i)
        differs = lastSent[i].load(relaxed) != report[i].load(relaxed);
    // With nothing new to write, the result still tells whether the link is up.
    if (!differs)
        return connected;
    if (!connected)
        return false;

    BOOL written;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        // The id is set on every write, so byte 0 stays right even after a copy or a resend mark.
        report[0].store(LIGHT_REPORT_ID, relaxed);
        // Channel stores take the lock too, so this copy is the whole report.
        LightReport out;
        for (std::size_t i = 0; i < LIGHT_REPORT_SIZE; ++i)
            out[i] = report[i].load(relaxed);
        DWORD count = 0;
        written = WriteFile(device, out, LIGHT_REPORT_SIZE, &count, nullptr);
        // lastSent takes the copy even when the write fails; the link then goes down, and the next
        // connect's resend mark forces this report out again.
        for (std::size_t i = 0; i < LIGHT_REPORT_SIZE; ++i)
            lastSent[i].store(out[i], relaxed);
    }
    if (written)
        return true;
    connected = false;
    return false;
}

void BoardLink::setChannel(std::uint8_t channel, bool on)
{
    if (channel >= LIGHT_CHANNEL_COUNT)
        return;
    const std::uint8_t value = on ? CHANNEL_ON : CHANNEL_OFF;
    std::atomic<std::uint8_t> &byte = report[channel + 1];
    // An unchanged value returns before taking the lock.
    if (byte.load(relaxed) == value)
        return;
    std::lock_guard<std::mutex> lock(*mutex);
    byte.store(value, relaxed);
}

void BoardLink::setAll(bool on)
{
    for (std::uint8_t channel = 0; channel < LIGHT_CHANNEL_COUNT; ++channel)
        setChannel(channel, on);
}
