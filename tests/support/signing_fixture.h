// Test support for signed images: OpenSSL-made Ed25519 keys (the
// independent oracle for keys and signatures).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image/signature.h"
#include "support/test_util.h"

namespace upd::test {

// OpenSSL on the host, also when the tests run under an emulator.
inline RunResult openssl(const std::vector<std::string>& args) {
  const char* emulator = std::getenv("UPDATE_TEST_EMULATOR");
  const std::string saved = emulator != nullptr ? emulator : "";
  ::unsetenv("UPDATE_TEST_EMULATOR");
  RunResult r = run_program("/usr/bin/openssl", args);
  if (!saved.empty()) ::setenv("UPDATE_TEST_EMULATOR", saved.c_str(), 1);
  return r;
}

// An OpenSSL key pair in a temporary directory: key.pem and pub.pem.
struct OpensslKey {
  TempDir dir;
  std::string priv, pub;
  OpensslKey() {
    const RunResult g = openssl({"genpkey", "-algorithm", "ed25519", "-out", dir / "key.pem"});
    EXPECT_EQ(g.status, 0) << g.err;
    const RunResult p = openssl({"pkey", "-in", dir / "key.pem", "-pubout", "-out", dir / "pub.pem"});
    EXPECT_EQ(p.status, 0) << p.err;
    priv = read_file(dir / "key.pem");
    pub = read_file(dir / "pub.pem");
  }
};

inline std::vector<uint8_t> seed_of(const OpensslKey& k) {
  uint8_t seed[32];
  std::string why;
  EXPECT_TRUE(parse_private_key_pem(k.priv, seed, &why));
  return {seed, seed + 32};
}

}  // namespace upd::test
