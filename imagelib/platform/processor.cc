#include "imagelib/platform/processor.h"

namespace {

bool simd_allowed = true;
bool wide_simd_allowed = true;

}  // namespace

#ifdef HAVE_AVX2_PATH
bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

bool cpu_has_bmi2() {
    static const bool has = __builtin_cpu_supports("bmi2");
    return has;
}

bool cpu_has_avx512bw() {
    static const bool has = __builtin_cpu_supports("avx512bw");
    return has;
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
    return simd_in_use() && wide_simd_allowed && cpu_has_avx512bw();
#else
    return false;
#endif
}
