#include "module/decryption.hpp"

#include <cstddef>

#include "cipher/blob_cipher.hpp"
#include "module/error_record.hpp"
#include "module/key_passphrase.hpp"
#include "module/result_memory.hpp"

namespace zemo::module {

Expected<PyRef> decrypt_to_bytes(std::span<const std::uint8_t> ciphertext,
                                 std::span<const std::uint8_t> iv) {
  // Checks first, with the padding read off the last block; only a blob that passes them gets
  // its result object.
  cipher::BlobDecryption decryption;
  if (const auto error = open_under_key_passphrase(decryption, ciphertext, iv)) {
    return ErrorRecord::make(PyExc_RuntimeError, cipher::blob_error_message(*error));
  }
  // The result object is the call's working buffer, so memory running out for it is the
  // interpreter's MemoryError, raised as it came (and printed nowhere), as for any buffer of
  // the call.
  const std::size_t size = decryption.plaintext_size();
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!bytes) return ErrorRecord::capture();
  // A fresh bytes object is the interpreter's to share only once it is returned; until then its
  // buffer is ours to fill.
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes.get()));
  prepare_for_bulk_write(data, size);
  decryption.write_plaintext({data, size});
  return bytes;
}

}  // namespace zemo::module
