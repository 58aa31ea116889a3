// Measuring a sine in a signal: a least-squares fit of a sine of known frequency (its
// amplitude and phase free, with a constant) and what is left beside it.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

namespace vaskerel::testing {

struct ToneFit {
  double amplitude = 0;    // of the fitted sine
  double residualRms = 0;  // of the signal minus the fit
  double maxResidual = 0;  // the largest single deviation: a click shows here
};

inline ToneFit fitTone(std::span<const double> x, double frequency, double rate) {
  // Normal equations for x ≈ a·sin + b·cos + c.
  const double w = 2 * std::numbers::pi * frequency / rate;
  double m[3][4] = {};
  for (size_t i = 0; i < x.size(); ++i) {
    const double basis[3] = {std::sin(w * static_cast<double>(i)),
                             std::cos(w * static_cast<double>(i)), 1.0};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c)
        m[r][c] += basis[r] * basis[c];
      m[r][3] += basis[r] * x[i];
    }
  }
  for (int p = 0; p < 3; ++p) {  // Gauss-Jordan; the matrix is well conditioned
    for (int r = 0; r < 3; ++r) {
      if (r == p) continue;
      const double f = m[r][p] / m[p][p];
      for (int c = p; c < 4; ++c)
        m[r][c] -= f * m[p][c];
    }
  }
  const double a = m[0][3] / m[0][0];
  const double b = m[1][3] / m[1][1];
  const double dc = m[2][3] / m[2][2];

  ToneFit fit;
  fit.amplitude = std::hypot(a, b);
  double power = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = w * static_cast<double>(i);
    const double residual = x[i] - (a * std::sin(t) + b * std::cos(t) + dc);
    power += residual * residual;
    fit.maxResidual = std::max(fit.maxResidual, std::abs(residual));
  }
  fit.residualRms = std::sqrt(power / static_cast<double>(x.size()));
  return fit;
}

inline double decibels(double ratio) {
  return 20 * std::log10(ratio);
}

}  // namespace vaskerel::testing
