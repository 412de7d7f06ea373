// What the processor offers beyond the baseline, and whether the vector paths use it.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HAVE_AVX2_PATH 1

bool cpu_has_avx2();
bool cpu_has_bmi2();
bool cpu_has_avx512bw();
bool cpu_has_pclmul();
#endif

/// Whether the processor's vector instructions (AVX2) are used where it has them; tests and measurements
/// of the portable path turn them off.
void allow_simd(bool allowed);
bool simd_in_use();
/// Whether AVX-512 (byte and word instructions) is used too, where the processor has it and SIMD is in
/// use; tests of the AVX2 path on such a processor turn it off.
void allow_wide_simd(bool allowed);
bool wide_simd_in_use();
