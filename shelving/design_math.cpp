#include "shelving/design_math.h"

#include <bit>
#include <cstdint>
#include <limits>

namespace {

// A value as the unevaluated sum hi + lo, |lo| at most half an ulp of hi. The error-free
// transformations below (Knuth's two-sum, Dekker's product with Veltkamp's split) need
// round-to-nearest and no contraction into fused operations, which the module's flags fix.
struct Wide {
  double hi;
  double lo;
};

Wide two_sum(double a, double b) {
  const double s = a + b;
  const double b_part = s - a;
  return {s, (a - (s - b_part)) + (b - b_part)};
}

// Needs |a| >= |b| (or a == 0).
Wide fast_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

Wide split(double a) {
  constexpr double kSplitter = 134217729.0;  // 2^27 + 1
  const double t = kSplitter * a;
  const double hi = t - (t - a);
  return {hi, a - hi};
}

Wide two_product(double a, double b) {
  const double p = a * b;
  const Wide x = split(a);
  const Wide y = split(b);
  return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

Wide add(Wide a, Wide b) {
  Wide s = two_sum(a.hi, b.hi);
  const Wide t = two_sum(a.lo, b.lo);
  s = fast_two_sum(s.hi, s.lo + t.hi);
  return fast_two_sum(s.hi, s.lo + t.lo);
}

Wide add(double a, Wide b) {
  const Wide s = two_sum(a, b.hi);
  return fast_two_sum(s.hi, s.lo + b.lo);
}

Wide negate(Wide a) { return {-a.hi, -a.lo}; }

Wide multiply(Wide a, Wide b) {
  const Wide p = two_product(a.hi, b.hi);
  return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

Wide multiply(Wide a, double b) {
  const Wide p = two_product(a.hi, b);
  return fast_two_sum(p.hi, p.lo + a.lo * b);
}

Wide divide(Wide a, double b) {
  const double q = a.hi / b;
  const Wide p = two_product(q, b);
  const double remainder = ((a.hi - p.hi) - p.lo) + a.lo;
  return fast_two_sum(q, remainder / b);
}

// Nearest integer of a value below 2^51 in magnitude, in round-to-nearest.
double nearest_integer(double value) {
  constexpr double kShifter = 6755399441055744.0;  // 1.5 * 2^52
  return (value + kShifter) - kShifter;
}

// 2^k for -1022 <= k <= 1023.
double power_of_two(int k) { return std::bit_cast<double>(static_cast<uint64_t>(k + 1023) << 52); }

constexpr Wide kLn10{0x1.26bb1bbb55516p+1, -0x1.f48ad494ea3e9p-53};
constexpr Wide kLn2{0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
constexpr double kInvLn2 = 0x1.71547652b82fep+0;
// pi/2 in three parts, about 160 bits in all.
constexpr double kHalfPi1 = 0x1.921fb54442d18p+0;
constexpr double kHalfPi2 = 0x1.1a62633145c07p-54;
constexpr double kHalfPi3 = -0x1.f1976b7ed8fbcp-110;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;

// exp(r) for |r| <= ln2/2 + a little: Taylor terms up to r^24/24!, below 2^-110 of the sum.
Wide exp_reduced(Wide r) {
  Wide sum{1.0, 0.0};
  for (int i = 24; i >= 1; --i) sum = add(1.0, divide(multiply(sum, r), static_cast<double>(i)));
  return sum;
}

// sin r and cos r for |r| <= pi/4 + a little: terms up to r^31/31! and r^30/30!.
void sine_cosine_reduced(Wide r, Wide* sine, Wide* cosine) {
  const Wide r2 = multiply(r, r);
  Wide s{1.0, 0.0};
  Wide c{1.0, 0.0};
  for (int j = 15; j >= 1; --j) {
    const double n = 2.0 * j;
    s = add(1.0, divide(negate(multiply(s, r2)), n * (n + 1.0)));
    c = add(1.0, divide(negate(multiply(c, r2)), (n - 1.0) * n));
  }
  *sine = multiply(s, r);
  *cosine = c;
}

}  // namespace

double power_of_ten(double exponent) {
  if (exponent != exponent) return exponent;
  if (exponent > 309.0) return std::numeric_limits<double>::infinity();
  if (exponent < -308.0) return 0.0;
  // x = exponent * ln10 = k ln2 + r, with |r| <= ln2/2.
  const Wide x = multiply(kLn10, exponent);
  const double k = nearest_integer(x.hi * kInvLn2);
  const Wide r = add(x, multiply(negate(kLn2), k));
  const Wide e = exp_reduced(r);
  // Scale in two steps so that neither factor leaves the normal range.
  const int scale = static_cast<int>(k);
  const int first = scale / 2;
  return (e.hi * power_of_two(first)) * power_of_two(scale - first);
}

void sine_cosine(double angle, double* sine, double* cosine) {
  constexpr double kLargest = 1073741824.0;  // 2^30
  if (!(angle <= kLargest && angle >= -kLargest)) {
    *sine = *cosine = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  // angle = k pi/2 + r, |r| <= pi/4 + a little. k pi/2 is taken exactly in its first two parts.
  const double k = nearest_integer(angle * kTwoOverPi);
  Wide r = add(Wide{angle, 0.0}, two_product(-k, kHalfPi1));
  r = add(r, two_product(-k, kHalfPi2));
  r = add(r, Wide{-k * kHalfPi3, 0.0});
  Wide s;
  Wide c;
  sine_cosine_reduced(r, &s, &c);
  switch (static_cast<int32_t>(k) & 3) {
    case 0:
      *sine = s.hi;
      *cosine = c.hi;
      break;
    case 1:
      *sine = c.hi;
      *cosine = -s.hi;
      break;
    case 2:
      *sine = -s.hi;
      *cosine = -c.hi;
      break;
    default:
      *sine = -c.hi;
      *cosine = s.hi;
      break;
  }
}
