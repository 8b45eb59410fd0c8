#include "protocol/ResponseDecoder.h"

#include <benchmark/benchmark.h>

#include <numeric>

using namespace orvale;

namespace {

using Bytes = std::vector<std::uint8_t>;

void Decode(benchmark::State& state, const Bytes& delivery) {
    for (auto _ : state)
        benchmark::DoNotOptimize(DecodeResponse(delivery));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t(delivery.size()));
}

void BM_FillingAnswer(benchmark::State& state) {
    Decode(state, {0xB5, 0x01, 0x03, 0xA5, 0x32, 0x00, 0x1A, 0x3A});
}

// Answer to the parameter-list request with all 25 parameters: six whole groups and one byte.
void BM_ParameterListAnswer(benchmark::State& state) {
    Bytes delivery{0xB5, 0x01, 25, 0xAF};
    for (std::uint8_t i = 1; i <= 25; ++i)
        delivery.push_back(i);
    delivery.push_back(0x1F);
    Decode(state, delivery);
}

// A delivery of the given length whose header claims as much data as fits (at most 255 bytes).
void BM_DeliveryOfLength(benchmark::State& state) {
    Bytes delivery(std::size_t(state.range(0)));
    std::iota(delivery.begin(), delivery.end(), std::uint8_t(0));
    delivery[0] = 0xB5;
    delivery[2] = std::uint8_t(std::min<std::size_t>(delivery.size() - 5, 255));
    delivery[3] = 0xA5;
    Decode(state, delivery);
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(BM_FillingAnswer);
BENCHMARK(BM_ParameterListAnswer);
BENCHMARK(BM_DeliveryOfLength)->RangeMultiplier(4)->Range(8, 2048)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
