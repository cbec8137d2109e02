// Printing a PDF through the spooler backend: pages per second. Needs a
// printer (CUPS_SERVER on Linux) and a PDF: bench/print_bench.py sets up a
// private CUPS server with a cups-pdf queue, makes a 50-page PDF, runs this
// and reports the peak memory beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "companion/catalog/catalog.h"
#include "host/print/backend/spooler_backend.h"

namespace {

using velkrin::host::print::PrintProgress;

void BM_PrintPdf(benchmark::State& state) {
  const char* pdf = std::getenv("VELKRIN_BENCH_PDF");
  const char* printer = std::getenv("VELKRIN_BENCH_PRINTER");
  if (!pdf || !printer) {
    state.SkipWithError("set VELKRIN_BENCH_PDF and VELKRIN_BENCH_PRINTER (bench/print_bench.py does)");
    return;
  }
  velkrin::companion::set_locale("en");
  auto backend = velkrin::host::print::make_spooler_backend();
  velkrin::families::PrintJob job;
  job.name = "bench.pdf";
  job.mime = "application/pdf";
  velkrin::host::print::PrintSetup setup;
  setup.printer = printer;
  std::uint64_t pages = 0;
  for (auto _ : state) {
    std::uint32_t done = 0;
    auto printed = backend->print_file(pdf, velkrin::companion::PrintKind::Pdf, job, setup,
                                       [&](const PrintProgress& p) { done = p.pages_done; });
    if (!printed) {
      state.SkipWithError(("print failed: " + printed.error().code + " " + printed.error().detail).c_str());
      return;
    }
    pages += done;
  }
  state.counters["pages_per_s"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrintPdf)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
