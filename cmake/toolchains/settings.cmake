# zemo_toolchain_settings(NAME...): settings a toolchain file needs, from the cache or the
# environment. CMake reads a toolchain file again for every try_compile project, which sees
# neither the cache nor -D options: the values travel on in the environment.
macro(zemo_toolchain_settings)
  foreach(setting ${ARGN})
    if(NOT ${setting} AND DEFINED ENV{${setting}})
      set(${setting} "$ENV{${setting}}")
    endif()
    if(NOT ${setting})
      message(FATAL_ERROR "${setting} is not set")
    endif()
    set(ENV{${setting}} "${${setting}}")
  endforeach()
  set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${ARGN})
endmacro()
