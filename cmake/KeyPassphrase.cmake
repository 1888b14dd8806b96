# Reads the BLOB_KEY_PASSPHRASE setting and writes it, masked, into a header in the build tree.
#
# Where it comes from, first match wins:
#   1. the CMake variable BLOB_KEY_PASSPHRASE_FILE, a path to a regular file holding it;
#   2. the environment variable BLOB_KEY_PASSPHRASE_FILE at configure time, likewise;
#   3. the environment variable BLOB_KEY_PASSPHRASE, the value itself.
# A file's one trailing line ending (LF or CRLF) is dropped. The value must be non-empty
# printable ASCII of at most ZEMO_KEY_PASSPHRASE_MAX_SIZE bytes. It is a secret: it is never
# printed, never cached, never put on a command line, and the header, readable by its owner
# only, holds it only XORed with a mask.

# The longest key passphrase the build takes, in bytes. SHA-256 turns a passphrase of any length
# into the 256-bit key, and some forty random printable characters already carry all 256 bits,
# so 1 KiB leaves room for any passphrase, word lists and hex or base64 of random bytes
# included; a passphrase is not a document. The bound also keeps the configure step quick and
# the unmasked copy that each call holds on its stack small.
set(ZEMO_KEY_PASSPHRASE_MAX_SIZE 1024)

function(_zemo_passphrase_fail reason)
  message(FATAL_ERROR
    "BLOB_KEY_PASSPHRASE: ${reason}\n"
    "Give the build its key passphrase (printable ASCII, 1 to ${ZEMO_KEY_PASSPHRASE_MAX_SIZE} bytes)"
    " in one of these ways:\n"
    "  -DBLOB_KEY_PASSPHRASE_FILE=/path/to/file\n"
    "    (pip: --config-settings=cmake.define.BLOB_KEY_PASSPHRASE_FILE=/path/to/file)\n"
    "  BLOB_KEY_PASSPHRASE_FILE=/path/to/file in the environment\n"
    "  BLOB_KEY_PASSPHRASE=<the passphrase> in the environment\n"
    "There is no built-in default.")
endfunction()

function(_zemo_passphrase_too_long source)
  _zemo_passphrase_fail("${source} is longer than ${ZEMO_KEY_PASSPHRASE_MAX_SIZE} bytes, the \
longest key passphrase the build takes (SHA-256 makes a 256-bit key of any length; a few dozen \
random characters already carry all of it)")
endfunction()

function(zemo_write_passphrase_header out_file)
  set(source "")
  if(DEFINED BLOB_KEY_PASSPHRASE_FILE AND NOT BLOB_KEY_PASSPHRASE_FILE STREQUAL "")
    set(path "${BLOB_KEY_PASSPHRASE_FILE}")
    set(source "the file named by the CMake variable BLOB_KEY_PASSPHRASE_FILE")
  elseif(DEFINED ENV{BLOB_KEY_PASSPHRASE_FILE} AND NOT "$ENV{BLOB_KEY_PASSPHRASE_FILE}" STREQUAL "")
    set(path "$ENV{BLOB_KEY_PASSPHRASE_FILE}")
    set(source "the file named by the environment variable BLOB_KEY_PASSPHRASE_FILE")
  endif()

  if(source)
    # Relative paths are taken from the project root, where the build is started from.
    get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    # A bounded read of a regular file only (an endless device would hang the configure step),
    # by a helper that reports in hex through a pipe: a byte more than the bound and its line
    # ending shows that the file is too long.
    math(EXPR read_limit "${ZEMO_KEY_PASSPHRASE_MAX_SIZE} + 3")
    set(reader "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/read_key_passphrase_file.py")
    execute_process(
      COMMAND "${Python_EXECUTABLE}" "${reader}" "${path}" ${read_limit}
      RESULT_VARIABLE status OUTPUT_VARIABLE hex ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
      if(hex STREQUAL "")
        set(hex "cannot be read: ${status} ${error}")
      endif()
      _zemo_passphrase_fail("${source} ${hex}: ${path}")
    endif()
    # Edits to the file re-run the configure step.
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    if(hex MATCHES "0d0a$")
      string(REGEX REPLACE "0d0a$" "" hex "${hex}")
    elseif(hex MATCHES "0a$")
      string(REGEX REPLACE "0a$" "" hex "${hex}")
    endif()
  elseif(DEFINED ENV{BLOB_KEY_PASSPHRASE})
    set(source "the environment variable BLOB_KEY_PASSPHRASE")
    string(LENGTH "$ENV{BLOB_KEY_PASSPHRASE}" env_length)
    if(env_length GREATER ZEMO_KEY_PASSPHRASE_MAX_SIZE)
      _zemo_passphrase_too_long("${source}")
    endif()
    string(HEX "$ENV{BLOB_KEY_PASSPHRASE}" hex)
  else()
    _zemo_passphrase_fail("not set")
  endif()

  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    _zemo_passphrase_fail("${source} is empty")
  endif()
  math(EXPR size "${hex_length} / 2")
  if(size GREATER ZEMO_KEY_PASSPHRASE_MAX_SIZE)
    _zemo_passphrase_too_long("${source}")
  endif()
  math(EXPR last "${size} - 1")

  # The mask comes from the passphrase itself, so that the same passphrase gives the same
  # library: a reviewer can rebuild a shipped binary and compare. It hides nothing less than a
  # random one would, since it is stored beside the masked bytes anyway. SHA-256 under a label
  # of its own keeps it unrelated to the key, SHA-256 of the bare passphrase. Nibbles of the
  # mask are never zero, so every masked byte differs from the clear one in both halves: no
  # byte of the passphrase stands in the library as it is.
  string(TOLOWER "${hex}" hex)
  set(mask "")
  set(block 0)
  string(LENGTH "${mask}" mask_length)
  while(mask_length LESS hex_length)
    string(SHA256 digest "zemo_core key passphrase mask ${block} ${hex}")
    string(APPEND mask "${digest}")
    math(EXPR block "${block} + 1")
    string(LENGTH "${mask}" mask_length)
  endwhile()
  string(SUBSTRING "${mask}" 0 ${hex_length} mask)
  string(REPLACE "0" "f" mask "${mask}")
  set(mask_list "")
  set(masked_list "")
  foreach(i RANGE ${last})
    math(EXPR at "${i} * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte_hex)
    string(SUBSTRING "${mask}" ${at} 2 mask_hex)
    math(EXPR byte "0x${byte_hex}")
    if(byte LESS 32 OR byte GREATER 126)
      _zemo_passphrase_fail("${source} holds a character that is not printable ASCII (byte ${i})")
    endif()
    math(EXPR masked "0x${byte_hex} ^ 0x${mask_hex}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND mask_list "0x${mask_hex}, ")
    string(APPEND masked_list "${masked}, ")
  endforeach()

  set(content "// Generated by the configure step from BLOB_KEY_PASSPHRASE. Do not commit.\n")
  string(APPEND content "#pragma once\n#include <cstddef>\n#include <cstdint>\n")
  string(APPEND content "inline constexpr std::size_t key_passphrase_size = ${size};\n")
  string(APPEND content
    "inline constexpr std::size_t key_passphrase_max_size = ${ZEMO_KEY_PASSPHRASE_MAX_SIZE};\n")
  string(APPEND content "inline constexpr std::uint8_t key_passphrase_mask[] = {${mask_list}};\n")
  string(APPEND content "inline constexpr std::uint8_t key_passphrase_masked[] = {${masked_list}};\n")
  # Readable by its owner only, whatever the umask: the folder first, then the file, created
  # empty and narrowed before anything is written into it (a rewrite keeps the mode).
  get_filename_component(out_dir "${out_file}" DIRECTORY)
  file(MAKE_DIRECTORY "${out_dir}")
  file(CHMOD "${out_dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(TOUCH "${out_file}")
  file(CHMOD "${out_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(WRITE "${out_file}" "${content}")
endfunction()
