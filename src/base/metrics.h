#pragma once

// Metrics in the Prometheus text exposition format, version 0.0.4: counters,
// gauges read when scraped, and histograms, each family with a HELP and a
// TYPE line. Families are declared once at start; counting is safe from any
// thread. Names follow the ecosystem's rules (a prefix, `_total` on
// counters, base units such as `_seconds`); the caller picks them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace fenno {

// "text/plain; version=0.0.4; charset=utf-8"
extern const char* const metricsContentType;

class Metrics {
 public:
  // A counter family with at most one label. Values named in `preset` are
  // shown as 0 before their first count, so that a rate has a start.
  class Counter {
   public:
    void inc(const std::string& labelValue = "", uint64_t n = 1);

   private:
    friend class Metrics;
    Counter(Metrics& m, int family) : m_(m), family_(family) {}
    Metrics& m_;
    int family_;
  };
  class Histogram {
   public:
    void observe(double value);

   private:
    friend class Metrics;
    Histogram(Metrics& m, int family) : m_(m), family_(family) {}
    Metrics& m_;
    int family_;
  };
  // One sample of a gauge: label value (empty when the family has no label)
  // and value.
  using GaugeSamples = std::vector<std::pair<std::string, double>>;

  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  Counter& counter(const std::string& name, const std::string& help, const std::string& label = "",
                   const std::vector<std::string>& preset = {});
  // Read at every scrape; `read` must not block on the network.
  void gauge(const std::string& name, const std::string& help, const std::string& label,
             std::function<GaugeSamples()> read);
  // A counter kept elsewhere (a queue's drop count, say), read at every scrape.
  void counterRead(const std::string& name, const std::string& help, const std::string& label,
                   std::function<GaugeSamples()> read);
  // `bounds`: the upper bounds of the buckets, ascending; +Inf is added.
  Histogram& histogram(const std::string& name, const std::string& help, std::vector<double> bounds);

  // The exposition: every family in declaration order.
  std::string render() const;

 private:
  enum class Kind { counter, gauge, histogram };
  struct Family {
    Kind kind;
    std::string name;
    std::string help;
    std::string label;
    std::function<GaugeSamples()> read;
    std::vector<double> bounds;
  };
  struct HistogramValues {
    std::vector<uint64_t> buckets;  // per bound, not cumulative; the last is +Inf
    double sum = 0;
    uint64_t count = 0;
  };

  // Families are added before serving, so reading them needs no lock; the
  // values change while serving.
  std::vector<Family> families_;
  std::vector<std::unique_ptr<Counter>> counters_;
  std::vector<std::unique_ptr<Histogram>> histograms_;
  mutable Mutex mu_;
  std::map<int, std::map<std::string, uint64_t>> counts_ GUARDED_BY(mu_);
  std::map<int, HistogramValues> histogramValues_ GUARDED_BY(mu_);
};

}  // namespace fenno
