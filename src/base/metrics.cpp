/*
 * Keeps counters and histograms in memory and renders them, with values fetched through reader
 * callbacks, as Prometheus text. A family's index in families_ is its id: the handles given out at
 * declaration carry it, and it keys the value maps. Declaring a family appends to families_
 * without a lock, so it must be finished before other threads count or render. After that only the
 * values change, under mu_.
 */
#include "base/metrics.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace fenno {

const char* const metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// HELP text escapes backslash and line feed; label values the double quote too.
std::string escapeText(const std::string& s, bool quoteToo) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quoteToo) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// An unlabelled family gets no braces at all, so its sample line is just the name and the value.
std::string labels(const std::string& name, const std::string& value) {
  if (name.empty()) return "";
  return "{" + name + "=\"" + escapeText(value, true) + "\"}";
}

}  // namespace

void Metrics::Counter::inc(const std::string& labelValue, uint64_t n) {
  MutexLock lock(m_.mu_);
  // A label value not seen before starts at 0 here and appears in the output from then on.
  m_.counts_[family_][labelValue] += n;
}

void Metrics::Histogram::observe(double value) {
  // Read without the lock, since bounds do not change after declaration.
  const auto& bounds = m_.families_[family_].bounds;
  std::size_t i = 0;
  while (i < bounds.size() && value > bounds[i]) ++i;
  // The search above stops at the first bound not below the value, so bounds are inclusive: with
  // bounds 1 and 5, a value of 1 lands in bucket 0, 3 in bucket 1 and 9 in bucket 2, the +Inf one.
  MutexLock lock(m_.mu_);
  HistogramValues& h = m_.histogramValues_[family_];
  h.buckets[i]++;
  h.sum += value;
  h.count++;
}

Metrics::Counter& Metrics::counter(const std::string& name, const std::string& help, const std::string& label,
                                   const std::vector<std::string>& preset) {
  const int id = static_cast<int>(families_.size());
  families_.push_back(Family{Kind::counter, name, help, label, {}, {}});
  {
    MutexLock lock(mu_);
    // Creates the family's map even when nothing is preset, because render() looks it up with
    // at(), which throws for a missing id.
    auto& values = counts_[id];
    if (label.empty()) values[""] = 0;
    for (const std::string& v : preset) values[v] = 0;
  }
  // Held by pointer, so the returned reference stays valid when later declarations make the vector
  // grow.
  counters_.push_back(std::unique_ptr<Counter>(new Counter(*this, id)));
  return *counters_.back();
}

void Metrics::gauge(const std::string& name, const std::string& help, const std::string& label,
                    std::function<GaugeSamples()> read) {
  families_.push_back(Family{Kind::gauge, name, help, label, std::move(read), {}});
}

void Metrics::counterRead(const std::string& name, const std::string& help, const std::string& label,
                          std::function<GaugeSamples()> read) {
  // Kind::counter together with a reader is what tells render() to take the samples from the
  // callback rather than from counts_.
  families_.push_back(Family{Kind::counter, name, help, label, std::move(read), {}});
}

Metrics::Histogram& Metrics::histogram(const std::string& name, const std::string& help,
                                       std::vector<double> bounds) {
  for (std::size_t i = 1; i < bounds.size(); ++i) {
    // Written as a negated "less than" so that equal bounds and NaN are rejected too.
    if (!(bounds[i - 1] < bounds[i])) throw std::logic_error("histogram " + name + ": bounds not ascending");
  }
  const int id = static_cast<int>(families_.size());
  // Taken before bounds is moved into the family; the extra place is the +Inf bucket.
  const std::size_t n = bounds.size() + 1;
  families_.push_back(Family{Kind::histogram, name, help, "", {}, std::move(bounds)});
  {
    MutexLock lock(mu_);
    histogramValues_[id].buckets.assign(n, 0);
  }
  histograms_.push_back(std::unique_ptr<Histogram>(new Histogram(*this, id)));
  return *histograms_.back();
}

std::string Metrics::render() const {
  // Gauges are read before the lock: their readers take locks of their own.
  std::map<int, GaugeSamples> gauges;
  for (std::size_t id = 0; id < families_.size(); ++id) {
    if (families_[id].read) gauges[static_cast<int>(id)] = families_[id].read();
  }
  std::string out;
  MutexLock lock(mu_);
  for (std::size_t i = 0; i < families_.size(); ++i) {
    const Family& f = families_[i];
    const int id = static_cast<int>(i);
    // Indexed by the value of Kind, so the order must match that enum.
    static const char* const typeNames[] = {"counter", "gauge", "histogram"};
    out += "# HELP " + f.name + " " + escapeText(f.help, false) + "\n";
    out += "# TYPE " + f.name + " " + typeNames[static_cast<int>(f.kind)] + "\n";
    switch (f.kind) {
      case Kind::counter:
        if (!f.read) {
          for (const auto& [value, n] : counts_.at(id))
            out += f.name + labels(f.label, value) + " " + std::to_string(n) + "\n";
          break;
        }
        // A counter with a reader prints its samples the same way as a gauge; only the TYPE line
        // differs.
        [[fallthrough]];
      case Kind::gauge:
        for (const auto& [value, v] : gauges[id]) out += f.name + labels(f.label, value) + " " + number(v) + "\n";
        break;
      case Kind::histogram: {
        const HistogramValues& h = histogramValues_.at(id);
        uint64_t cumulative = 0;
        for (std::size_t b = 0; b < h.buckets.size(); ++b) {
          // Buckets are stored separately but exposed as running totals: stored counts 1, 1, 1
          // print as 1, 2, 3, and the +Inf line equals the total count.
          cumulative += h.buckets[b];
          const double le = b < f.bounds.size() ? f.bounds[b] : INFINITY;
          out += f.name + "_bucket{le=\"" + number(le) + "\"} " + std::to_string(cumulative) + "\n";
        }
        out += f.name + "_sum " + number(h.sum) + "\n";
        out += f.name + "_count " + std::to_string(h.count) + "\n";
        break;
      }
    }
  }
  return out;
}

}  // namespace fenno
