// Running a real program of the suite as a child process with pipes, the way
// a person runs it in a console.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace sim {

// The program's own text: the CRT's text mode turns "\n" into "\r\n".
std::string fromTextMode(const std::string &bytes);

class ChildProcess {
  public:
    // Starts `exe` (a path) with no arguments; it inherits this environment.
    explicit ChildProcess(const std::wstring &exe);
    ~ChildProcess(); // kills the child if it still runs
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const;
    void writeInput(const std::string &text);
    void closeInput();
    // Everything written to standard output so far, raw bytes.
    std::string output() const;
    // The same as the program's own text, line ends as "\n".
    std::string text() const;
    // Waits until the output holds `needle`.
    bool waitForOutput(const std::string &needle, DWORD timeoutMs) const;
    // Milliseconds from the output holding `first` until it holds `second`,
    // each waited for up to `timeoutMs`; false when either never shows.
    bool timeBetween(const std::string &first, const std::string &second, DWORD timeoutMs,
                     DWORD &elapsedMs) const;
    // Waits for the child to end; false on time-out.
    bool waitForExit(DWORD timeoutMs, DWORD *exitCode = nullptr);
    void kill();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace sim
