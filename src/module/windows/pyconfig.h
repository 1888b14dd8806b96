/* The settings CPython's headers need from pyconfig.h for a 64-bit Windows extension built
 * against the stable ABI with MinGW-w64, where no Windows CPython is installed to take them
 * from. Only what the limited API's headers read is here: the platform macros, the sizes of
 * the C types (long is 4 bytes on Windows and wchar_t 2, unlike on Linux), and the DLL linkage
 * that makes PyAPI_FUNC/PyAPI_DATA imports from python3.dll and PyMODINIT_FUNC an export.
 * A build with MSVC against an installed CPython uses that installation's own pyconfig.h. */
#ifndef ZEMO_WINDOWS_PYCONFIG_H
#define ZEMO_WINDOWS_PYCONFIG_H

#if !defined(_WIN64)
#error "these settings are for 64-bit Windows only"
#endif

#define NT_THREADS
#define WITH_THREAD
#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS

/* Imports from the interpreter's DLL, exports of the module's init function. */
#define HAVE_DECLSPEC_DLL
#define Py_ENABLE_SHARED 1

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T SIZEOF_INT
#define SIZEOF_HKEY SIZEOF_VOID_P
#define HAVE_LONG_LONG 1
#define PY_LONG_LONG long long
#define HAVE_UINTPTR_T 1
#define HAVE_INTPTR_T 1
#define HAVE_WCHAR_H 1
#define HAVE_STDARG_PROTOTYPES 1
#define Py_WCHAR_T_SIGNED 0

/* Py_ssize_t, as the interpreter's own Windows settings define it. */
typedef long long Py_ssize_t;
#define HAVE_PY_SSIZE_T 1
#define PY_SSIZE_T_MAX 9223372036854775807LL

#endif
