// Serving the simulated board from a test: the interface list the stand-in
// setupapi.dll reads, and boards that are message-mode named pipes, so every
// report written by a board link arrives whole and in order.
#pragma once

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace sim {

using Report = std::vector<std::uint8_t>;

// A whole report as the board link writes it: id 1, the listed channels on.
Report reportWith(std::initializer_list<int> onChannels);
Report allOn();

// Directory of the running test binary, with a trailing backslash.
std::wstring binaryDir();

class SimBoard {
  public:
    // Sets KIVO_SIM_DEVICES and KIVO_SIM_LOG in this process (child processes
    // inherit them) and starts with no interface present.
    SimBoard();
    ~SimBoard();
    SimBoard(const SimBoard &) = delete;
    SimBoard &operator=(const SimBoard &) = delete;

    // Path of board n, a pipe whose name holds the board's device id.
    std::wstring boardPath(int n = 0) const;

    // What the next search sees, in enumeration order (paths or marker lines).
    void setDevices(const std::vector<std::wstring> &lines);

    // Board n listed alone and ready for `opens` opens.
    void plug(int opens = 1, int n = 0);
    // `opens` more listening instances of board n; the list is not touched.
    void serve(int opens, int n = 0);
    // The board end disconnects: later writes fail, opens fail, list emptied.
    void unplug();

    std::vector<Report> reports() const;
    // For each report, which listening instance took it: 0 for the first
    // instance ever served, 1 for the second, and so on.
    std::vector<int> reportOpens() const;
    std::size_t reportCount() const;
    // Waits until at least `count` reports have arrived.
    bool waitForReports(std::size_t count, DWORD timeoutMs = 5000) const;
    // Waits until no report has arrived for `quietMs`, then returns them all.
    std::vector<Report> settledReports(DWORD quietMs = 200) const;

    // Searches begun and interface sets released so far, from the log.
    int searches() const;
    int releases() const;
    // Lines the stand-in logged for arguments it refuses.
    std::vector<std::string> errors() const;

    const std::wstring &devicesFile() const { return devicesFile_; }
    const std::wstring &logFile() const { return logFile_; }

    struct State;

  private:
    std::vector<std::string> logLines() const;

    std::wstring base_;
    std::wstring devicesFile_;
    std::wstring logFile_;
    std::shared_ptr<State> state_;
};

} // namespace sim
