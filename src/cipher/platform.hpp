// The processor this build is for, decided once for the whole cipher library.
//
// Backends written for one processor family live in their own files, which CMake compiles only
// for that family; what else needs to know (the backend tables, the CPU probe, the tests of one
// backend's own rules) asks here. Adding a backend for another family is then a source file, a
// line in CMakeLists.txt and a row in cipher/backends.cpp.
#pragma once

// Preprocessor symbols rather than constants: they decide which declarations exist at all.
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#define ZEMO_CIPHER_X86 1
#elif (defined(__aarch64__) && !defined(__AARCH64EB__)) || defined(_M_ARM64)
// Little-endian only: the backends view byte vectors as 32-bit lanes.
#define ZEMO_CIPHER_ARM64 1
#endif

// Marks a function as built for instructions beyond the baseline of the target, which GCC and
// Clang emit only in functions that ask for them. The backend files are built without -maes and
// the like, so that none of those instructions can end up in inline code shared with the
// portable path, where a processor without them would fault. MSVC emits intrinsics in any
// function, and needs nothing.
#if defined(__GNUC__) || defined(__clang__)
#define ZEMO_CIPHER_TARGET(features) __attribute__((target(features)))
#else
#define ZEMO_CIPHER_TARGET(features)
#endif

// The ARMv8 Cryptographic Extension (AES and SHA-256 instructions), as each compiler names it.
#if defined(__clang__)
#define ZEMO_CIPHER_ARMV8_CRYPTO_TARGET ZEMO_CIPHER_TARGET("aes,sha2")
#else
#define ZEMO_CIPHER_ARMV8_CRYPTO_TARGET ZEMO_CIPHER_TARGET("+crypto")
#endif
