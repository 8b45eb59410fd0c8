// What one delivery costs the window when the log is empty and when it is full (100 000 lines):
// decoding, the log's append, the table cells and the repaint that follows. The two cases run
// on two windows side by side, their repetitions interleaved at random, so that a machine whose
// load changes during the run weighs on both alike; compare their medians.
#include "testing/ModalBoxes.h"
#include "testing/TemporaryPortMap.h"
#include "window/MonitorLog.h"
#include "window/PaintPacing.h"
#include "window/Unit1.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

using namespace orvale;

namespace {

TForm1* EmptyLogForm = nullptr;
TForm1* FullLogForm = nullptr;

// A filling answer with one parameter group: six log entries, seven cells.
constexpr std::array<std::uint8_t, 12> Delivery{0xB5, 0x01, 0x07, 0xA5, 0x32, 0x00,
                                                0x1A, 0x01, 0x00, 0x12, 0x34, 0x3F};
// The empty case starts again from an empty log after this many lines.
constexpr int EmptyLogLines = 600;

orvale::MonitorLog& Log(TForm1& form) {
    return *form.txt1->findChild<orvale::MonitorLog*>();
}

void ApplyDelivery(TForm1& form) {
    form.CommReceiveData(nullptr, Delivery.data(), Delivery.size());
    QApplication::processEvents();
}

// Each delivery shown before the next, as on a line, so that the log holds what a day's polling
// leaves in it.
void FillLog(TForm1& form) {
    while (!Log(form).IsFull())
        ApplyDelivery(form);
}

void BM_DeliveryIntoEmptyLog(benchmark::State& state) {
    EmptyLogForm->txt1->clear();
    for (auto _ : state) {
        ApplyDelivery(*EmptyLogForm);
        if (Log(*EmptyLogForm).Lines() > EmptyLogLines) {
            state.PauseTiming();
            EmptyLogForm->txt1->clear();
            QApplication::processEvents();
            state.ResumeTiming();
        }
    }
}

void BM_DeliveryIntoFullLog(benchmark::State& state) {
    for (auto _ : state)
        ApplyDelivery(*FullLogForm);
}

BENCHMARK(BM_DeliveryIntoEmptyLog)->Unit(benchmark::kMicrosecond)->Repetitions(15);
BENCHMARK(BM_DeliveryIntoFullLog)->Unit(benchmark::kMicrosecond)->Repetitions(15);

TForm1* ShownForm(std::vector<std::unique_ptr<TForm1>>& forms) {
    auto& form = forms.emplace_back(std::make_unique<TForm1>());
    form->Timer1->stop();
    // Every delivery painted: the benchmark weighs one delivery's whole work, whatever the pace.
    delete form->findChild<orvale::PaintPacing*>();
    form->show();
    return form.get();
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const TemporaryPortMap noPorts; // every COM name leads nowhere
    ModalBoxCloser closer;          // the about boxes and the no-port error boxes
    std::vector<std::unique_ptr<TForm1>> forms;
    EmptyLogForm = ShownForm(forms);
    FullLogForm = ShownForm(forms);
    FillLog(*FullLogForm);

    std::vector<char*> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    int count = int(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
