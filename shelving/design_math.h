// The power, sine and cosine of the shelf design, from IEEE basic operations alone.
#pragma once

// The C runtimes' pow, sin and cos disagree in the last bit (and some far more), which would give
// a platform-dependent coefficient now and then. These routines evaluate in double-double
// arithmetic and round once, so they return the correctly rounded double in all but vanishingly
// rare cases, and the same bits on every build that computes IEEE doubles with SSE2 or a 64-bit
// unit in round-to-nearest.

// 10 raised to exponent, for an exponent whose power is a normal double; infinity above that
// range, and 0 far below it.
double power_of_ten(double exponent);

// Sine and cosine of angle (radians) for |angle| up to 2^30; NaN for both beyond, or for a
// non-finite angle.
void sine_cosine(double angle, double* sine, double* cosine);
