// orvale-sensor-sim: a simulated Orvale sensor on a pseudo-terminal (see --help).

#include "PortMap.h"
#include "RequestReader.h"
#include "SimOptions.h"
#include "SimulatedSensor.h"
#include "StandardDescriptors.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* ProgramName = "orvale-sensor-sim";
// A request that stays incomplete this long after its last byte will not be completed.
constexpr milliseconds RequestQuietLimit{100};
constexpr int LineBytesPerSecond = 1920; // 19200 baud, 10 bits a byte
constexpr milliseconds NoiseStep{10};

std::string HexText(const Frame& bytes) {
    std::string text;
    char digits[4];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%s%02X", text.empty() ? "" : " ", byte);
        text += digits;
    }
    return text;
}

// One line of the log, stamped with the wall-clock time and flushed at once.
void Log(const std::string& text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    std::printf("%02d:%02d:%02d.%03ld %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                now.tv_nsec / 1000000, text.c_str());
    std::fflush(stdout);
}

void LogBytes(const char* direction, const Frame& bytes, const std::string& note) {
    Log(std::string(direction) + " " + HexText(bytes) + (note.empty() ? "" : " (" + note + ")"));
}

// Raw both ways: no echo, no line editing, no XON/XOFF that would swallow 0x11 and 0x13.
void MakeRaw(int descriptor) {
    termios settings{};
    if (tcgetattr(descriptor, &settings) != 0)
        return;
    cfmakeraw(&settings);
    settings.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    settings.c_cflag &= ~tcflag_t(CRTSCTS);
    settings.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&settings, B19200);
    tcsetattr(descriptor, TCSANOW, &settings);
}

// The sensor's end of the line. The simulator keeps the device end open as well, so the line
// stays up while the monitor closes and reopens it.
class PseudoTerminal {
public:
    ~PseudoTerminal() { Close(); }

    void Open() {
        char name[256] = {};
        if (openpty(&master, &device, name, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") +
                                     std::strerror(errno));
        MakeRaw(master);
        MakeRaw(device);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(device, F_SETFD, FD_CLOEXEC);
        path = name;
    }

    void Close() {
        if (master >= 0)
            close(master);
        if (device >= 0)
            close(device);
        master = device = -1;
    }

    bool IsOpen() const { return master >= 0; }
    int Descriptor() const { return master; }
    const fs::path& DevicePath() const { return path; }

private:
    int master = -1;
    int device = -1;
    fs::path path;
};

struct Outgoing {
    Frame bytes;
    std::string note;
};

class Simulator {
public:
    Simulator(const SimOptions& options, fs::path link)
        : options(options)
        , link(std::move(link))
        , sensor(options.sensor)
        , start(Clock::now()) {}

    ~Simulator() { TakeDown(); }

    int Run(int signals, bool watchInput) {
        BringUp();
        for (;;) {
            pollfd watched[3] = {{signals, POLLIN, 0},
                                 {line.Descriptor(), POLLIN, 0},
                                 {watchInput ? STDIN_FILENO : -1, POLLIN, 0}};
            if (poll(watched, 3, TimeoutMs()) < 0 && errno != EINTR)
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            if (watched[0].revents && !HandleSignal(signals))
                return 0;
            if (watched[2].revents && InputEnded())
                return 0;
            if (line.IsOpen() && (watched[1].revents & POLLIN))
                ReadRequests();
            DoWhatIsDue(Clock::now());
        }
    }

private:
    void BringUp() {
        line.Open();
        try {
            RegisterPort(link, line.DevicePath());
        } catch (...) {
            line.Close();
            throw;
        }
        const auto now = Clock::now();
        std::printf("%s: %s is %s (link %s)\n", ProgramName, options.comName.c_str(),
                    line.DevicePath().c_str(), link.c_str());
        std::fflush(stdout);
        returnAt.reset();
        dropAt = options.dropAfter ? std::optional(now + *options.dropAfter) : std::nullopt;
        nextUnsolicited = options.unsolicitedEvery ? std::optional(now + *options.unsolicitedEvery)
                                                   : std::nullopt;
        noiseStart = now;
        noiseSent = 0;
        if (options.noise)
            Log("noise: random bytes at " + std::to_string(LineBytesPerSecond) + " bytes/s");
    }

    void TakeDown() {
        if (!line.IsOpen())
            return;
        UnregisterPort(link, line.DevicePath());
        line.Close();
        reader.DropPending();
        outgoing.clear();
    }

    void Drop(Clock::time_point now) {
        TakeDown();
        dropAt.reset();
        returnAt = options.returnAfter ? std::optional(now + *options.returnAfter) : std::nullopt;
        Log(std::string("line dropped") +
            (returnAt ? ", back in " + std::to_string(options.returnAfter->count()) + " ms"
                      : ", back on SIGUSR1"));
    }

    // False when the signal ends the simulator.
    bool HandleSignal(int signals) {
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) != sizeof info)
            return true;
        if (info.ssi_signo != SIGUSR1)
            return false;
        if (line.IsOpen())
            Drop(Clock::now());
        else
            BringUp();
        return true;
    }

    bool InputEnded() {
        char discarded[256];
        const ssize_t count = read(STDIN_FILENO, discarded, sizeof discarded);
        return count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN);
    }

    void ReadRequests() {
        std::uint8_t buffer[512];
        const ssize_t count = read(line.Descriptor(), buffer, sizeof buffer);
        if (count <= 0)
            return;
        const auto now = Clock::now();
        lastReceived = now;
        for (auto& piece : reader.Feed({buffer, std::size_t(count)}))
            Handle(piece, now);
    }

    void Handle(const RequestReader::Piece& piece, Clock::time_point now) {
        if (piece.kind == RequestReader::Piece::Kind::Skipped) {
            LogBytes("<-", piece.bytes, "skipped, no request");
            return;
        }
        const auto sinceStart = std::chrono::duration_cast<milliseconds>(now - start);
        const Response response = sensor.Respond(piece.bytes, sinceStart);
        LogBytes("<-", piece.bytes, response.requestNote);
        auto due = now;
        for (const auto& transmission : response.transmissions) {
            due += transmission.after;
            outgoing.emplace(due, Outgoing{transmission.bytes, transmission.note});
        }
    }

    void DoWhatIsDue(Clock::time_point now) {
        if (returnAt && now >= *returnAt)
            BringUp();
        if (!line.IsOpen())
            return;
        if (dropAt && now >= *dropAt) {
            Drop(now);
            return;
        }
        if (reader.HasPending() && now - lastReceived >= RequestQuietLimit) {
            for (auto& piece : reader.DropPending())
                LogBytes("<-", piece.bytes, "incomplete, skipped");
        }
        while (!outgoing.empty() && outgoing.begin()->first <= now) {
            const Outgoing out = outgoing.begin()->second;
            outgoing.erase(outgoing.begin());
            Send(out.bytes, out.note);
        }
        if (nextUnsolicited && now >= *nextUnsolicited) {
            const auto sinceStart = std::chrono::duration_cast<milliseconds>(now - start);
            Send(sensor.FillingAnswer(sinceStart), "unsolicited");
            *nextUnsolicited += *options.unsolicitedEvery;
            if (*nextUnsolicited < now)
                nextUnsolicited = now + *options.unsolicitedEvery;
        }
        if (options.noise)
            SendNoise(now);
    }

    void SendNoise(Clock::time_point now) {
        const auto elapsed = std::chrono::duration_cast<milliseconds>(now - noiseStart).count();
        const long long owed = elapsed * LineBytesPerSecond / 1000 - noiseSent;
        if (owed <= 0)
            return;
        const Frame noise = sensor.RandomBytes(std::size_t(owed));
        // A full line loses the noise, as a real line would.
        if (write(line.Descriptor(), noise.data(), noise.size()) < 0 && errno != EAGAIN)
            Log(std::string("noise write failed: ") + std::strerror(errno));
        noiseSent += owed;
    }

    void Send(const Frame& bytes, const std::string& note) {
        const ssize_t written = write(line.Descriptor(), bytes.data(), bytes.size());
        if (written == ssize_t(bytes.size())) {
            LogBytes("->", bytes, note);
            return;
        }
        const std::string cause = written < 0 ? std::strerror(errno) : "line full";
        LogBytes("-x", bytes, (note.empty() ? "" : note + ", ") + "not sent: " + cause);
    }

    int TimeoutMs() const {
        std::optional<Clock::time_point> next = returnAt;
        auto earliest = [&next](std::optional<Clock::time_point> due) {
            if (due && (!next || *due < *next))
                next = due;
        };
        if (line.IsOpen()) {
            earliest(dropAt);
            earliest(nextUnsolicited);
            if (!outgoing.empty())
                earliest(outgoing.begin()->first);
            if (reader.HasPending())
                earliest(lastReceived + RequestQuietLimit);
            if (options.noise)
                earliest(Clock::now() + NoiseStep);
        }
        if (!next)
            return -1;
        const auto wait = std::chrono::ceil<milliseconds>(*next - Clock::now()).count();
        return int(std::clamp<long long>(wait, 0, 60000));
    }

    const SimOptions& options;
    const fs::path link;
    SimulatedSensor sensor;
    RequestReader reader;
    PseudoTerminal line;
    const Clock::time_point start;
    Clock::time_point lastReceived;
    std::multimap<Clock::time_point, Outgoing> outgoing;
    std::optional<Clock::time_point> dropAt;
    std::optional<Clock::time_point> returnAt;
    std::optional<Clock::time_point> nextUnsolicited;
    Clock::time_point noiseStart;
    long long noiseSent = 0;
};

// End of input ends the simulator only where it means something: Ctrl-D on the terminal in
// whose foreground it runs, or a parent closing a pipe. /dev/null (a background job) does not.
bool ShouldWatchInput() {
    if (isatty(STDIN_FILENO))
        return tcgetpgrp(STDIN_FILENO) == getpgrp();
    struct stat input {};
    return fstat(STDIN_FILENO, &input) == 0 && (S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode));
}

bool IsIgnored(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Signals arrive as reads on a descriptor, in turn with the line. SIGINT and SIGHUP stay
// ignored when the parent ignores them (a background job of a script, nohup).
int SignalDescriptor() {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGTERM, SIGUSR1})
        sigaddset(&handled, signal);
    for (const int signal : {SIGINT, SIGHUP}) {
        if (!IsIgnored(signal))
            sigaddset(&handled, signal);
    }
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &handled, SFD_CLOEXEC);
}

} // namespace

int main(int argc, char* argv[]) {
    OpenNullOnClosedStandardDescriptors();
    SimOptions options;
    try {
        options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const OptionError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", ProgramName, error.what(), ProgramName);
        return 2;
    }
    if (options.help) {
        std::fputs(HelpText, stdout);
        return 0;
    }
    const fs::path link = PortMapFolder() / *PortLinkName(options.comName);
    try {
        Simulator simulator(options, link);
        return simulator.Run(SignalDescriptor(), ShouldWatchInput());
    } catch (const PortMapError& error) {
        std::fprintf(stderr,
                     "%s: cannot register %s: %s.\n"
                     "Pick another name with --as, or remove that link if it is stale.\n",
                     ProgramName, options.comName.c_str(), error.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", ProgramName, error.what());
    }
    return 1;
}
