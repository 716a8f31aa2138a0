// kvl's signatures (KvlSign.cpp): `kvl sign <archive> <private key>`, and the
// signature line of `kvl verify`. Keys are PEM files of RSA keys, read with
// OpenSSL; the private one never leaves the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace KvlSign {

// Runs `kvl sign`: argv[1] is the command. Returns the exit status (0
// signed, 1 failed, 2 usage error), or -1 when argv[1] is another command.
int Run(int argc, char** argv);

// The usage line of the command.
void PrintUsage(std::FILE* out);

// An RSA public key as the engine takes it: little-endian bytes.
struct PublicKey {
  std::vector<uint8_t> modulus;
  std::vector<uint8_t> exponent;
};

// Reads the public half of the key in a PEM file (a public key or a key
// pair); false, with the reason on standard error, when it holds none.
bool ReadPublicKey(const std::string& path, PublicKey& key);

// Checks the archive's strong signature under the key (the build's when
// null) and prints one line: "signature     valid", "not signed" or "DOES
// NOT MATCH". Returns false only for a signature that does not match.
bool PrintSignature(uint64_t archive, const PublicKey* key);

}  // namespace KvlSign
