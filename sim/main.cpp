// orvale-sensor-sim: a simulated Orvale sensor on a pseudo-terminal (see --help).

#include "OutgoingLine.h"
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
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>

using namespace orvale;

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

std::optional<fs::path> LinkTarget(const fs::path& link) {
    std::error_code error;
    fs::path target = fs::read_symlink(link, error);
    return error ? std::nullopt : std::optional(target);
}

// The target of a link at `link` that leads nowhere, as written in the link.
std::optional<fs::path> DanglingTarget(const fs::path& link) {
    std::error_code error;
    if (fs::exists(fs::status(link, error)))
        return std::nullopt;
    return LinkTarget(link);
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

class Simulator {
public:
    Simulator(const SimOptions& options, fs::path link)
        : options(options)
        , link(std::move(link))
        , sensor(options.sensor)
        , outgoing(options.linePace)
        , start(Clock::now()) {}

    ~Simulator() { TakeDown(); }

    int Run(int signalSource, bool watchInput) {
        BringUp();
        for (;;) {
            pollfd watched[3] = {{signalSource, POLLIN, 0},
                                 {line.Descriptor(), POLLIN, 0},
                                 {watchInput ? STDIN_FILENO : -1, POLLIN, 0}};
            const auto timeout = Timeout();
            if (ppoll(watched, 3, timeout ? &*timeout : nullptr, nullptr) < 0 && errno != EINTR)
                throw std::runtime_error(std::string("ppoll: ") + std::strerror(errno));
            if (watched[0].revents && !HandleSignal(signalSource))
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
            replaced = DanglingTarget(link);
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
        const fs::path device = line.DevicePath();
        if (replaced) {
            // The device must be gone before the link it replaced may come back over ours.
            const bool stillOurs = LinkTarget(link) == device;
            line.Close();
            if (stillOurs)
                PutBackReplaced();
        } else {
            UnregisterPort(link, device);
            line.Close();
        }
        reader.DropPending();
        outgoing.Clear();
    }

    void PutBackReplaced() {
        try {
            RegisterPort(link, *replaced);
        } catch (const PortMapError& error) {
            Log(std::string("cannot put back the link to ") + replaced->string() + ": " +
                error.what());
        }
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
    bool HandleSignal(int signalSource) {
        signalfd_siginfo info{};
        if (read(signalSource, &info, sizeof info) != sizeof info)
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
        outgoing.Add(now, response.transmissions);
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
        if (nextUnsolicited && now >= *nextUnsolicited) {
            const auto sinceStart = std::chrono::duration_cast<milliseconds>(now - start);
            outgoing.Add(now, {{milliseconds(0), sensor.FillingAnswer(sinceStart), "unsolicited"}});
            *nextUnsolicited += *options.unsolicitedEvery;
            if (*nextUnsolicited < now)
                nextUnsolicited = now + *options.unsolicitedEvery;
        }
        SendDue(now);
        if (options.noise)
            SendNoise(now);
    }

    void SendDue(Clock::time_point now) {
        while (auto piece = outgoing.Take(now)) {
            const ssize_t written =
                write(line.Descriptor(), piece->bytes.data(), piece->bytes.size());
            const std::string& note = piece->whole.note;
            if (written == ssize_t(piece->bytes.size())) {
                if (piece->completes)
                    LogBytes("->", piece->whole.bytes, note);
                continue;
            }
            const std::string cause = written < 0 ? std::strerror(errno) : "line full";
            LogBytes("-x", piece->whole.bytes,
                     (note.empty() ? "" : note + ", ") + "not sent: " + cause);
            outgoing.DropAnswer();
        }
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

    // How long the line may wait for its descriptors; nothing: for ever.
    std::optional<timespec> Timeout() const {
        std::optional<Clock::time_point> next = returnAt;
        auto earliest = [&next](std::optional<Clock::time_point> due) {
            if (due && (!next || *due < *next))
                next = due;
        };
        if (line.IsOpen()) {
            earliest(dropAt);
            earliest(nextUnsolicited);
            earliest(outgoing.NextDue());
            if (reader.HasPending())
                earliest(lastReceived + RequestQuietLimit);
            if (options.noise)
                earliest(Clock::now() + NoiseStep);
        }
        if (!next)
            return std::nullopt;
        const auto wait = std::clamp<Clock::duration>(*next - Clock::now(), Clock::duration::zero(),
                                                      std::chrono::seconds(60));
        const auto seconds = std::chrono::floor<std::chrono::seconds>(wait);
        return timespec{time_t(seconds.count()),
                        long(std::chrono::nanoseconds(wait - seconds).count())};
    }

    const SimOptions& options;
    const fs::path link;
    SimulatedSensor sensor;
    RequestReader reader;
    PseudoTerminal line;
    OutgoingLine outgoing;
    std::optional<fs::path> replaced; // the dangling link that our link stands in for
    const Clock::time_point start;
    Clock::time_point lastReceived;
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
    // Only for the command line: the simulator waits on its descriptors, not in an event loop.
    const QCoreApplication application(argc, argv);
    SimOptions options;
    try {
        options = ParseOptions(QCoreApplication::arguments().mid(1));
    } catch (const OptionError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", ProgramName, error.what(), ProgramName);
        return 2;
    }
    if (options.help) {
        std::fputs(HelpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s %s\n", ProgramName, ORVALE_VERSION);
        return 0;
    }
    try {
        Simulator simulator(options, PortMapLink(options.comName).value());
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
