// The HTML view's load (checks, parse, layout or plain text) of documents
// that grow by doubling: nested ones, the user test's unclosed tables and
// unclosed divs, and long ones, a licence's paragraphs and its words. Each
// case is one document of the argument's size; the counters give its bytes
// and how it was shown (0 HTML, 1 plain text). bench/compare_htmlview.py
// runs it and prints each time beside the half-size input's.
#include <benchmark/benchmark.h>

#include <string>

#include "HtmlView/HtmlView.h"

namespace {

std::string Document(int kind, int64_t n) {
  std::string html = "<html><body>";
  for (int64_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: html += "<table><tr><td>"; break;
      case 1: html += "<div>"; break;
      case 2: html += "<p>The licence terms of section " + std::to_string(i % 1000) + " apply to you.</p>\n"; break;
      default: html += "terms "; break;
    }
  }
  return html + "The end of the licence.";
}

void Load(benchmark::State& state, int kind) {
  const std::string html = Document(kind, state.range(0));
  bool plain = false;
  for (auto _ : state) {
    HtmlView::View view;
    view.Resize(640, 400);
    benchmark::DoNotOptimize(view.LoadDocument(html));
    plain = view.GetRendering() == HtmlView::Rendering::kPlainText;
  }
  state.counters["bytes"] = double(html.size());
  state.counters["plain"] = plain ? 1 : 0;
}

void BM_NestedTables(benchmark::State& state) { Load(state, 0); }
void BM_NestedDivs(benchmark::State& state) { Load(state, 1); }
void BM_Paragraphs(benchmark::State& state) { Load(state, 2); }
void BM_Words(benchmark::State& state) { Load(state, 3); }

BENCHMARK(BM_NestedTables)->RangeMultiplier(2)->Range(1 << 8, 1 << 17)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedDivs)->RangeMultiplier(2)->Range(1 << 9, 1 << 18)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paragraphs)->RangeMultiplier(2)->Range(1 << 11, 1 << 18)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Words)->RangeMultiplier(2)->Range(1 << 14, 1 << 21)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
