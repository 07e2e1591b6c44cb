// What the inspector costs the tunnel's event loop at its worst: keeping an exchange, and
// building the list and one exchange's answer when every kept exchange is as large and as
// expensive to escape as the bounds allow. Each must stay within a few milliseconds.
#include <benchmark/benchmark.h>

#include <string>

#include "inspect/exchange_log.hpp"
#include "support/local_http_server.hpp"

namespace {

using portwick::http::LocalRequest;
using portwick::http::LocalResponse;
using portwick::inspect::ExchangeLog;
using portwick::inspect::kKeptBodyBytes;
using portwick::inspect::kKeptExchanges;

// A request and a response whose heads and bodies are all "<" (six bytes each once
// escaped), each larger than what is kept.
struct Worst {
  Worst() {
    const std::string angles(2 * kKeptBodyBytes, '<');
    request.head = "POST /" + std::string(4000, '<') + " HTTP/1.1\r\nX-Big: " + angles + "\r\n\r\n";
    request.body = angles.substr(0, kKeptBodyBytes);
    response.status = 200;
    response.fieldText = "X-Big" + angles;
    response.fields = {{0, 5, 5, static_cast<std::uint32_t>(angles.size())}};
    response.body = angles;
    visitor.Method = "POST";
    visitor.URL = "/" + std::string(4000, '<');
    visitor.Headers["X-Big"] = {angles};
  }
  LocalRequest request;
  LocalResponse response;
  portwick::protocol::Message visitor;
};

void keep(benchmark::State& state) {
  const Worst w;
  ExchangeLog log;
  for (auto _ : state) log.add(w.request, 2 * kKeptBodyBytes, w.response, {}, &w.visitor);
}
BENCHMARK(keep)->Unit(benchmark::kMillisecond);

// A gzip reply of 256 MiB once decoded: only what is shown is decoded.
void keepGzip(benchmark::State& state) {
  const Worst w;
  LocalResponse zipped;
  zipped.status = 200;
  zipped.fieldText = "Content-Encodinggzip";
  zipped.fields = {{0, 16, 16, 4}};
  zipped.body = portwick::test::gzipText(std::string(std::size_t{256} << 20, 'z'));
  ExchangeLog log;
  for (auto _ : state) log.add(w.request, 0, zipped, {});
}
BENCHMARK(keepGzip)->Unit(benchmark::kMillisecond);

void answers(benchmark::State& state, bool list) {
  const Worst w;
  ExchangeLog log;
  for (std::size_t i = 0; i < kKeptExchanges; ++i) {
    log.add(w.request, 0, w.response, {}, &w.visitor);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string out =
        list ? log.listJSON() : ExchangeLog::exchangeJSON(log.exchanges().front());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(answers, list, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(answers, oneExchange, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
