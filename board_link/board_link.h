// The one piece that talks to the Kivo lamp board: finds it among the
// present HID interfaces, keeps the 33-byte output report and writes it only
// when it changed.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

constexpr std::size_t LIGHT_REPORT_SIZE = 33;
constexpr std::uint8_t LIGHT_REPORT_ID = 1;
constexpr std::uint8_t LIGHT_CHANNEL_COUNT = 32;
constexpr std::uint8_t CHANNEL_ON = 0xFF;
constexpr std::uint8_t CHANNEL_OFF = 0x00;
constexpr std::uint8_t RECONNECT_PERIOD = 10;
constexpr std::uint8_t FORCE_RESEND_MARK = 0xFF;
constexpr const wchar_t *BOARD_DEVICE_ID = L"vid_2e8a&pid_10a8&mi_02";

// Byte 0 is the report id, byte n+1 is channel n.
using LightReport = std::uint8_t[LIGHT_REPORT_SIZE];

// Host threads may call into one board link at once. The lock scope is the
// report stores and the write; everything read or written outside the lock
// is atomic so that no access is a data race.
class BoardLink {
  public:
    BoardLink();
    BoardLink(const BoardLink &) = delete;
    BoardLink &operator=(const BoardLink &other);
    ~BoardLink();

    void connect();
    bool sendUpdate();
    void setChannel(std::uint8_t channel, bool on);
    void setAll(bool on);

    std::atomic<std::uint8_t> report[LIGHT_REPORT_SIZE];
    std::atomic<std::uint8_t> lastSent[LIGHT_REPORT_SIZE];
    std::atomic<HANDLE> device;
    std::mutex *mutex;
    std::atomic<std::uint8_t> reconnectCounter;
    std::atomic<bool> connected;
    std::atomic<bool> initialized;
};
