// Throughput of the wire-payload codec on payloads of about 10 MB: datom lists (decode, and the
// stand-in encoder) and EDN transaction data (encode and decode). Reported as bytes per second
// of payload.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/datom.hpp"
#include "core/edn.hpp"
#include "core/keyword.hpp"
#include "core/value.hpp"
#include "protocol/codec.hpp"
#include "testing/wire_encoders.hpp"

namespace {

using velsar::core::Datom;
using velsar::core::Edn;
using velsar::core::Keyword;
using velsar::core::KeywordInterner;
using velsar::core::Value;

// A goal, not a limit: the fixtures count a rough size per item until they reach it, and the
// benchmarks report the real payload size.
constexpr std::size_t kTargetBytes = 10 * 1000 * 1000;

// A mix like a transaction log: names and emails (strings, some repeated), enum keywords, refs,
// counts, instants and doubles, spread over a few thousand entities.
struct DatomFixture {
  // Holds the keywords that the keyword values in `datoms` refer to, so encoding and decoding both
  // start from it.
  KeywordInterner interner;
  std::vector<Datom> datoms;
  // Stays the encoding of exactly `datoms`: each cut of the list below is followed by a new
  // encoding.
  std::string payload;

  DatomFixture() {
    for (int i = 0; i < 64; ++i) interner.intern(Keyword::parse("status/s" + std::to_string(i)));
    std::uint64_t seed = 42;
    // A linear congruential generator with a fixed seed, so each run builds the same payload. The
    // shift keeps the upper 31 bits, as the low bits of such a generator repeat with short
    // periods.
    auto next = [&seed] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return seed >> 33;
    };
    std::uint64_t tx = velsar::core::tx_entity_id(1);
    std::size_t estimate = 0;
    for (std::uint64_t n = 0; estimate < kTargetBytes; ++n) {
      // Six datoms in a row share an entity and take attributes 100 to 105, one value type each: n
      // = 13 gives entity 1002, attribute 101, a string.
      std::uint64_t e = 1000 + n / 6;
      Value v;
      switch (n % 6) {
        case 0: v = Value::of_str("user-" + std::to_string(next() % 100000)); break;
        case 1: v = Value::of_str("user" + std::to_string(e) + "@example.com"); break;
        // The modulus equals the number of keywords interned above; change the two together.
        case 2: v = Value::of_keyword(next() % 64); break;
        case 3: v = Value::of_ref(1000 + next() % 50000); break;
        case 4: v = Value::of_instant(1700000000000 + static_cast<std::int64_t>(next())); break;
        default: v = Value::of_double(static_cast<double>(next()) / 7.0); break;
      }
      // A new transaction begins every 500 datoms: n = 0 gives 1, n = 500 gives 2. As 500 is no
      // multiple of 6, an entity's datoms can fall into two transactions.
      if (n % 500 == 0) tx = velsar::core::tx_entity_id(n / 500 + 1);
      datoms.push_back(Datom{e, 100 + n % 6, std::move(v), tx, true});
      // At 12 bytes a datom the loop ends after 833,334 datoms.
      estimate += 12;
    }
    payload = *velsar::standin::encode_datoms(datoms, interner);
    // Trim to about the target size: the estimate above is rough.
    while (payload.size() > kTargetBytes * 11 / 10 && datoms.size() > 1) {
      // Drops the last tenth, so 833,334 datoms become 750,000. The loop only shrinks the list,
      // and its size check keeps the last datom, since 1 * 9 / 10 is 0.
      datoms.resize(datoms.size() * 9 / 10);
      payload = *velsar::standin::encode_datoms(datoms, interner);
    }
  }
};

// Built on the first call, before the caller's timed loop, then shared by the decode and encode
// benchmarks.
const DatomFixture& datom_fixture() {
  static const DatomFixture fixture;
  return fixture;
}

// Transaction data: a vector of entity maps, as a client would transact them.
struct EdnFixture {
  Edn value;
  std::string payload;

  EdnFixture() {
    Edn::Items forms;
    std::size_t estimate = 0;
    for (std::int64_t i = 0; estimate < kTargetBytes; ++i) {
      Edn::Entries entity;
      entity.emplace_back(Edn::keyword("db/id"), Edn::str("tmp-" + std::to_string(i)));
      entity.emplace_back(Edn::keyword("person/name"), Edn::str("name " + std::to_string(i)));
      entity.emplace_back(Edn::keyword("person/age"), Edn::long_(i % 97));
      entity.emplace_back(Edn::keyword("person/score"), Edn::double_(static_cast<double>(i) / 3));
      entity.emplace_back(Edn::keyword("person/tags"),
                          Edn::sorted_set({Edn::keyword("tag/a"), Edn::keyword("tag/b")}));
      forms.push_back(Edn::sorted_map(std::move(entity)));
      // At 50 bytes an entity this makes 200,000 maps; the payload is not trimmed afterwards.
      estimate += 50;
    }
    value = Edn::vector(std::move(forms));
    payload = velsar::protocol::encode_edn(value);
  }
};

const EdnFixture& edn_fixture() {
  static const EdnFixture fixture;
  return fixture;
}

void BM_DecodeDatoms(benchmark::State& state) {
  const auto& f = datom_fixture();
  for (auto _ : state) {
    // A new copy per iteration, so that no decode sees keywords added by an earlier one. The copy
    // is timed, but 64 keywords weigh little against the payload.
    KeywordInterner interner = f.interner;
    auto datoms = velsar::protocol::decode_datoms(f.payload, interner);
    if (!datoms) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(datoms);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
  state.counters["datoms"] = static_cast<double>(f.datoms.size());
}
BENCHMARK(BM_DecodeDatoms)->Unit(benchmark::kMillisecond);

void BM_EncodeDatoms(benchmark::State& state) {
  const auto& f = datom_fixture();
  for (auto _ : state) {
    auto payload = velsar::standin::encode_datoms(f.datoms, f.interner);
    benchmark::DoNotOptimize(payload);
  }
  // The fixture's payload came from the same datoms and interner, so its size stands for the bytes
  // encoded here.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
}
BENCHMARK(BM_EncodeDatoms)->Unit(benchmark::kMillisecond);

void BM_EncodeEdn(benchmark::State& state) {
  const auto& f = edn_fixture();
  for (auto _ : state) {
    auto payload = velsar::protocol::encode_edn(f.value);
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
}
BENCHMARK(BM_EncodeEdn)->Unit(benchmark::kMillisecond);

void BM_DecodeEdn(benchmark::State& state) {
  const auto& f = edn_fixture();
  for (auto _ : state) {
    // The decoded tree is destroyed at the end of each iteration, so the time includes freeing it.
    auto value = velsar::protocol::decode_edn(f.payload);
    if (!value) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
}
BENCHMARK(BM_DecodeEdn)->Unit(benchmark::kMillisecond);

}  // namespace

// main comes from benchmark::benchmark_main.
