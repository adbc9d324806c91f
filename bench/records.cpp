// Encodes and decodes a build record with one 100 MB artifact and prints the
// throughput of each next to a plain memcpy of the same bytes.
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <random>

#include "bench/timing.hpp"
#include "records/asn.hpp"

int main() {
  // Decimal megabytes, matching the division by 1e6 below.
  constexpr std::size_t size = 100 * 1000 * 1000;
  std::string contents(size, '\0');
  // A fixed seed gives the same artifact bytes on every run.
  std::mt19937_64 rng(42);
  // Eight bytes per step. 100,000,000 is a multiple of 8, so every byte gets written.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto v = rng();
    std::memcpy(contents.data() + i, &v, 8);
  }
  vardek::exec e;
  e.job = {"bench", "debian-12", "#!/bin/sh\nmake\n"};
  e.uuid = base::uuid_v4();
  e.console = {{1'000'000, "done"}, {0, "start"}};
  e.start = *base::of_unix_seconds(1'700'000'000);
  e.finish = *base::of_unix_seconds(1'700'000'100);
  e.result = vardek::Exited{0};
  // Moved, so no second 100 MB copy is kept.
  e.data.push_back({"bin/bench.hvt", std::move(contents)});

  std::string encoded;
  double enc = bench::best_seconds(3, [&] { encoded = vardek::encode_exec(e); });
  std::size_t decoded_size = 0;
  double dec = bench::best_seconds(3, [&] {
    auto d = vardek::asn::decode_exec(encoded);
    if (!d) throw std::runtime_error(d.error());
    // The decoded artifact size is printed, which shows whether the decode read back the whole
    // artifact.
    decoded_size = d->data.front().contents.size();
  });
  std::string copy(encoded.size(), '\0');
  double cpy = bench::best_seconds(3, [&] { std::memcpy(copy.data(), encoded.data(), encoded.size()); });

  double mb = static_cast<double>(encoded.size()) / 1e6;
  fmt::print("record size      {:.1f} MB (artifact {} bytes)\n", mb, decoded_size);
  // A memcpy time divided by an encode time: 0.01 s and 0.04 s print 0.25x.
  fmt::print("encode           {:8.0f} MB/s  ({:.2f}x memcpy)\n", mb / enc, cpy / enc);
  fmt::print("decode           {:8.0f} MB/s  ({:.2f}x memcpy)\n", mb / dec, cpy / dec);
  fmt::print("memcpy           {:8.0f} MB/s\n", mb / cpy);
}
