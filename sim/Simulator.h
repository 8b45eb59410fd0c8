#pragma once

#include "sim/OutgoingLine.h"
#include "sim/RequestReader.h"
#include "sim/SimOptions.h"
#include "sim/SimulatedSensor.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvale {

// The sensor's end of the line as the simulator drives it: a pseudo-terminal in the program,
// a recorder in tests.
class SimLine {
public:
    virtual ~SimLine() = default;
    // Brings a line up and gives the path of its device; throws std::runtime_error.
    virtual std::filesystem::path Open() = 0;
    virtual void Close() = 0;
    [[nodiscard]] virtual bool IsOpen() const = 0;
    // As write(2): the count written, or -1 with errno set.
    virtual ssize_t Write(std::span<const std::uint8_t> bytes) = 0;
};

// What the simulator tells its user, one line at a time.
struct SimReport {
    std::function<void(const std::string&)> announce; // "COMn is /dev/pts/N (link ...)"
    std::function<void(const std::string&)> log;      // the program puts the time in front
};

// The simulator's whole behaviour on the clock it is given: the line's ups and downs, the
// requests it reads, and what it sends when.
class Simulator {
public:
    using Clock = std::chrono::steady_clock;
    // A request that stays incomplete this long after its last byte will not be completed.
    static constexpr milliseconds RequestQuietLimit{100};
    static constexpr int LineBytesPerSecond = 1920; // 19200 baud, 10 bits a byte
    static constexpr milliseconds NoiseStep{10};

    Simulator(const SimOptions& options, std::filesystem::path link, SimLine& line,
              SimReport report, Clock::time_point start);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens the line and registers its device under the COM name.
    void BringUp(Clock::time_point now);
    // What SIGUSR1 does: drops the line when it is up, brings it back when it is down.
    void ToggleLine(Clock::time_point now);
    void Receive(std::span<const std::uint8_t> bytes, Clock::time_point now);
    void DoWhatIsDue(Clock::time_point now);
    // When DoWhatIsDue has something to do next; nothing: only bytes or a signal wake it.
    [[nodiscard]] std::optional<Clock::time_point> NextDue(Clock::time_point now) const;

    void Log(const std::string& text) const { report_.log(text); }

private:
    // For good: the link goes, or the one it replaced comes back.
    void TakeDown();
    // For a while: the link stays, leading nowhere, until the line is back.
    void Unplug();
    void ForgetPending();
    void PutBackReplaced();
    void Drop(Clock::time_point now);
    void Handle(const RequestReader::Piece& piece, Clock::time_point now);
    [[nodiscard]] std::string AnswerSeveral(const Frame& request, Clock::time_point now);
    void PlayDue(Clock::time_point now);
    void SendDue(Clock::time_point now);
    void SendNoise(Clock::time_point now);
    void LogBytes(const char* direction, const Frame& bytes, const std::string& note) const;
    [[nodiscard]] milliseconds SinceStart(Clock::time_point now) const;

    const SimOptions& options_;
    const std::filesystem::path link_;
    SimLine& line_;
    const SimReport report_;
    std::vector<SimulatedSensor> sensors_; // on one line, never empty
    RequestReader reader_;
    OutgoingLine outgoing_;
    std::filesystem::path device_;
    // The dangling link that ours stands in for, unless it named a pseudo-terminal.
    std::optional<std::filesystem::path> replaced_;
    const Clock::time_point start_;
    Clock::time_point lastReceived_;
    std::optional<Clock::time_point> dropAt_;
    std::optional<Clock::time_point> returnAt_;
    std::optional<Clock::time_point> nextUnsolicited_;
    std::optional<Clock::time_point> replayStart_; // at the first request
    std::size_t replayed_ = 0;                     // steps of the replay gone, sent or not
    Clock::time_point noiseStart_;
    long long noiseSent_ = 0;
};

class PseudoTerminalLine;
class SignalIntake;

// Runs the simulator on a pseudo-terminal until `intake` takes one other than SIGUSR1 or, when
// `watchInput`, standard input ends. Returns the exit code.
int Serve(Simulator& simulator, PseudoTerminalLine& line, SignalIntake& intake, bool watchInput);

} // namespace orvale
