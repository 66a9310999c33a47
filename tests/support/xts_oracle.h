// python's cryptography as the independent oracle of the volume cipher: what the system's
// AES-XTS volume reads a file's bytes as (the one 256-bit key K as both halves, K||K; 512-byte
// data units numbered by their byte offset on the device / 512; the tweak the unit number as a
// little-endian u64 followed by eight zero bytes).
#pragma once

#include <cstdint>
#include <string>

#include "support/fs_fixture.h"

namespace qv_test {

// [offset, offset + len) of the file deciphered unit by unit with key_hex (64 hex digits); the
// offset is a device offset of whole units, and a short last unit is left out.
inline std::string xts_deciphered(const std::string& file, const std::string& key_hex,
                                  int64_t offset, int64_t len) {
  const char* script =
      "import struct, sys\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "k = bytes.fromhex(sys.argv[2]); off = int(sys.argv[3]); n = int(sys.argv[4])\n"
      "f = open(sys.argv[1], 'rb'); f.seek(off); data = f.read(n); out = sys.stdout.buffer\n"
      "for i in range(0, len(data) // 512 * 512, 512):\n"
      "    d = Cipher(algorithms.AES(k + k), modes.XTS(struct.pack('<QQ', (off + i) // 512, 0)))"
      ".decryptor()\n"
      "    out.write(d.update(data[i:i + 512]) + d.finalize())\n";
  return run_capture({python3(), "-c", script, file, key_hex, std::to_string(offset),
                      std::to_string(len)});
}

}  // namespace qv_test
