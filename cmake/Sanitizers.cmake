# ZEMO_SANITIZE: a comma-separated list of sanitizers (e.g. "address,undefined") that every
# target of this build is compiled and linked with. For checking builds only, never shipped.
set(ZEMO_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
