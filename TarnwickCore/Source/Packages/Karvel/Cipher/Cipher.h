// System_KVLEncrypt — the archive's name hashes and its word cipher.
//
// Names are found by three 32-bit hashes (kinds 0-2) and a file's sectors are
// keyed by a fourth (kind 3). The hash sees a name through a fixed map that
// folds ASCII case and turns '/' into '\', so names that differ only in those
// ways are the same entry; bytes above 127 are taken as they are.
//
// The cipher works on little-endian u32 words: a buffer of `length` bytes has
// length / 4 words and its last length % 4 bytes are never touched. Each
// cipher word depends on the key and on all plaintext words before it.
// Decrypt with a key undoes Encrypt with the same key. It hides tables and
// sectors from casual reading; it is not protection.
//
// The constants are in KeyTable.h. All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>

namespace System_KVLEncrypt {

namespace HashType {
enum HashKind : uint32_t {
  TablePosition = 0,  // where a name's probe starts in a classic hash table
  NameCheckA = 1,     // the two check values of a hash entry
  NameCheckB = 2,
  FileKey = 3,  // the base key of a file's sectors
};
}  // namespace HashType

// The name normalisation map: 'a'-'z' to 'A'-'Z', '/' to '\', all else kept.
extern const std::array<uint8_t, 256> s_fixpath;

// Hash of the NUL-terminated name with the row of `kind`; an empty name gives
// the first hash seed.
uint32_t Hash(const char* name, HashType::HashKind kind);

void Encrypt(void* buffer, uint32_t length, uint32_t key);
void Decrypt(void* buffer, uint32_t length, uint32_t key);

}  // namespace System_KVLEncrypt
