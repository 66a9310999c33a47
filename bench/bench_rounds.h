// Compared rows: our code and a peer doing the same work, measured the same way (both in this
// process after their connects, or both as whole processes), taking turns over several rounds
// in a rotating order, so that a load spike of a shared machine hits one round rather than one
// side. A row's figure is the median of its per-round ratios with their range, the rounds and the
// machine's load over the row; every row also goes to the table printed when the run ends.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv_bench {

// The machine's load over the last minute (/proc/loadavg), 0 when it cannot be read.
inline double load_now() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "re")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One side of a compared row: its name and one round of its work, returning the round's cost
// (seconds, unless the row says otherwise; the same unit for every side of the row). A peer may
// carry a target of its own for our ratio against it (0: the row's).
struct side {
  std::string name;
  std::function<double()> round;
  double target = 0;
};

// A side whose round is as many calls of op as take about min_secs, counted on its first round
// (the count doubles until they do) and kept for the others: the round's cost is the seconds per
// call, so that two sides of different call counts compare.
template <typename F>
side per_call(std::string name, F op, double min_secs = 0.05) {
  auto calls = std::make_shared<uint64_t>(0);
  return side{std::move(name), [op = std::move(op), calls, min_secs]() mutable {
                using clock = std::chrono::steady_clock;
                const auto run = [&](uint64_t n) {
                  const auto t0 = clock::now();
                  for (uint64_t i = 0; i < n; ++i) op();
                  return std::chrono::duration<double>(clock::now() - t0).count();
                };
                if (*calls == 0) {
                  uint64_t n = 1;
                  while (run(n) < min_secs && n < (uint64_t{1} << 40)) n *= 2;
                  *calls = n;
                }
                return run(*calls) / static_cast<double>(*calls);
              }};
}

// A row as the closing table shows it.
struct ratio_figure {
  std::string what;         // "ours vs peer" in words
  std::vector<double> per_round;
  double target = 0;        // 0: none
  bool as_time = false;     // shown as our cost over the peer's (target an upper bound)
  double load_lo = 0, load_hi = 0;
  std::string ours_rate, peer_rate;  // the sides' median figures in words, when the row has them
};

inline std::vector<ratio_figure>& figure_table() {
  static std::vector<ratio_figure> t;
  return t;
}

// The label of the last compared row (compare sets it).
inline std::string& last_label() {
  static std::string l;
  return l;
}

// The rounds of a compared row: QV_BENCH_ROUNDS when set (at least 1), else def.
inline int compare_rounds(int def) {
  const char* r = std::getenv("QV_BENCH_ROUNDS");
  return r != nullptr && *r != '\0' ? std::max(1, std::atoi(r)) : def;
}

// What a compared row is and how its figure reads.
struct compare_spec {
  const char* what;          // the table's text: "<our work> vs <peer>"
  double target = 0;         // the ratio it aims at (speed ratio; with as_time the time ratio)
  int rounds = 5;            // QV_BENCH_ROUNDS overrides
  bool as_time = false;      // show our cost over the peer's: lower is better
  bool warm_up = false;      // one uncounted round of every side first
  double amount = 0;         // the work of one round (for rates: amount / cost)
  const char* unit = "";     // the rate's unit ("MiB/s", "reads/s"), with amount
};

inline std::string rate_text(double amount, double cost, const char* unit) {
  if (amount <= 0 || cost <= 0) return "";
  char b[64];
  std::snprintf(b, sizeof b, "%.1f %s", amount / cost, unit);
  return b;
}

// Adds a row of per-round ratios to the closing table and its figure to the benchmark's
// counters (KEYratio, KEYratio_lo, KEYratio_hi, rounds, load).
inline void add_figure(benchmark::State& state, ratio_figure f, const std::string& key = "") {
  if (f.per_round.empty()) return;
  const auto [lo, hi] = std::minmax_element(f.per_round.begin(), f.per_round.end());
  state.counters[key + "ratio"] = median(f.per_round);
  state.counters[key + "ratio_lo"] = *lo;
  state.counters[key + "ratio_hi"] = *hi;
  state.counters["rounds"] = static_cast<double>(f.per_round.size());
  state.counters["load"] = f.load_hi;
  figure_table().push_back(std::move(f));
}

// Runs sides[0] (ours) and the peers for spec.rounds rounds, round r starting with side
// r % sides.size() and going on in order. Per round and peer the ratio of the peer's cost over
// ours (with as_time, ours over the peer's) goes to one table row per peer. The benchmark's
// time is our median cost (it must use manual time); the cost of every side of every round is
// handed back, sides in the order given.
inline std::vector<std::vector<double>> compare(benchmark::State& state, const compare_spec& spec,
                                                const std::vector<side>& sides) {
  const size_t n = sides.size();
  std::vector<std::vector<double>> cost(n);
  const int rounds = compare_rounds(spec.rounds);
  const double load0 = load_now();
  double load_lo = load0, load_hi = load0;
  for (auto _ : state) {
    if (spec.warm_up) {
      for (const side& s : sides) (void)s.round();
    }
    for (int r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < n; ++k) {
        const size_t i = (static_cast<size_t>(r) + k) % n;
        cost[i].push_back(sides[i].round());
      }
      const double l = load_now();
      load_lo = std::min(load_lo, l);
      load_hi = std::max(load_hi, l);
    }
    state.SetIterationTime(median(cost[0]));
  }
  for (size_t p = 1; p < n; ++p) {
    ratio_figure f;
    f.what = n > 2 ? std::string(spec.what) + ": " + sides[p].name : spec.what;
    f.target = sides[p].target > 0 ? sides[p].target : spec.target;
    f.as_time = spec.as_time;
    f.load_lo = load_lo;
    f.load_hi = load_hi;
    for (size_t r = 0; r < cost[0].size() && r < cost[p].size(); ++r) {
      if (cost[0][r] > 0 && cost[p][r] > 0)
        f.per_round.push_back(spec.as_time ? cost[0][r] / cost[p][r] : cost[p][r] / cost[0][r]);
    }
    f.ours_rate = rate_text(spec.amount, median(cost[0]), spec.unit);
    f.peer_rate = rate_text(spec.amount, median(cost[p]), spec.unit);
    if (!f.ours_rate.empty())
      state.counters[sides[0].name + " " + spec.unit] = spec.amount / median(cost[0]);
    if (!f.peer_rate.empty())
      state.counters[sides[p].name + " " + spec.unit] = spec.amount / median(cost[p]);
    add_figure(state, std::move(f), n > 2 ? sides[p].name + "_" : "");
  }
  last_label() = std::to_string(rounds) + " rounds, turns rotating, load " +
                 std::to_string(load_lo).substr(0, 4) + "-" + std::to_string(load_hi).substr(0, 4);
  state.SetLabel(last_label());
  return cost;
}

// Adds text to the label the last compared row gave its benchmark.
inline void append_label(benchmark::State& state, const std::string& text) {
  state.SetLabel(last_label() + "; " + text);
}

// Two sides, ours first.
inline std::vector<std::vector<double>> compare(benchmark::State& state, const compare_spec& spec,
                                                side ours, side peer) {
  return compare(state, spec, std::vector<side>{std::move(ours), std::move(peer)});
}

// The table of every compared row of the run: median ratio, range, rounds, load, target.
inline void print_figure_table() {
  if (figure_table().empty()) return;
  std::printf("\n%-58s %7s %13s %6s %9s %9s\n", "figure (median of per-round ratios)", "ratio",
              "range", "rounds", "load", "target");
  for (const ratio_figure& f : figure_table()) {
    const auto [lo, hi] = std::minmax_element(f.per_round.begin(), f.per_round.end());
    const double m = median(f.per_round);
    char range[32], load[32], target[48] = "";
    std::snprintf(range, sizeof range, "%.2f-%.2f", *lo, *hi);
    std::snprintf(load, sizeof load, "%.1f-%.1f", f.load_lo, f.load_hi);
    if (f.target > 0) {
      const bool met = f.as_time ? m <= f.target : m >= f.target;
      std::snprintf(target, sizeof target, "%s%.2fx %s", f.as_time ? "<=" : ">=", f.target,
                    met ? "met" : "MISSED");
    }
    std::printf("%-58s %6.2fx %13s %6zu %9s %s\n", f.what.c_str(), m, range, f.per_round.size(),
                load, target);
    if (!f.ours_rate.empty())
      std::printf("%-58s %s against %s\n", "", f.ours_rate.c_str(), f.peer_rate.c_str());
  }
}

}  // namespace qv_bench
