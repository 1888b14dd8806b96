# zemo_harden(target): the hardening flags of the shipped library.
#
# The library is loaded into a process we do not control, decrypts data handed to it and holds a
# key passphrase, so it is built with the usual exploit mitigations: stack canaries, checked libc
# calls, stack-clash probes, control-flow protection, a read-only relocation table resolved at
# load time, and no executable stack. The static libraries of this project that the target links
# (the cipher) become part of the same file, so they get the same compile flags; a mitigation
# that covers only some objects of a file covers less than it claims.
#
# tools/check_library.py verifies the result on the built wheel.

include(CheckCXXCompilerFlag)

# Compile options that the compiler accepts, each checked once per build tree.
function(_zemo_supported_flags out_var)
  set(supported "")
  foreach(flag IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER "ZEMO_HAS_FLAG${flag}" result_var)
    check_cxx_compiler_flag("${flag}" ${result_var})
    if(${result_var})
      list(APPEND supported "${flag}")
    endif()
  endforeach()
  set(${out_var} "${supported}" PARENT_SCOPE)
endfunction()

# The project's own static libraries that `target` links, directly or through one another.
function(_zemo_linked_static_libraries target out_var)
  set(found "")
  set(pending "${target}")
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(libraries ${current} LINK_LIBRARIES)
    if(NOT libraries)
      continue()
    endif()
    foreach(library IN LISTS libraries)
      if(TARGET ${library} AND NOT library IN_LIST found)
        get_target_property(type ${library} TYPE)
        get_target_property(imported ${library} IMPORTED)
        if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
          list(APPEND found ${library})
          list(APPEND pending ${library})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

function(zemo_harden target)
  _zemo_linked_static_libraries(${target} static_parts)
  set(compiled ${target} ${static_parts})

  # Flags that only mean something in an optimised build: _FORTIFY_SOURCE needs the optimiser's
  # object-size knowledge, and glibc warns (an error under -Werror) when it is set at -O0.
  set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")

  if(MSVC)
    # /GS: stack cookies. /guard:cf: control-flow guard, needed on both compile and link.
    # /sdl: the extra security checks and warnings-as-errors of the Security Development
    # Lifecycle; it only turns some warnings into errors, which /WX does for all of them anyway.
    foreach(part IN LISTS compiled)
      target_compile_options(${part} PRIVATE /GS /guard:cf /sdl)
    endforeach()
    # ASLR with a 64-bit address space, a non-executable data segment, and the shadow-stack
    # marking of CET. /HIGHENTROPYVA only means something for 64-bit images, /CETCOMPAT only
    # for x86 ones (the linker rejects it for ARM64).
    target_link_options(${target} PRIVATE /guard:cf /DYNAMICBASE /NXCOMPAT
      $<$<EQUAL:${CMAKE_SIZEOF_VOID_P},8>:/HIGHENTROPYVA>)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(AMD64|x86_64|X86|x86|i[3-6]86)$")
      target_link_options(${target} PRIVATE /CETCOMPAT)
    endif()
    return()
  endif()

  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(WARNING "zemo_harden: no hardening flags known for ${CMAKE_CXX_COMPILER_ID}")
    return()
  endif()

  set(compile_flags -fstack-protector-strong)
  # Probes each page of a large stack frame, so that a big allocation cannot jump over the
  # guard page into another mapping. Not every compiler or target has it.
  _zemo_supported_flags(probed -fstack-clash-protection)
  list(APPEND compile_flags ${probed})
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
    # CET: endbr64 landing pads (IBT) and shadow-stack compatibility (SHSTK), and the
    # .note.gnu.property marking that tells the loader so.
    _zemo_supported_flags(probed -fcf-protection=full)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    # The arm64 counterpart: pointer authentication and branch target identification.
    _zemo_supported_flags(probed -mbranch-protection=standard)
  else()
    set(probed "")
  endif()
  list(APPEND compile_flags ${probed})

  # Sanitizer builds intercept the libc calls themselves; the checked variants of fortify get in
  # their way, and such builds are never shipped.
  if(NOT ZEMO_SANITIZE)
    # A toolchain that presets _FORTIFY_SOURCE (some distributions do) would see a redefinition,
    # which -Werror turns into an error: undefine it first.
    list(APPEND compile_flags $<${optimised}:-U_FORTIFY_SOURCE> $<${optimised}:-D_FORTIFY_SOURCE=2>)
  endif()

  foreach(part IN LISTS compiled)
    target_compile_options(${part} PRIVATE ${compile_flags})
  endforeach()

  if(MINGW)
    # MinGW's stack protector and fortify live in libssp, which the driver links only when the
    # flag is given at link time too; -static makes it (and the C++, compiler and thread
    # runtimes) part of the file, which then needs only python3.dll and the system's DLLs.
    # ASLR with a 64-bit address space and a non-executable data segment are binutils'
    # defaults for PE files today; stated here so that an older linker does not drop them.
    target_link_options(${target} PRIVATE -fstack-protector-strong -static
      "LINKER:--dynamicbase" "LINKER:--nxcompat" "LINKER:--high-entropy-va")
    return()
  endif()

  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
  endif()

  # Relocations resolved at load time, then the table made read-only (full RELRO), and a stack
  # that is never executable whatever an input object asks for.
  target_link_options(${target} PRIVATE
    "LINKER:-z,relro" "LINKER:-z,now" "LINKER:-z,noexecstack")

  # The C++ and compiler runtimes go into the library, so that it needs the C library alone and
  # loads into any interpreter whatever libstdc++ that process has (or has not). Their symbols
  # must stay inside: --exclude-libs keeps every archive member out of the dynamic symbol table,
  # on top of the version script that exports PyInit_zemo_core alone. --as-needed drops libm,
  # which the compiler driver always adds but the code does not use.
  #
  # CET caveat: the linker marks the file IBT/SHSTK only if every input object is marked. On
  # Debian 12 the static libstdc++ and libgcc are marked, but the C library's start files
  # crti.o and crtn.o (the _init/_fini stubs linked into every shared object) are not, so the
  # marking is lost with the static runtime or without it. Forcing it (-z ibt, -z shstk) would
  # be a false claim: _init has no endbr64 and the loader calls it indirectly. Leaving out the
  # start files (-nostartfiles plus crtbeginS.o/crtendS.o by hand) would tie the build to one
  # toolchain's layout. So the file stays unmarked where the C library's start files are, and
  # the checker reports that as a known limitation once it has seen that our code has the IBT
  # landing pads; a toolchain with marked start files gives a marked file with no change here.
  #
  # Sanitizer builds keep the shared runtimes: their interceptors (of __cxa_throw, operator new)
  # find the real functions in the shared libstdc++, not in a copy hidden inside the module.
  #
  # Zig's toolchain links its own libc++ statically and hidden already, and its linker rejects
  # --exclude-libs: what the linker does not take is left out.
  if(NOT ZEMO_SANITIZE)
    include(CheckLinkerFlag)
    check_linker_flag(CXX "LINKER:--exclude-libs,ALL" ZEMO_HAS_EXCLUDE_LIBS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc "LINKER:--as-needed"
      $<$<BOOL:${ZEMO_HAS_EXCLUDE_LIBS}>:LINKER:--exclude-libs,ALL>)
  endif()
endfunction()
