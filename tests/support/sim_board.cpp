/*
 * Simulates boards for tests. Each board is a set of message-mode named pipe instances, and each
 * instance has its own serving thread. What a search sees is a device list file, whose path goes
 * into this process's environment along with a log path. A serving thread waits for one client,
 * then reads whole messages and records each one under the lock with its instance number and
 * arrival time, waking any waiters. plug serves instances before it lists the board, and unplug
 * stops and joins the threads before it empties the list. The log is reread on each query to count
 * searches, releases and errors.
 */
#include "sim_board.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace sim {

// One listening pipe instance. stop is a manual-reset event that unplug sets to end the thread,
// and number gives the instance's place among all instances this board has made.
struct Instance {
    int number = 0;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr;
    std::thread thread;
};

struct SimBoard::State {
    mutable std::mutex lock;
    mutable std::condition_variable arrived;
    std::vector<Report> reports;
    std::vector<int> reportOpens;
    int instancesMade = 0;
    // Set at construction, so settledReports measures quiet from the start when no report ever
    // arrives.
    DWORD lastArrival = GetTickCount();
    std::vector<std::unique_ptr<Instance>> instances;
};

namespace {

// Makes two passes: the first call measures the UTF-8 length and the second fills a string of
// exactly that size.
std::string narrow(const std::wstring &text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

// Waits for an overlapped operation or the stop event; false when stopped or failed.
bool finish(HANDLE pipe, OVERLAPPED &io, HANDLE stop, BOOL started, DWORD &bytes, bool &more)
{
    more = false;
    // Handles a call that did not complete at once. ERROR_PIPE_CONNECTED means the client
    // connected before ConnectNamedPipe, so there is nothing to wait for. ERROR_MORE_DATA marks a
    // read that filled the buffer mid-message. Any other code except pending is failure.
    if (!started) {
        DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED)
            return true;
        if (error == ERROR_MORE_DATA) {
            more = true;
        } else if (error != ERROR_IO_PENDING) {
            return false;
        }
    }
    HANDLE events[2] = {io.hEvent, stop};
    // When stop fires, the pending I/O is cancelled and then waited out with bWait TRUE, so
    // nothing writes into io or the buffer after this returns.
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        GetOverlappedResult(pipe, &io, &bytes, TRUE);
        return false;
    }
    if (!GetOverlappedResult(pipe, &io, &bytes, FALSE)) {
        if (GetLastError() != ERROR_MORE_DATA)
            return false;
        more = true;
    }
    return true;
}

// Serves exactly one connection: when that client disconnects, the read fails and the thread ends
// without listening again.
void serveInstance(Instance *instance, SimBoard::State *state)
{
    OVERLAPPED io = {};
    io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    bool more = false;
    BOOL started = ConnectNamedPipe(instance->pipe, &io);
    if (finish(instance->pipe, io, instance->stop, started, bytes, more)) {
        Report message;
        for (;;) {
            std::uint8_t buffer[512];
            // The event is manual-reset, so it must be cleared before each read or the wait would
            // see the previous completion.
            ResetEvent(io.hEvent);
            started = ReadFile(instance->pipe, buffer, sizeof buffer, &bytes, &io);
            if (!finish(instance->pipe, io, instance->stop, started, bytes, more))
                break;
            // Chunks accumulate until more is false: a 33-byte report arrives in one read, while a
            // 600-byte message would come as 512 and then 88 bytes.
            message.insert(message.end(), buffer, buffer + bytes);
            if (more)
                continue;
            // The message and its instance number are pushed together under one lock, so reports
            // and reportOpens keep the same length and line up index by index.
            std::lock_guard<std::mutex> lock(state->lock);
            state->reports.push_back(message);
            state->reportOpens.push_back(instance->number);
            state->lastArrival = GetTickCount();
            state->arrived.notify_all();
            message.clear();
        }
    }
    CloseHandle(io.hEvent);
}

} // namespace

// Returns 33 bytes: byte 0 is report id 1 and channel c sits in byte c+1, so reportWith({2}) sets
// byte 3 to 0xFF; channels must lie in 0 to 31.
Report reportWith(std::initializer_list<int> onChannels)
{
    Report report(33, 0x00);
    report[0] = 1;
    for (int channel : onChannels)
        report[channel + 1] = 0xFF;
    return report;
}

Report allOn()
{
    Report report(33, 0xFF);
    report[0] = 1;
    return report;
}

std::wstring binaryDir()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    // Keeps everything up to the last slash or backslash; with no separator, npos plus one wraps
    // to 0 and the result is empty.
    return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

SimBoard::SimBoard() : state_(std::make_shared<State>())
{
    // The static counter separates boards within one process, and the process id separates test
    // processes running at once.
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    base_ =
        L"kivo-sim-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    devicesFile_ = std::wstring(temp) + base_ + L".devices";
    logFile_ = std::wstring(temp) + base_ + L".log";
    // Removing a leftover log makes searches() and the other counts start at zero.
    DeleteFileW(logFile_.c_str());
    // An empty list exists before the environment points at it.
    setDevices({});
    SetEnvironmentVariableW(L"KIVO_SIM_DEVICES", devicesFile_.c_str());
    SetEnvironmentVariableW(L"KIVO_SIM_LOG", logFile_.c_str());
}

SimBoard::~SimBoard()
{
    unplug();
    DeleteFileW(devicesFile_.c_str());
    DeleteFileW(logFile_.c_str());
}

std::wstring SimBoard::boardPath(int n) const
{
    return L"\\\\.\\pipe\\hid#vid_2e8a&pid_10a8&mi_02#" + base_ + L"-" + std::to_wstring(n);
}

void SimBoard::setDevices(const std::vector<std::wstring> &lines)
{
    std::string text;
    for (const auto &line : lines)
        text += narrow(line) + "\n";
    // Written whole and renamed into place, so a search never reads half a list.
    std::wstring temp = devicesFile_ + L".new";
    {
        std::ofstream out(narrow(temp), std::ios::binary | std::ios::trunc);
        out << text;
    }
    MoveFileExW(temp.c_str(), devicesFile_.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Serving first means the pipe instances already listen when the path appears in the list, so a
// search that finds it can open at once.
void SimBoard::plug(int opens, int n)
{
    serve(opens, n);
    setDevices({boardPath(n)});
}

void SimBoard::serve(int opens, int n)
{
    std::wstring path = boardPath(n);
    for (int i = 0; i < opens; ++i) {
        auto instance = std::make_unique<Instance>();
        // Message mode keeps each client write as one message, and unlimited instances let serve
        // add more listeners under the same name.
        instance->pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        // An instance that cannot be created is skipped, so fewer than opens may listen.
        if (instance->pipe == INVALID_HANDLE_VALUE)
            continue;
        instance->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::lock_guard<std::mutex> lock(state_->lock);
        // The number is taken under the lock, so instance numbers stay unique and ascending across
        // serve calls.
        instance->number = state_->instancesMade++;
        instance->thread = std::thread(serveInstance, instance.get(), state_.get());
        state_->instances.push_back(std::move(instance));
    }
}

// The instances are swapped out under the lock and joined outside it, because a serving thread
// needs that lock to record a report before it can see stop.
void SimBoard::unplug()
{
    std::vector<std::unique_ptr<Instance>> instances;
    {
        std::lock_guard<std::mutex> lock(state_->lock);
        instances.swap(state_->instances);
    }
    for (auto &instance : instances) {
        SetEvent(instance->stop);
        instance->thread.join();
        DisconnectNamedPipe(instance->pipe);
        CloseHandle(instance->pipe);
        CloseHandle(instance->stop);
    }
    setDevices({});
}

std::vector<Report> SimBoard::reports() const
{
    std::lock_guard<std::mutex> lock(state_->lock);
    return state_->reports;
}

std::vector<int> SimBoard::reportOpens() const
{
    std::lock_guard<std::mutex> lock(state_->lock);
    return state_->reportOpens;
}

std::size_t SimBoard::reportCount() const
{
    std::lock_guard<std::mutex> lock(state_->lock);
    return state_->reports.size();
}

bool SimBoard::waitForReports(std::size_t count, DWORD timeoutMs) const
{
    std::unique_lock<std::mutex> lock(state_->lock);
    return state_->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return state_->reports.size() >= count; });
}

// Polls every quarter of quietMs plus 1 ms. With the default 200 it sleeps 51 ms per round and
// returns once 200 ms have passed since the last arrival; it has no upper bound while reports keep
// coming.
std::vector<Report> SimBoard::settledReports(DWORD quietMs) const
{
    for (;;) {
        Sleep(quietMs / 4 + 1);
        std::lock_guard<std::mutex> lock(state_->lock);
        if (GetTickCount() - state_->lastArrival >= quietMs)
            return state_->reports;
    }
}

// Rereads the log at each call; a missing log file yields no lines.
std::vector<std::string> SimBoard::logLines() const
{
    std::vector<std::string> lines;
    std::ifstream in(narrow(logFile_));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

int SimBoard::searches() const
{
    int n = 0;
    for (const auto &line : logLines())
        n += line == "search";
    return n;
}

int SimBoard::releases() const
{
    int n = 0;
    for (const auto &line : logLines())
        n += line == "release";
    return n;
}

// rfind from position 0 only checks a prefix, so any line beginning with "error" counts.
std::vector<std::string> SimBoard::errors() const
{
    std::vector<std::string> out;
    for (const auto &line : logLines())
        if (line.rfind("error", 0) == 0)
            out.push_back(line);
    return out;
}

} // namespace sim
