// What one delivery costs the window when the log is empty and when it is full (100 000 lines):
// decoding, the log entries, the table cells and the repaint that follows.
#include "ModalBoxes.h"
#include "TemporaryPortMap.h"
#include "Unit1.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

#include <array>

namespace {

TForm1* Form = nullptr;

// A filling answer with one parameter group: six log entries, seven cells.
constexpr std::array<std::uint8_t, 12> Delivery{0xB5, 0x01, 0x07, 0xA5, 0x32, 0x00,
                                                0x1A, 0x01, 0x00, 0x12, 0x34, 0x3F};
constexpr int FullLog = 100000;

void FillLog(int lines) {
    Form->txt1->clear();
    for (int i = 0; i < lines; ++i)
        Form->AppendLogEntry(QStringLiteral("B5 01 07 A5 32 00 1A 01 00 12 34 3F "));
    QApplication::processEvents();
}

void ApplyDelivery() {
    Form->CommReceiveData(nullptr, Delivery.data(), Delivery.size());
    QApplication::processEvents();
}

void BM_DeliveryIntoEmptyLog(benchmark::State& state) {
    FillLog(0);
    for (auto _ : state) {
        ApplyDelivery();
        if (Form->txt1->document()->blockCount() > 700) {
            state.PauseTiming();
            FillLog(0);
            state.ResumeTiming();
        }
    }
}

void BM_DeliveryIntoFullLog(benchmark::State& state) {
    FillLog(FullLog);
    for (auto _ : state)
        ApplyDelivery();
}

BENCHMARK(BM_DeliveryIntoEmptyLog)->Unit(benchmark::kMicrosecond)->Repetitions(9);
BENCHMARK(BM_DeliveryIntoFullLog)->Unit(benchmark::kMicrosecond)->Repetitions(9);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const TemporaryPortMap noPorts; // every COM name leads nowhere
    ModalBoxCloser closer;          // the about box and the no-port error box
    TForm1 form;
    form.Timer1->stop();
    form.show();
    Form = &form;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
