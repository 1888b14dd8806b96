#include "cipher/vector_registers.hpp"

#include "cipher/cpu_probe.hpp"
#include "cipher/secure_wipe.hpp"

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <immintrin.h>
#endif

namespace zemo::cipher {

void wipe_stack_below() noexcept {
  unsigned char below[stack_wipe_size];
  secure_wipe(below, sizeof below);
}

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))

// Listed as clobbered, so that the compiler keeps nothing of its own in them across the asm.
#if defined(__x86_64__)
#define ZEMO_XMM_CLOBBERS                                                                  \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
      "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"
#else
#define ZEMO_XMM_CLOBBERS "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"
#endif

void clear_vector_registers() noexcept {
  const CpuFeatures cpu = cpu_features();
  if (cpu.avx && cpu.avx_os) {
    // All 256 bits (and, on AVX-512 hardware, up to the full width) of ymm0-15 in one
    // instruction; it also leaves the upper halves clean, as vzeroupper would.
    __asm__ volatile("vzeroall" : : : ZEMO_XMM_CLOBBERS);
  } else {
    __asm__ volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
#if defined(__x86_64__)
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\t"
        "pxor %%xmm11, %%xmm11\n\tpxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\t"
        "pxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15\n\t"
#endif
        :
        :
        : ZEMO_XMM_CLOBBERS);
  }
}

#undef ZEMO_XMM_CLOBBERS

#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))

// MSVC has no inline assembly on x64, and its optimiser is free to drop or merge zeroing of
// registers it considers dead, so only the AVX form, an intrinsic it always emits, is available.
void clear_vector_registers() noexcept {
  const CpuFeatures cpu = cpu_features();
  if (cpu.avx && cpu.avx_os) _mm256_zeroall();
}

#else

void clear_vector_registers() noexcept {}

#endif

}  // namespace zemo::cipher
