/*
 * Runs a program as a child process. Its standard input comes from one pipe, and its standard
 * output and error share a second pipe. Everything the child prints is kept in a shared buffer.
 * The constructor creates both pipes, starts the child and launches a reader thread. That thread
 * appends each chunk to the text under the lock and wakes all waiters, which is what waitForOutput
 * and timeBetween block on. State sits behind a shared_ptr, so the reader's copy keeps it alive.
 * The destructor kills the child and closes input before it joins the reader and closes the pipe
 * the reader uses.
 */
#include "child_process.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace sim {

// Fields shared by the owner and the reader thread: text and grew are only touched under lock,
// while input and output are this process's ends of the two pipes.
struct ChildProcess::State {
    PROCESS_INFORMATION process = {};
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    std::thread reader;
    mutable std::mutex lock;
    mutable std::condition_variable grew;
    std::string text;
};

// Drops a carriage return only when a line feed follows it, so "a\r\nb\r" becomes "a\nb\r": the
// final "\r" stays because nothing follows it.
std::string fromTextMode(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue;
        out += bytes[i];
    }
    return out;
}

ChildProcess::ChildProcess(const std::wstring &exe) : state_(std::make_shared<State>())
{
    // Every pipe end is created inheritable; the two SetHandleInformation calls then strip
    // inheritance from this process's ends, so the child gets only childIn and childOut and
    // closing input here really ends the child's input.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    CreatePipe(&childIn, &state_->input, &inherit, 0);
    CreatePipe(&state_->output, &childOut, &inherit, 0);
    SetHandleInformation(state_->input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(state_->output, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childOut;
    // The quoted path is the whole command line, so a path with spaces stays one argument and the
    // child gets no other arguments.
    std::wstring commandLine = L"\"" + exe + L"\"";
    // On failure the process info is zeroed, so started() answers false and the destructor skips
    // the process handles.
    if (!CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &state_->process))
        state_->process = {};
    // The child holds its own copies of these ends; once they are closed here, the child's exit
    // leaves no writer on the output pipe, which makes the reader's ReadFile fail.
    CloseHandle(childIn);
    CloseHandle(childOut);

    auto state = state_;
    state_->reader = std::thread([state] {
        char buffer[4096];
        DWORD got;
        // The loop ends when ReadFile fails, as on a broken pipe once every writer is gone, or
        // when it returns zero bytes.
        while (ReadFile(state->output, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            std::lock_guard<std::mutex> lock(state->lock);
            state->text.append(buffer, got);
            state->grew.notify_all();
        }
    });
}

// The order matters: the child must be gone and its output end released before join, or the reader
// would block in ReadFile for ever.
ChildProcess::~ChildProcess()
{
    kill();
    closeInput();
    if (state_->process.hProcess)
        WaitForSingleObject(state_->process.hProcess, 5000);
    // The reader ends once the child's end of the output pipe is gone.
    if (state_->reader.joinable())
        state_->reader.join();
    CloseHandle(state_->output);
    if (state_->process.hProcess) {
        CloseHandle(state_->process.hProcess);
        CloseHandle(state_->process.hThread);
    }
}

bool ChildProcess::started() const
{
    return state_->process.hProcess != nullptr;
}

void ChildProcess::writeInput(const std::string &text)
{
    DWORD written;
    if (state_->input)
        WriteFile(state_->input, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void ChildProcess::closeInput()
{
    if (state_->input) {
        CloseHandle(state_->input);
        state_->input = nullptr;
    }
}

std::string ChildProcess::output() const
{
    std::lock_guard<std::mutex> lock(state_->lock);
    return state_->text;
}

std::string ChildProcess::text() const
{
    return fromTextMode(output());
}

// The predicate is checked before any wait, so text already present answers true at once; false
// comes only when the whole time-out passes without a match.
bool ChildProcess::waitForOutput(const std::string &needle, DWORD timeoutMs) const
{
    std::unique_lock<std::mutex> lock(state_->lock);
    return state_->grew.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return state_->text.find(needle) != std::string::npos; });
}

// Each wait gets the full timeOutMs on its own, so the call can take up to twice it; the unsigned
// subtraction of tick counts still gives the right span across a wrap.
bool ChildProcess::timeBetween(const std::string &first, const std::string &second, DWORD timeoutMs,
                               DWORD &elapsedMs) const
{
    if (!waitForOutput(first, timeoutMs))
        return false;
    const DWORD start = GetTickCount();
    if (!waitForOutput(second, timeoutMs))
        return false;
    elapsedMs = GetTickCount() - start;
    return true;
}

bool ChildProcess::waitForExit(DWORD timeoutMs, DWORD *exitCode)
{
    if (!started())
        return false;
    if (WaitForSingleObject(state_->process.hProcess, timeoutMs) != WAIT_OBJECT_0)
        return false;
    if (exitCode)
        GetExitCodeProcess(state_->process.hProcess, exitCode);
    return true;
}

// Terminates only a child that is still running, with exit code 1, and then waits up to 5000 ms
// for it to end.
void ChildProcess::kill()
{
    if (started() && WaitForSingleObject(state_->process.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(state_->process.hProcess, 1);
        WaitForSingleObject(state_->process.hProcess, 5000);
    }
}

} // namespace sim
