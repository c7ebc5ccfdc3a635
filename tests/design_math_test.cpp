// The design's own power of ten, sine and cosine against correctly rounded values (200-bit
// reference). The hard cases are arguments where a common C runtime rounds the wrong way.
#include "shelving/design_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// One exponent and the double nearest to ten raised to it. The hex literals state every bit, so no
// decimal rounding enters the comparison.
struct PowerCase {
  double exponent;
  double expected;
};

TEST(DesignMath, PowerOfTenIsCorrectlyRounded) {
  // EXPECT_EQ allows no tolerance here, so a result one unit off in the last place fails. The
  // float 0.05 lies slightly above 0.05, so +20 dB gives the exponent 1 + 2^-26 and a power near
  // 10.00000034 instead of 10.
  const PowerCase cases[] = {
      // gains 0, +20, -20, -10 and +2 dB times the float 0.05
      {0x0.0p+0, 0x1.0000000000000p+0},
      {0x1.0000004000000p+0, 0x1.400000b834f19p+3},
      {-0x1.0000004000000p+0, 0x1.999998add0b6ep-4},
      {-0x1.0000004000000p-1, 0x1.43d135c750d4bp-2},
      {0x1.99999a0000000p-4, 0x1.4248efa24fbdep+0},
      // hard cases
      {-0x1.dc455d43de240p-4, 0x1.87bc46526aa26p-1},
      {-0x1.4f6a49ed742c0p-1, 0x1.c5211ab2d26fap-3},
      {-0x1.07c8d37525680p-2, 0x1.1aec3c00f9017p-1},
      {0x1.b100239f733c0p-1, 0x1.c0a02ea9e7ac2p+2},
      {-0x1.dd85ea10fb140p-4, 0x1.8775b5970091ap-1},
      {-0x1.9dc76d343ea80p-1, 0x1.3e8af662b0015p-3},
      // exact powers
      {1.0, 10.0},
      {2.0, 100.0},
      {-1.0, 0.1},
      {22.0, 1e22},
  };
  for (const PowerCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << c.exponent);
    // Hex output shows every bit of a mismatch; the default six digits would print neighbouring
    // doubles alike.
    EXPECT_EQ(power_of_ten(c.exponent), c.expected) << std::hexfloat << power_of_ten(c.exponent);
  }
}

TEST(DesignMath, PowerOfTenOutsideTheNormalRange) {
  // Ten to the 400 is past the largest double, about 1.8e308, and ten to the -400 is below the
  // smallest denormal, about 4.9e-324, so infinity and zero are the rounded results.
  EXPECT_EQ(power_of_ten(400.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(power_of_ten(-400.0), 0.0);
  EXPECT_TRUE(std::isnan(power_of_ten(std::numeric_limits<double>::quiet_NaN())));
  // 308 and -307 are the last whole exponents whose powers are still normal doubles, so a range
  // check that cuts in too early shows here.
  EXPECT_EQ(power_of_ten(308.0), 1e308);
  EXPECT_EQ(power_of_ten(-307.0), 1e-307);
}

struct AngleCase {
  double angle;
  double sine;
  double cosine;
};

TEST(DesignMath, SineAndCosineAreCorrectlyRounded) {
  // The float 6.2831855 is about 1.75e-7 above two pi, and the angles keep that excess. 4000 turns
  // of it leave about 7.0e-4, which is the sine expected for 4000 / 1; a reduction by the float
  // itself would give 0.
  const AngleCase cases[] = {
      // corners at rates the host uses, times the float 6.2831855
      {0x1.23ca626501bddp-4, 0x1.238b384f224ecp-4, 0x1.feb38e4479aadp-1},     // 500 / 44100
      {0x1.23ca626501bddp-1, 0x1.143fff2bbb530p-1, 0x1.af147936eda84p-1},     // 4000 / 44100
      {0x1.57254cccccccdp-11, 0x1.57254b31c74e8p-11, 0x1.fffff8d02c1f6p-1},   // 20 / 192000
      {0x1.921fb60000000p+1, -0x1.777a5cf72cec6p-24, -0x1.fffffffffffdep-1},  // half the rate
      {0x1.921fb60000000p+0, 0x1.ffffffffffff7p-1, -0x1.777a5cf72ceccp-25},   // a quarter
      {0x1.921fb60000000p+4, 0x1.777a5cf72ccb4p-21, 0x1.ffffffffff765p-1},    // 4000 / 1000
      {0x1.88b2f7bc00000p+14, 0x1.6ead7cd3de7f8p-11, 0x1.fffff7cb2dd53p-1},   // 4000 / 1
      // hard cases
      {0x1.7982e312253f8p+1, 0x1.87610b1e45af5p-3, -0x1.f6905707a5144p-1},
      {0x1.4c766b262166cp-2, 0x1.46a704b41ef17p-2, 0x1.e54042aca2882p-1},
      {0x1.85f33ac7eb358p-1, 0x1.61543a3efd5a5p-1, 0x1.728b2da94dbd2p-1},
      {0x1.666b3bed7255cp+1, 0x1.56e2b1c1d602fp-2, -0x1.e2717157d0f9ap-1},
      {0x1.4ec7f44b98b5ap+1, 0x1.011d7939eac09p-1, -0x1.bac2625924454p-1},
      {0x1.bcb11659190e5p-1, 0x1.86da7f4a37183p-1, 0x1.4ab9062fab358p-1},
      {0x1.6ebe41d96d777p+0, 0x1.fb1e331add010p-1, 0x1.1a252769afcb5p-3},
      {0x1.39498e9403574p-1, 0x1.2619b987d82abp-1, 0x1.a31ad9a5f7fadp-1},
      {0x1.09deb84ab397bp+1, 0x1.bfc381439fa4dp-1, -0x1.f09859685a3cbp-2},
      {0x1.61d4a3aa64426p+0, 0x1.f6eaabe6fdc66p-1, 0x1.800ef8c742e3fp-3},
      {0x1.c9cc27fb0c5cdp+0, 0x1.f3f0a4f830e0cp-1, -0x1.b9e2f0c24a0c1p-3},
      {0x1.46f33eccfd3a8p+0, 0x1.ea156873a6593p-1, 0x1.286453efa95ebp-2},
      // exact
      {0.0, 0.0, 1.0},
  };
  for (const AngleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hexfloat << c.angle);
    double sine = 0;
    double cosine = 0;
    sine_cosine(c.angle, &sine, &cosine);
    EXPECT_EQ(sine, c.sine) << std::hexfloat << sine;
    EXPECT_EQ(cosine, c.cosine) << std::hexfloat << cosine;
    // Odd and even.
    double negative_sine = 0;
    double negative_cosine = 0;
    sine_cosine(-c.angle, &negative_sine, &negative_cosine);
    // For the angle 0 the expected value is -0.0, which compares equal to +0.0, so the sign of a
    // zero sine is not pinned.
    EXPECT_EQ(negative_sine, -c.sine);
    EXPECT_EQ(negative_cosine, c.cosine);
  }
}

TEST(DesignMath, SineAndCosineRefuseAnglesBeyondTheirRange) {
  // The bound belongs to the refused range: 2^31 itself, in either sign, must already give NaN.
  for (double angle : {0x1p31, -0x1p31, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(angle);
    // Starting from 0 exposes a call that returns without writing: a refusal has to store NaN in
    // both outputs.
    double sine = 0;
    double cosine = 0;
    sine_cosine(angle, &sine, &cosine);
    EXPECT_TRUE(std::isnan(sine));
    EXPECT_TRUE(std::isnan(cosine));
  }
}

}  // namespace
