#include "sim/Simulator.h"

#include "link/PortMap.h"
#include "posix/SignalIntake.h"
#include "protocol/HexForms.h"
#include "sim/PseudoTerminalLine.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace orvale {

namespace {

namespace fs = std::filesystem;
using Clock = Simulator::Clock;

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

// A pseudo-terminal's number passes to the next terminal opened: a link to one that is gone is
// no mapping to put back, it would lead into someone else's terminal.
bool NamesPseudoTerminal(const fs::path& link, const fs::path& target) {
    std::error_code error;
    const fs::path path = fs::weakly_canonical(link.parent_path() / target, error);
    return !error && path.parent_path() == "/dev/pts";
}

// Where the link leads while the line is down: to nothing, like an unplugged adapter's link. A
// missing link would let the COM name fall back to a serial device of the host.
fs::path UnpluggedTarget(const fs::path& link) {
    return link.filename().string() + ".unplugged";
}

} // namespace

Simulator::Simulator(const SimOptions& options, fs::path link, SimLine& line, SimReport report,
                     Clock::time_point start)
    : options_(options)
    , link_(std::move(link))
    , line_(line)
    , report_(std::move(report))
    , outgoing_(options.linePace)
    , start_(start) {
    for (const SensorConfig& config : SensorConfigs(options))
        sensors_.emplace_back(config);
}

Simulator::~Simulator() {
    TakeDown();
}

void Simulator::BringUp(Clock::time_point now) {
    // Read before the open: the new device may take the number that a dead link names.
    const auto dangling = DanglingTarget(link_);
    device_ = line_.Open();
    try {
        // After our own drop the link leads nowhere; what it replaced at the start still counts.
        if (dangling != UnpluggedTarget(link_))
            replaced_ =
                dangling && !NamesPseudoTerminal(link_, *dangling) ? dangling : std::nullopt;
        RegisterPort(link_, device_);
    } catch (...) {
        line_.Close();
        throw;
    }
    report_.announce(options_.comName + " is " + device_.string() + " (link " + link_.string() +
                     ")");
    returnAt_.reset();
    dropAt_ = options_.dropAfter ? std::optional(now + *options_.dropAfter) : std::nullopt;
    nextUnsolicited_ =
        options_.unsolicitedEvery ? std::optional(now + *options_.unsolicitedEvery) : std::nullopt;
    noiseStart_ = now;
    noiseSent_ = 0;
    if (options_.noise)
        Log("noise: random bytes at " + std::to_string(LineBytesPerSecond) + " bytes/s");
}

void Simulator::TakeDown() {
    if (!line_.IsOpen()) {
        if (LinkTarget(link_) != UnpluggedTarget(link_))
            return;
        if (replaced_)
            PutBackReplaced();
        else
            UnregisterPort(link_, UnpluggedTarget(link_));
        return;
    }
    if (replaced_) {
        // The device must be gone before the link it replaced may come back over ours.
        const bool stillOurs = LinkTarget(link_) == device_;
        line_.Close();
        if (stillOurs)
            PutBackReplaced();
    } else {
        UnregisterPort(link_, device_);
        line_.Close();
    }
    ForgetPending();
}

// The link leads nowhere while the line is down, even when it stood in for another link: put
// back now, that link's number could be taken by a device of someone else before the return.
void Simulator::Unplug() {
    if (LinkTarget(link_) != device_) {
        TakeDown();
        return;
    }
    try {
        (void)ReplacePort(link_, UnpluggedTarget(link_));
    } catch (const PortMapError& error) {
        Log(std::string("cannot point the link at nothing: ") + error.what());
    }
    line_.Close();
    ForgetPending();
}

void Simulator::ForgetPending() {
    reader_.DropPending();
    outgoing_.Clear();
}

void Simulator::PutBackReplaced() {
    try {
        RegisterPort(link_, *replaced_);
    } catch (const PortMapError& error) {
        Log(std::string("cannot put back the link to ") + replaced_->string() + ": " +
            error.what());
    }
}

void Simulator::Drop(Clock::time_point now) {
    Unplug();
    dropAt_.reset();
    returnAt_ = options_.returnAfter ? std::optional(now + *options_.returnAfter) : std::nullopt;
    Log(std::string("line dropped") +
        (returnAt_ ? ", back in " + std::to_string(options_.returnAfter->count()) + " ms"
                   : ", back on SIGUSR1"));
}

void Simulator::ToggleLine(Clock::time_point now) {
    if (line_.IsOpen())
        Drop(now);
    else
        BringUp(now);
}

void Simulator::Receive(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    lastReceived_ = now;
    for (auto& piece : reader_.Feed(bytes))
        Handle(piece, now);
}

milliseconds Simulator::SinceStart(Clock::time_point now) const {
    return std::chrono::duration_cast<milliseconds>(now - start_);
}

void Simulator::Handle(const RequestReader::Piece& piece, Clock::time_point now) {
    if (piece.kind == RequestReader::Piece::Kind::Skipped) {
        LogBytes("<-", piece.bytes, "skipped, no request");
        return;
    }
    if (!options_.replay.empty()) {
        if (!replayStart_) {
            replayStart_ = now;
            Log("replay: " + std::to_string(options_.replay.size()) + " answers from now");
        }
        LogBytes("<-", piece.bytes, "replaying, not answered");
        return;
    }
    if (sensors_.size() > 1) {
        const std::string note = AnswerSeveral(piece.bytes, now);
        LogBytes("<-", piece.bytes, note);
        return;
    }
    const Response response = sensors_.front().Respond(piece.bytes, SinceStart(now));
    LogBytes("<-", piece.bytes, response.requestNote);
    outgoing_.Add(now, response.transmissions);
}

// Every sensor that the request is for answers, in turn; the line sends the answers one after
// the other. Gives the note of the request.
std::string Simulator::AnswerSeveral(const Frame& request, Clock::time_point now) {
    const int address = request[AddressOffset];
    std::string notes;
    bool anyone = false;
    for (SimulatedSensor& sensor : sensors_) {
        if (address != 0 && address != sensor.Address())
            continue;
        anyone = true;
        Response response = sensor.Respond(request, SinceStart(now));
        if (!response.requestNote.empty())
            notes += (notes.empty() ? "" : "; ") + std::string("sensor ") +
                     std::to_string(sensor.Address()) + ": " + response.requestNote;
        outgoing_.Add(now, std::move(response.transmissions));
    }
    return anyone ? notes : "for address " + std::to_string(address) + ", none of these sensors";
}

void Simulator::DoWhatIsDue(Clock::time_point now) {
    if (returnAt_ && now >= *returnAt_)
        BringUp(now);
    PlayDue(now);
    if (!line_.IsOpen())
        return;
    if (dropAt_ && now >= *dropAt_) {
        Drop(now);
        return;
    }
    if (reader_.HasPending() && now - lastReceived_ >= RequestQuietLimit) {
        for (auto& piece : reader_.DropPending())
            LogBytes("<-", piece.bytes, "incomplete, skipped");
    }
    if (nextUnsolicited_ && now >= *nextUnsolicited_) {
        for (const SimulatedSensor& sensor : sensors_)
            outgoing_.Add(
                now, {{milliseconds(0), sensor.FillingAnswer(SinceStart(now)), "unsolicited"}});
        *nextUnsolicited_ += *options_.unsolicitedEvery;
        if (*nextUnsolicited_ < now)
            nextUnsolicited_ = now + *options_.unsolicitedEvery;
    }
    SendDue(now);
    if (options_.noise)
        SendNoise(now);
}

// The recording's clock runs on while the line is down: what falls due then is lost, as it
// would be on a real line, not sent in a heap at the return.
void Simulator::PlayDue(Clock::time_point now) {
    if (!replayStart_)
        return;
    const auto& steps = options_.replay;
    while (replayed_ < steps.size() && *replayStart_ + steps[replayed_].offset <= now) {
        const ReplayStep& step = steps[replayed_++];
        if (line_.IsOpen())
            outgoing_.Add(*replayStart_ + step.offset, {{milliseconds(0), step.bytes, step.note}});
        else
            LogBytes("-x", step.bytes, step.note + ", not sent: the line is down");
        if (replayed_ == steps.size())
            Log("replay: end of the recording, requests stay unanswered");
    }
}

void Simulator::SendDue(Clock::time_point now) {
    while (auto piece = outgoing_.Take(now)) {
        const ssize_t written = line_.Write(piece->bytes);
        const std::string& note = piece->whole.note;
        if (written == ssize_t(piece->bytes.size())) {
            if (piece->completes)
                LogBytes("->", piece->whole.bytes, note);
            continue;
        }
        const std::string cause = written < 0 ? std::strerror(errno) : "line full";
        LogBytes("-x", piece->whole.bytes,
                 (note.empty() ? "" : note + ", ") + "not sent: " + cause);
        outgoing_.DropAnswer();
    }
}

void Simulator::SendNoise(Clock::time_point now) {
    const auto elapsed = std::chrono::duration_cast<milliseconds>(now - noiseStart_).count();
    const long long owed = elapsed * LineBytesPerSecond / 1000 - noiseSent_;
    if (owed <= 0)
        return;
    const Frame noise = sensors_.front().RandomBytes(std::size_t(owed));
    // A full line loses the noise, as a real line would.
    if (line_.Write(noise) < 0 && errno != EAGAIN)
        Log(std::string("noise write failed: ") + std::strerror(errno));
    noiseSent_ += owed;
}

std::optional<Clock::time_point> Simulator::NextDue(Clock::time_point now) const {
    std::optional<Clock::time_point> next = returnAt_;
    auto earliest = [&next](std::optional<Clock::time_point> due) {
        if (due && (!next || *due < *next))
            next = due;
    };
    if (replayStart_ && replayed_ < options_.replay.size())
        earliest(*replayStart_ + options_.replay[replayed_].offset);
    if (line_.IsOpen()) {
        earliest(dropAt_);
        earliest(nextUnsolicited_);
        earliest(outgoing_.NextDue());
        if (reader_.HasPending())
            earliest(lastReceived_ + RequestQuietLimit);
        if (options_.noise)
            earliest(now + NoiseStep);
    }
    return next;
}

void Simulator::LogBytes(const char* direction, const Frame& bytes, const std::string& note) const {
    Log(std::string(direction) + " " + SpacedHex(bytes) + (note.empty() ? "" : " (" + note + ")"));
}

namespace {

// How long ppoll may wait; nothing: for ever.
std::optional<timespec> Timeout(std::optional<Clock::time_point> due, Clock::time_point now) {
    if (!due)
        return std::nullopt;
    const auto wait =
        std::clamp<Clock::duration>(*due - now, Clock::duration::zero(), std::chrono::seconds(60));
    const auto seconds = std::chrono::floor<std::chrono::seconds>(wait);
    return timespec{time_t(seconds.count()),
                    long(std::chrono::nanoseconds(wait - seconds).count())};
}

bool InputEnded() {
    char discarded[256];
    const ssize_t count = read(STDIN_FILENO, discarded, sizeof discarded);
    return count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN);
}

void ReadRequests(Simulator& simulator, const PseudoTerminalLine& line) {
    std::uint8_t buffer[512];
    const ssize_t count = read(line.Descriptor(), buffer, sizeof buffer);
    if (count > 0)
        simulator.Receive({buffer, std::size_t(count)}, Clock::now());
}

} // namespace

int Serve(Simulator& simulator, PseudoTerminalLine& line, SignalIntake& intake, bool watchInput) {
    simulator.BringUp(Clock::now());
    for (;;) {
        pollfd watched[4] = {{intake.Descriptor(), POLLIN, 0},
                             {line.Descriptor(), POLLIN, 0},
                             {watchInput ? STDIN_FILENO : -1, POLLIN, 0},
                             {line.CloseNotices(), POLLIN, 0}};
        const auto now = Clock::now();
        const auto timeout = Timeout(simulator.NextDue(now), now);
        if (ppoll(watched, 4, timeout ? &*timeout : nullptr, nullptr) < 0 && errno != EINTR)
            throw std::runtime_error(std::string("ppoll: ") + std::strerror(errno));
        if (watched[0].revents) {
            if (const int signal = intake.Take()) {
                if (signal != SIGUSR1)
                    return 0;
                simulator.ToggleLine(Clock::now());
            }
        }
        if (watched[2].revents && InputEnded())
            return 0;
        if (line.IsOpen() && (watched[1].revents & POLLIN))
            ReadRequests(simulator, line);
        if (line.IsOpen() && watched[3].revents && line.ReleaseAbandonedHold())
            simulator.Log("a client that is gone left the line exclusive: released");
        simulator.DoWhatIsDue(Clock::now());
    }
}

} // namespace orvale
