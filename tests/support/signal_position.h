// Where a stretch of a captured signal sits in what the application played, to a fraction of
// a sample: the signal is two sines, at `low` and `high` = 2·low + 1 Hz. In a window, a
// least-squares fit gives each sine's phase; the low sine's phase names the position within
// one of its periods, and the 1 Hz beat of the two (high − 2·low) within a second, so
// together they name it within half a second either way. Comparing windows before and after
// a break gives the samples lost there (positive) or played twice (negative).
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

namespace vaskerel::testing {

class SignalPosition {
 public:
  // `minAmplitude`: a window whose sines are weaker than this names no position.
  SignalPosition(double low, double rate, size_t window, double minAmplitude)
      : low_(low), high_(2 * low + 1), rate_(rate), window_(window), minAmplitude_(minAmplitude) {}

  // The position of the window at `start` in the played signal minus its place in `x`,
  // modulo a second (in samples); absent when the window holds no clear pair of sines.
  std::optional<double> offset(std::span<const float> x, size_t start) const {
    if (start + window_ > x.size()) return std::nullopt;
    // Normal equations for x ≈ Σ (a·cos + b·sin) of both sines + c, about the centre.
    double m[5][6] = {};
    const double centre = static_cast<double>(window_) / 2;
    const double frequencies[2] = {low_, high_};
    for (size_t n = 0; n < window_; ++n) {
      double basis[5];
      for (int k = 0; k < 2; ++k) {
        const double angle =
            2 * std::numbers::pi * frequencies[k] * (static_cast<double>(n) - centre) / rate_;
        basis[2 * k] = std::cos(angle);
        basis[2 * k + 1] = std::sin(angle);
      }
      basis[4] = 1;
      for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c)
          m[r][c] += basis[r] * basis[c];
        m[r][5] += basis[r] * x[start + n];
      }
    }
    for (int p = 0; p < 5; ++p) {  // Gauss-Jordan; the window holds many periods of each
      for (int r = 0; r < 5; ++r) {
        if (r == p) continue;
        const double f = m[r][p] / m[p][p];
        for (int c = p; c < 6; ++c)
          m[r][c] -= f * m[p][c];
      }
    }
    double phases[2];
    const double at = static_cast<double>(start) + centre;
    for (int k = 0; k < 2; ++k) {
      const double cosine = m[2 * k][5] / m[2 * k][2 * k];
      const double sine = m[2 * k + 1][5] / m[2 * k + 1][2 * k + 1];
      if (std::hypot(cosine, sine) < minAmplitude_) return std::nullopt;
      // x = A·sin(φ + ω·t): the phase at the centre less the sine's own angle at that index.
      phases[k] = std::atan2(cosine, sine) - 2 * std::numbers::pi * frequencies[k] * at / rate_;
    }
    const double coarse = wrap(phases[1] - 2 * phases[0]) / (2 * std::numbers::pi) * rate_;
    const double rest = wrap(phases[0] - 2 * std::numbers::pi * low_ * coarse / rate_);
    return coarse + rest / (2 * std::numbers::pi * low_) * rate_;
  }

  // Samples lost (or, negative, played twice) at a break between `before` and `after`: the
  // median offset of `count` windows from each, which must agree within `agreement` samples.
  std::optional<double> lostBetween(std::span<const float> x, size_t before, size_t after,
                                    size_t count, double agreement = 0.25) const {
    const auto first = offset(x, before);
    if (!first) return std::nullopt;
    const auto side = [&](size_t from) -> std::optional<double> {
      std::vector<double> relative;
      for (size_t i = 0; i < count; ++i) {
        const auto here = offset(x, from + i * window_);
        if (!here) return std::nullopt;
        relative.push_back(wrapSamples(*here - *first));
      }
      std::sort(relative.begin(), relative.end());
      if (relative.back() - relative.front() > agreement) return std::nullopt;
      return relative[relative.size() / 2];
    };
    const auto early = side(before);
    const auto late = side(after);
    if (!early || !late) return std::nullopt;
    return wrapSamples(*late - *early);
  }

  size_t window() const { return window_; }

 private:
  static double wrap(double angle) { return std::remainder(angle, 2 * std::numbers::pi); }
  double wrapSamples(double samples) const { return std::remainder(samples, rate_); }

  double low_;
  double high_;
  double rate_;
  size_t window_;
  double minAmplitude_;
};

}  // namespace vaskerel::testing
