// Every platform macro of the module and the stand-in host lives here and nowhere else.
#pragma once

#if defined(_WIN32)
#if defined(__i386__)
// The host calls every entry, and is called, with the callee-cleans convention of 32-bit Windows.
#define ZAX_CALL __stdcall
#else
// 64-bit Windows has one calling convention.
#define ZAX_CALL
#endif
#if defined(ZAX_BUILDING_HOST)
#define ZAX_HOST_API __declspec(dllexport)
#else
#define ZAX_HOST_API __declspec(dllimport)
#endif
#else
#define ZAX_CALL
// Default visibility so that the module, built with hidden visibility, still binds these
// operations to the host library at load time.
#define ZAX_HOST_API __attribute__((visibility("default")))
#endif

// The packed kernels and the four-at-a-time conversions are written for SSE2. Elsewhere (64-bit
// ARM) the plain forms serve, which give the same bits.
#if defined(__SSE2__)
#define SHELVING_EQ_SSE2 1
#endif

// WebAssembly's 128-bit SIMD (clang's -msimd128) carries the same packed kernels in its f64x2
// lanes, with the same bits: its only rounding mode is to nearest, and it flushes no denormal.
#if defined(__wasm_simd128__)
#define SHELVING_EQ_WASM_SIMD 1
#endif

// Either target has packed kernels.
#if defined(SHELVING_EQ_SSE2) || defined(SHELVING_EQ_WASM_SIMD)
#define SHELVING_EQ_PACKED 1
#endif
