/*
 * Runs the monitor window on a pseudo-terminal that is flooded faster than the window can show,
 * then judges timing, memory, dropped bytes and closing against fixed targets. RunFlood prepares
 * the line, waits for the window to connect, hooks its timer and delivery handler, floods, closes
 * the window and inspects what is left behind. The measurements gather in one FloodFigures, which
 * Problems turns into a verdict and Report into text. Lock folder and line settings must be in
 * place before the window is created, and its counters read before it is destroyed.
 */
#include "reliability/Flood.h"

#include "link/SerialComm.h"
#include "reliability/ProcessFigures.h"
#include "testing/FloodingWriter.h"
#include "testing/ModalBoxes.h"
#include "testing/SensorTerminal.h"
#include "testing/TemporaryPortMap.h"
#include "testing/TerminalSettings.h"
#include "testing/Waiting.h"
#include "window/Unit1.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <optional>

#include <termios.h>

namespace orvale {

namespace {

constexpr double FloodMBps = 5;
constexpr qint64 TickGapTargetMs = 1200;
constexpr qint64 CloseTargetMs = 1000;
// The log alone may hold 7 MiB of text, which the window lays out several times over; what an
// unbounded queue did was far beyond: 460 MiB after a minute, and rising.
constexpr qint64 MemoryTargetKiB = 256 * 1024;
constexpr std::chrono::milliseconds WritePace{10};

// Waits with the event loop turning, so the window's timers and the sampler keep firing; a plain
// sleep would stop them. A slow handler in the loop can make it return late.
void RunEvents(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

// Pieces every 10 ms, so that the rate holds whatever the machine's load.
QByteArray FloodPiece(double megabytesPerSecond) {
    // At 5 MB/s and 10 ms this gives 50,000 bytes a piece; a fraction of a byte is cut off.
    QByteArray piece(qsizetype(megabytesPerSecond * 1e6 * WritePace.count() / 1000), '\0');
    for (qsizetype i = 0; i < piece.size(); ++i)
        piece[i] = char(0xA0 + i % 64); // never "Comm Event", never a frame start
    return piece;
}

} // namespace

// Empty when all targets are met. A run that ended early keeps its defaults (no ticks, closeMs at
// -1, both flags false), so it counts as failed.
QString FloodFigures::Problems(qint64 tickGapLimitMs) const {
    QStringList problems;
    if (ticks == 0)
        problems << "the window never connected or never ticked";
    if (largestTickGapMs > tickGapLimitMs)
        problems << QString("a tick came %1 ms after the one before").arg(largestTickGapMs);
    // A flood the window keeps up with would not test the queue's limit, so zero dropped bytes
    // fails the run.
    if (droppedBytes == 0)
        problems << "nothing was dropped: the flood did not outrun the window";
    if (mostQueuedBytes > TSerialComm::QueuedDeliveryLimit)
        problems << QString("%1 bytes of deliveries waited").arg(mostQueuedBytes);
    if (peakKiB > MemoryTargetKiB)
        problems << QString("memory rose to %1 KiB").arg(peakKiB);
    if (closeMs < 0 || closeMs > CloseTargetMs)
        problems << QString("closing took %1 ms").arg(closeMs);
    if (!settingsRestored)
        problems << "the line's settings were not put back";
    if (!lockRemoved)
        problems << "the lock file stayed";
    return problems.join("; ");
}

// Each arg call fills the lowest numbered marker left, so the calls must stay in marker order. The
// written rate divides by the seconds asked for: 300 MB over 60 s shows as 5.00.
QString FloodFigures::Report() const {
    return QString("flood: %1 s at %2 MB/s asked, %3 MB written (%4 MB/s)\n"
                   "ticks: %5, largest gap %6 ms; requests heard by the device: %7\n"
                   "memory: %8 KiB at start, %9 KiB after two thirds, %10 KiB at the end, %11 "
                   "KiB at most\n"
                   "deliveries waiting at most: %12 bytes; dropped: %13 bytes\n"
                   "deliveries shown: %14, the slowest in %15 ms\n"
                   "window closed in %16 ms; line settings put back: %17; lock file removed: %18\n")
        .arg(seconds)
        .arg(targetMBps, 0, 'f', 1)
        .arg(double(bytesWritten) / 1e6, 0, 'f', 1)
        .arg(seconds > 0 ? double(bytesWritten) / 1e6 / seconds : 0, 0, 'f', 2)
        .arg(ticks)
        .arg(largestTickGapMs)
        .arg(requestsHeard)
        .arg(startKiB)
        .arg(twoThirdsKiB)
        .arg(endKiB)
        .arg(peakKiB)
        .arg(mostQueuedBytes)
        .arg(droppedBytes)
        .arg(deliveries)
        .arg(slowestDeliveryMs)
        .arg(closeMs)
        .arg(settingsRestored ? "yes" : "no")
        .arg(lockRemoved ? "yes" : "no");
}

FloodFigures RunFlood(int seconds, double megabytesPerSecond) {
    FloodFigures figures;
    figures.seconds = seconds;
    figures.targetMBps = megabytesPerSecond;
    SensorTerminal line;
    TemporaryPortMap portMap({{1, line.SlavePath()}});
    const QString lockFolder = portMap.ScratchFolder() + "/locks";
    if (!line.IsValid() || !portMap.IsValid() || !QDir().mkpath(lockFolder))
        return figures;
    // Set before the window exists, so that its lock file lands in the scratch folder, where the
    // check at the end looks.
    qputenv("ORVALE_LOCK_DIR", QFile::encodeName(lockFolder));
    // The line as another program left it: the window must put it back so.
    termios before{};
    ::tcgetattr(line.SlaveDescriptor(), &before);
    // These settings are then read back, so the later comparison uses what the terminal really
    // took.
    cfsetspeed(&before, B9600);
    before.c_lflag |= ICANON | ECHO;
    ::tcsetattr(line.SlaveDescriptor(), TCSANOW, &before);
    ::tcgetattr(line.SlaveDescriptor(), &before);

    ModalBoxCloser closer;
    // Optional, so that the window can be destroyed inside the timed close rather than at the end
    // of the function.
    std::optional<TForm1> form;
    form.emplace();
    form->show();
    QElapsedTimer clock;
    clock.start();
    while (!form->IsConnected && clock.elapsed() < PatienceMs)
        RunEvents(5);
    if (!form->IsConnected)
        return figures;

    TSerialComm& comm = *form->Comm;
    qint64 lastTickMs = -1;
    // The first tick only sets the starting point. Ticks at 1000, 2000 and 3400 ms give gaps of
    // 1000 and 1400, and 1400 is kept.
    QObject::connect(form->Timer1, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (lastTickMs >= 0)
            figures.largestTickGapMs = std::max(figures.largestTickGapMs, now - lastTickMs);
        lastTickMs = now;
        ++figures.ticks;
    });
    // The window's own handler, timed: the slowest delivery tells what a tick may wait for.
    const TReceiveDataEvent handler = comm.OnReceiveData;
    comm.OnReceiveData = [&](TSerialComm* sender, const std::uint8_t* buffer,
                             std::uint16_t length) {
        QElapsedTimer took;
        took.start();
        handler(sender, buffer, length);
        figures.slowestDeliveryMs = std::max(figures.slowestDeliveryMs, took.elapsed());
        ++figures.deliveries;
    };
    // The sampler shares the window's event loop, so the peaks are the highest values seen at its
    // turns, not a continuous record.
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        figures.peakKiB = std::max(figures.peakKiB, ProcessFigures::ResidentKiB());
        figures.mostQueuedBytes = std::max(figures.mostQueuedBytes, comm.QueuedDeliveryBytes());
    });
    sampler.start(100);
    figures.startKiB = ProcessFigures::ResidentKiB();

    FloodingWriter device(line, FloodPiece(megabytesPerSecond), WritePace);
    // Two thirds, then one third: 60 s splits into 40 s and 20 s. Comparing the two memory
    // readings shows whether use still rises late in the run.
    RunEvents(seconds * 2000 / 3);
    figures.twoThirdsKiB = ProcessFigures::ResidentKiB();
    RunEvents(seconds * 1000 / 3);
    figures.endKiB = ProcessFigures::ResidentKiB();
    // Read while the window still exists, since comm refers to an object reached through it.
    figures.droppedBytes = comm.DroppedBytes();
    figures.bytesWritten = device.BytesWritten();
    // Four request bytes count as one request, and an incomplete one is dropped by the integer
    // division.
    figures.requestsHeard = device.RequestBytes() / 4;
    // The sampler's lambda uses comm, so it must not fire once the window is gone.
    sampler.stop();

    // As the operator closes the window with the flood still running: the program ends there.
    QElapsedTimer closing;
    closing.start();
    form->close();
    // Destroying the window belongs to the measured time, and the device is stopped only
    // afterwards, so the close happens under load.
    form.reset();
    figures.closeMs = closing.elapsed();

    device.Stop();
    termios after{};
    ::tcgetattr(line.SlaveDescriptor(), &after);
    figures.settingsRestored = SameTerminalSettings(after, before);
    // The folder was made for this run, so an empty one means no lock file stayed.
    figures.lockRemoved = QDir(lockFolder).isEmpty();
    return figures;
}

int RunFloodCommand(int seconds) {
    const FloodFigures figures = RunFlood(seconds, FloodMBps);
    std::fputs(qPrintable(figures.Report()), stdout);
    const QString problems = figures.Problems(TickGapTargetMs);
    std::printf("%s\n",
                problems.isEmpty() ? "targets met" : qPrintable("targets missed: " + problems));
    return problems.isEmpty() ? 0 : 1;
}

} // namespace orvale
