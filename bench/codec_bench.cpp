// Control message codec throughput: encode and decode of a large http_response and of a
// small udp_data, plus decoding a large message fed in 4 KiB pieces (must stay linear).
#include <benchmark/benchmark.h>

#include "common/base64.hpp"
#include "protocol/message_codec.hpp"
#include "protocol/message_decoder.hpp"
#include "protocol/message_types.hpp"

namespace {

namespace msg = portwick::protocol::msg;

using portwick::protocol::Message;

Message httpResponse(std::size_t bodySize) {
  Message m;
  m.Type = msg::kHTTPResponse;
  m.RequestID = "3f2a9c1e-5b7d-4e11-9a0c-7d1e2f3a4b5c";
  m.StatusCode = 200;
  m.Headers = {{"Content-Type", {"application/octet-stream"}},
               {"Date", {"Thu, 17 Dec 2026 00:00:00 GMT"}}};
  m.Body.resize(bodySize);
  // The cast keeps the low eight bits, so the bytes run 7, 138, 13 (269 - 256) and so on. As 131
  // is odd, each run of 256 bytes holds every byte value once, and the body is binary data rather
  // than plain text.
  for (std::size_t i = 0; i < bodySize; ++i) m.Body[i] = static_cast<char>(i * 131 + 7);
  return m;
}

Message udpData() {
  Message m;
  m.Type = msg::kUDPData;
  m.ConnID = "198.51.100.7:53124";
  m.Data = std::string(64, '\x42');
  return m;
}

void encode(benchmark::State& state, const Message& m) {
  // One string serves all iterations: clear() empties it but in practice keeps its capacity, so
  // after the first pass the loop times encoding into memory already allocated.
  std::string out;
  for (auto _ : state) {
    out.clear();
    portwick::protocol::encodeMessage(m, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The message does not change, so the size of the last encoding stands for each pass. The rate
  // counts wire bytes, not body bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
  state.SetItemsProcessed(state.iterations());
}

void decode(benchmark::State& state, const Message& m) {
  // Encoded once, ahead of the timed loop. Each pass then builds and destroys a whole new message,
  // so its allocations are part of the figure. The result is not checked here.
  std::string wire = portwick::protocol::encodeMessage(m);
  for (auto _ : state) {
    auto got = portwick::protocol::decodeMessage(wire);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(wire.size()));
  state.SetItemsProcessed(state.iterations());
}

// Decoding through the stream decoder, the bytes arriving in pieces of 4 KiB.
void decodeStream(benchmark::State& state) {
  const Message m = httpResponse(static_cast<std::size_t>(state.range(0)));
  const std::string wire = portwick::protocol::encodeMessage(m);
  for (auto _ : state) {
    // A new decoder for each pass puts the growth of its buffer inside the timing and carries no
    // state over from the pass before.
    portwick::protocol::MessageDecoder d;
    std::size_t got = 0;
    // substr cuts the last piece to what is left. next() is asked after every piece until it has
    // nothing more to give, so a large message costs many calls that find it still incomplete.
    for (std::size_t i = 0; i < wire.size(); i += 4096) {
      d.feed(std::string_view(wire).substr(i, 4096));
      while (auto r = d.next()) got += (*r)->Body.size();
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(wire.size()));
}

// base64 alone, both ways, on a 1 MiB body (bytes/s counts the body, not its encoding).
void BM_Base64Encode1MiB(benchmark::State& state) {
  const std::string body = httpResponse(1 << 20).Body;
  std::string out;
  for (auto _ : state) {
    out.clear();
    portwick::appendBase64(out, body);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

void BM_Base64Decode1MiB(benchmark::State& state) {
  const std::string body = httpResponse(1 << 20).Body;
  std::string text;
  // The text is prepared outside the loop, so that only decoding is timed.
  portwick::appendBase64(text, body);
  for (auto _ : state) {
    auto got = portwick::decodeBase64(text);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

BENCHMARK(BM_Base64Encode1MiB);
BENCHMARK(BM_Base64Decode1MiB);

// Built once, before main runs, and passed by const reference, so the encode and decode benchmarks
// of one size work on the same message.
const Message kLarge = httpResponse(1 << 20);
const Message kSmall = udpData();

void BM_EncodeHttpResponse1MiB(benchmark::State& s) { encode(s, kLarge); }
void BM_DecodeHttpResponse1MiB(benchmark::State& s) { decode(s, kLarge); }
void BM_EncodeUdpData(benchmark::State& s) { encode(s, kSmall); }
void BM_DecodeUdpData(benchmark::State& s) { decode(s, kSmall); }

BENCHMARK(BM_EncodeHttpResponse1MiB);
BENCHMARK(BM_DecodeHttpResponse1MiB);
BENCHMARK(BM_EncodeUdpData);
BENCHMARK(BM_DecodeUdpData);
// The three sizes show how the cost grows: with linear decoding, 16 MiB takes about 16 times as
// long as 1 MiB and bytes/s stays level. A decoder that searched its whole buffer again on each
// feed would slow down per byte as the size rises.
BENCHMARK(decodeStream)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
