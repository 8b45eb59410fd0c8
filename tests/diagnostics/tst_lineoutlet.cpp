#include "diagnostics/LineOutlet.h"
#include "testing/FileHelpers.h"
#include "testing/Waiting.h"

#include <QTest>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace orvale;

namespace {

QByteArray Dropped(qint64 count) {
    return "dropped " + QByteArray::number(count) + '\n';
}

// Everything the pipe holds now.
QByteArray Drain(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    QByteArray content;
    char block[4096];
    for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;)
        content.append(block, got);
    return content;
}

} // namespace

class TestLineOutlet : public QObject {
    Q_OBJECT

private slots:
    void droppedLinesAreCountedAndSaid();
    void redrawsWaitOneAtATime();

private:
    // Kept to the end of the process, as a writing thread may be blocked on its pipe.
    LineOutlet* Outlet(int fd) { return outlets_.emplace_back(new LineOutlet(fd, Dropped)); }

    std::vector<LineOutlet*> outlets_;
};

// A reader that stops: the caller is never held up, the waiting lines stay within the limit,
// and once the reader reads again one line says how many were dropped, before the next line.
void TestLineOutlet::droppedLinesAreCountedAndSaid() {
    int ends[2];
    QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
    const UniqueFd reader(ends[0]);
    const UniqueFd writer(ends[1]);
    QVERIFY(OnePagePipe(reader.get()));
    LineOutlet* outlet = Outlet(writer.get());
    const QByteArray line = QByteArray(99, 'x') + '\n';
    qint64 put = 0;
    for (; outlet->Dropped() < 100 && put < 10 * WaitingLinesLimit / line.size(); ++put)
        outlet->Put(line);
    QCOMPARE(outlet->Dropped(), qint64(100));
    // What waits fits the limit, besides the page in the pipe and the line being written.
    QVERIFY2(put - 100 <= (WaitingLinesLimit + 4096) / line.size() + 1,
             qPrintable(QString::number(put)));
    QByteArray read;
    QVERIFY(WaitUntil([&] {
        read += Drain(reader.get());
        return read.count('\n') == put - 100;
    }));
    outlet->Put("after\n");
    QVERIFY(outlet->Flush(Patience));
    read += Drain(reader.get());
    QVERIFY2(read.endsWith(line + Dropped(100) + "after\n"), read.right(200).constData());
    QCOMPARE(read.count(line), put - 100);
    QCOMPARE(outlet->Dropped(), qint64(0));
}

// A progress bar redrawn while its stream waits is drawn once, the latest; it never counts as a
// dropped line.
void TestLineOutlet::redrawsWaitOneAtATime() {
    int ends[2];
    QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
    const UniqueFd reader(ends[0]);
    const UniqueFd writer(ends[1]);
    QVERIFY(OnePagePipe(reader.get()));
    LineOutlet* outlet = Outlet(writer.get());
    const QByteArray page(4096, 'p');
    // The page fills the pipe; the writer then blocks on the next line, ahead of the redraws.
    outlet->Put(page);
    outlet->Put(QByteArray(100, 'q'));
    for (int i = 0; i < 1000; ++i)
        outlet->Put("\rbar " + QByteArray::number(i), LineOutlet::Kind::Redraw);
    QCOMPARE(outlet->Dropped(), qint64(0));
    QByteArray read;
    QVERIFY(WaitUntil([&] {
        read += Drain(reader.get());
        return read.endsWith("\rbar 999");
    }));
    QCOMPARE(read.count("\rbar "), qsizetype(1));
}

QTEST_GUILESS_MAIN(TestLineOutlet)
#include "tst_lineoutlet.moc"
