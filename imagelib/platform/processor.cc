/*
 * Keeps two process-wide switches, both on at the start, and answers whether a vector path is in
 * use by combining them with a check of the processor made at each call.
 */
#include "imagelib/platform/processor.h"

namespace {

bool simd_allowed = true;
bool wide_simd_allowed = true;

}  // namespace

#ifdef HAVE_AVX2_PATH
bool cpu_has_avx2() {
    return __builtin_cpu_supports("avx2");
}

bool cpu_has_bmi2() {
    return __builtin_cpu_supports("bmi2");
}

bool cpu_has_avx512bw() {
    return __builtin_cpu_supports("avx512bw");
}

bool cpu_has_pclmul() {
    return __builtin_cpu_supports("pclmul");
}
#endif

void allow_simd(bool allowed) {
    simd_allowed = allowed;
}

bool simd_in_use() {
#ifdef HAVE_AVX2_PATH
    return simd_allowed && cpu_has_avx2();
#else
    return false;
#endif
}

void allow_wide_simd(bool allowed) {
    wide_simd_allowed = allowed;
}

bool wide_simd_in_use() {
#ifdef HAVE_AVX2_PATH
    // Builds on simd_in_use(), so allow_simd(false) turns this off too, whatever its own switch
    // says.
    return simd_in_use() && wide_simd_allowed && cpu_has_avx512bw();
#else
    return false;
#endif
}
