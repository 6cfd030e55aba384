// Figures for the bridge: the per-line cost of parsing and the change test,
// and lines per second through TCP into the simulated board. Not a test.
#include "child_process.h"
#include "loopback_server.h"
#include "output_table.h"
#include "sim_board.h"

#include <cstdio>
#include <string>
#include <vector>

// Points at main's local link only while the per-line timings run, and is set back to null before
// the end-to-end runs.
BoardLink *g_board = nullptr;

namespace {

// Line i of the generated stream names NAMES[i % NAME_COUNT], so each name comes round again every
// 15 lines.
const char *const NAMES[] = {"foot 1p up",     "foot 1p left",    "foot 1p right", "foot 1p down",
                             "foot 2p up",     "foot 2p left",    "foot 2p right", "foot 2p down",
                             "body left high", "body right high", "body left low", "body right low",
                             "lamp0",          "lamp1",           "speaker"};
// Must equal the number of entries in NAMES; the stream generator and the expected-state loop both
// index NAMES by it.
constexpr int NAME_COUNT = 15;

double seconds()
{
    // The counter frequency is fixed, so it is read once, on the first call, by the static's
    // initialising lambda.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Microseconds per line of applyOutputLine and sendUpdate over `lines`.
double perLine(const std::vector<std::string> &lines, int repeat)
{
    double start = seconds();
    for (int r = 0; r < repeat; ++r) {
        for (const auto &line : lines) {
            applyOutputLine(line);
            g_board->sendUpdate();
        }
    }
    // The average is taken over every line of every repeat: 15 lines times 100000 repeats in 3 s
    // gives 3e6 / 1.5e6 = 2 us per line.
    return (seconds() - start) * 1e6 / (static_cast<double>(lines.size()) * repeat);
}

struct EndToEnd {
    double linesPerSecond = 0;
    std::size_t lines = 0;
    std::size_t changes = 0;
    std::size_t writes = 0;
    // Set only when the last settled report equals the report built from the stream's final lamp
    // states.
    bool finalStateRight = false;
    std::string problem;
};

// The real bridge under Wine: a stream of lines in which a lamp changes on
// every `changeEvery`-th line, the others repeating their lamp's state.
EndToEnd throughTcp(std::size_t lineCount, std::size_t changeEvery)
{
    EndToEnd result;
    sim::SimBoard board;
    board.plug();
    LoopbackServer server;
    // Any text here ends the run at once, with the other fields still zero.
    result.problem = server.listen();
    if (!result.problem.empty())
        return result;
    sim::ChildProcess bridge(sim::binaryDir() + L"mame2kivo.exe");
    SOCKET peer = server.accept(10000);
    // Both must hold within 10 s: the bridge connects over TCP and its first report reaches the
    // simulated board.
    if (peer == INVALID_SOCKET || !board.waitForReports(1, 10000)) {
        result.problem = "the bridge did not start and connect";
        return result;
    }

    std::string stream;
    bool state[NAME_COUNT] = {};
    for (std::size_t i = 0; i < lineCount; ++i) {
        int name = static_cast<int>(i % NAME_COUNT);
        bool on = state[name];
        if (i % changeEvery == 0) {
            on = !on;
            ++result.changes;
        }
        state[name] = on;
        stream += NAMES[name];
        // Each line ends in a bare CR, the terminator that OutputClient::readLine splits on.
        stream += on ? " = 1\r" : " = 0\r";
    }
    // Every toggle changes the report; every other line repeats a state.
    std::vector<int> expectedChannels;
    for (int name = 0; name < NAME_COUNT; ++name) {
        if (state[name])
            expectedChannels.push_back(g_outputChannels.at(NAMES[name]));
    }
    // Byte channel+1 carries a channel's value, since byte 0 is the report id.
    sim::Report expected = sim::reportWith({});
    for (int channel : expectedChannels)
        expected[channel + 1] = CHANNEL_ON;

    double start = seconds();
    LoopbackServer::sendAll(peer, stream);
    // Done when the expected number of writes has arrived.
    std::size_t want = result.changes + 1;
    board.waitForReports(want, 60000);
    double elapsed = seconds() - start;
    auto reports = board.settledReports(300);
    result.lines = lineCount;
    result.linesPerSecond = static_cast<double>(lineCount) / elapsed;
    // The report seen at start-up is not a write caused by the stream, so it is left out of the
    // count.
    result.writes = reports.size() - 1;
    result.finalStateRight = !reports.empty() && reports.back() == expected;
    closesocket(peer);
    return result;
}

} // namespace

int main()
{
    sim::SimBoard board;
    board.plug();
    BoardLink link;
    g_board = &link;
    if (!link.connected) {
        std::printf("the simulated board did not connect\n");
        return 1;
    }

    std::vector<std::string> unchanged;
    for (int name = 0; name < NAME_COUNT; ++name)
        unchanged.push_back(std::string(NAMES[name]) + " = 0");
    // A warm-up run whose figure is thrown away, so the measured run starts with warm caches.
    perLine(unchanged, 1000);
    double noChange = perLine(unchanged, 100000);

    // The two lines alternate, so every line changes the report and sendUpdate has to write.
    std::vector<std::string> toggling = {"lamp0 = 1", "lamp0 = 0"};
    double change = perLine(toggling, 10000);
    g_board = nullptr;

    std::printf("%-48s %16s   %s\n", "measure", "figure", "aim");
    std::printf("%-48s %13.3f us   %s\n", "applyOutputLine + sendUpdate, nothing changes", noChange,
                "< 1 us");
    std::printf("%-48s %13.3f us   %s\n", "applyOutputLine + sendUpdate, a lamp changes", change,
                "(one HID write each)");

    bool right = true;
    // First 300000 lines with one change per 1000, then 100000 lines with one change per 10.
    for (std::size_t changeEvery : {1000u, 10u}) {
        EndToEnd e2e = throughTcp(changeEvery == 10 ? 100000 : 300000, changeEvery);
        if (!e2e.problem.empty()) {
            std::printf("end to end: %s\n", e2e.problem.c_str());
            return 1;
        }
        std::string what =
            "end to end via TCP, 1 change per " + std::to_string(changeEvery) + " lines";
        std::printf("%-48s %10.0f lines/s   %s\n", what.c_str(), e2e.linesPerSecond,
                    ">= 90000 lines/s");
        std::printf("%-48s %16s\n", "  lines sent, report changes",
                    (std::to_string(e2e.lines) + ", " + std::to_string(e2e.changes)).c_str());
        std::printf("%-48s %16s   %s\n", "  final lamp state",
                    e2e.finalStateRight ? "right" : "WRONG", "right");
        std::printf("%-48s %16.3f   %s\n", "  HID writes per report change",
                    e2e.changes ? static_cast<double>(e2e.writes) / e2e.changes : 0.0, "exactly 1");
        // The exit code is 0 only if every run ends in the right lamp state and makes exactly one
        // write per change.
        right = right && e2e.finalStateRight && e2e.writes == e2e.changes;
    }
    return right ? 0 : 1;
}
