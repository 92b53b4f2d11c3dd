// Signature trailer, manifest and keys: checked against OpenSSL (keys and
// Ed25519) and against an independent decoding of the documented layout
// with libsodium's SHA-256.
#include "image/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_builder.h"
#include "image/image_signing.h"
#include "support/image_fixture.h"
#include "support/signing_fixture.h"
#include "support/test_util.h"

namespace upd::test {
namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
  return le32(b, at) | static_cast<uint64_t>(le32(b, at + 4)) << 32;
}
std::vector<uint8_t> digest_of(const uint8_t* p, size_t n) {
  std::vector<uint8_t> d(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(d.data(), p, n);
  return d;
}
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(SignatureKeys, OpensslKeysParseAndOurPemFormsAreOpensslsOwn) {
  OpensslKey k;
  uint8_t seed[32], pub[32], derived[32];
  std::string why;
  ASSERT_TRUE(parse_private_key_pem(k.priv, seed, &why)) << why;
  ASSERT_TRUE(parse_public_key_pem(k.pub, pub, &why)) << why;
  ed25519_public_from_seed(seed, derived);
  EXPECT_EQ(0, std::memcmp(pub, derived, 32));
  // Byte for byte what OpenSSL writes.
  EXPECT_EQ(private_key_pem(seed), k.priv);
  EXPECT_EQ(public_key_pem(pub), k.pub);
  // Our generated key is read by OpenSSL, which derives our public key.
  uint8_t s2[32], p2[32];
  ed25519_generate(s2, p2);
  write_file(k.dir / "ours.pem", private_key_pem(s2));
  const RunResult r = openssl({"pkey", "-in", k.dir / "ours.pem", "-pubout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, public_key_pem(p2));
}

TEST(SignatureKeys, Ed25519AgreesWithOpensslBothWays) {
  OpensslKey k;
  uint8_t seed[32], pub[32];
  std::string why;
  ASSERT_TRUE(parse_private_key_pem(k.priv, seed, &why));
  ASSERT_TRUE(parse_public_key_pem(k.pub, pub, &why));
  const std::vector<uint8_t> msg = signing_message(bytes("a manifest"));
  write_file(k.dir / "msg", std::string(msg.begin(), msg.end()));

  uint8_t sig[64];
  ed25519_sign(seed, msg, sig);
  write_file(k.dir / "ours.sig", std::string(reinterpret_cast<char*>(sig), 64));
  const RunResult v = openssl({"pkeyutl", "-verify", "-pubin", "-inkey", k.dir / "pub.pem",
                                              "-rawin", "-in", k.dir / "msg", "-sigfile", k.dir / "ours.sig"});
  EXPECT_EQ(v.status, 0) << v.out << v.err;

  const RunResult s = openssl({"pkeyutl", "-sign", "-inkey", k.dir / "key.pem", "-rawin",
                                              "-in", k.dir / "msg", "-out", k.dir / "theirs.sig"});
  ASSERT_EQ(s.status, 0) << s.err;
  const std::string theirs = read_file(k.dir / "theirs.sig");
  ASSERT_EQ(theirs.size(), 64u);
  EXPECT_TRUE(ed25519_verify(pub, msg, reinterpret_cast<const uint8_t*>(theirs.data())));
  std::vector<uint8_t> other = msg;
  other.back() ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, other, reinterpret_cast<const uint8_t*>(theirs.data())));
}

TEST(SignatureKeys, MalformedKeyFilesAreRefused) {
  OpensslKey k;
  const std::string body = k.pub.substr(k.pub.find('\n') + 1, k.pub.rfind("-----END") - k.pub.find('\n') - 1);
  struct Case {
    const char* what;
    std::string text;
    std::string why;
  };
  // An X25519 key: same shape, another algorithm.
  const std::string x25519 = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEA" + body.substr(16);
  const Case cases[] = {
      {"empty", "", "no \"-----BEGIN PUBLIC KEY-----\" line"},
      {"private key as public", k.priv, "no \"-----BEGIN PUBLIC KEY-----\" line"},
      {"no end line", "-----BEGIN PUBLIC KEY-----\n" + body, "no \"-----END PUBLIC KEY-----\" line"},
      {"bad Base64", "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, 10) + "*" + body.substr(11) +
                         "-----END PUBLIC KEY-----\n",
       "the key body is not valid Base64"},
      {"short body", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n",
       "not an Ed25519 public key"},
      {"other algorithm", x25519 + "-----END PUBLIC KEY-----\n", "not an Ed25519 public key"},
      {"two blocks", k.pub + k.pub, "more than one PEM block"},
      {"begin mid-line", "x" + k.pub, "\"-----BEGIN PUBLIC KEY-----\" does not start a line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t key[32];
    std::string why;
    EXPECT_FALSE(parse_public_key_pem(c.text, key, &why));
    EXPECT_EQ(why, c.why);
  }
  uint8_t key[32];
  std::string why;
  EXPECT_TRUE(parse_public_key_pem("comment\n" + k.pub + "trailing text\n", key, &why)) << why;
}

// The manifest at `m` of `image` (a kernel and a root filesystem, covering
// `signed_length` bytes, with the components where `h` says) and one
// signature behind it by `k`, decoded by hand: key id = SHA-256 of the raw
// public key, cut to 8 bytes; OpenSSL verifies the signature over the
// domain text and the manifest.
void expect_manifest_and_signature(const std::vector<uint8_t>& image, size_t m, size_t signed_length,
                                   const img_header& h, const OpensslKey& k) {
  EXPECT_EQ(std::string(image.begin() + m, image.begin() + m + 8), "UPFWMANI");
  EXPECT_EQ(le32(image, m + 8), 1u);
  EXPECT_EQ(le32(image, m + 12), 2u);
  EXPECT_EQ(le64(image, m + 16), signed_length);
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + m + 24, image.begin() + m + 56), digest_of(image.data(), 2048));
  const int indices[] = {UPFW_KER, UPFW_FS};
  for (int i = 0; i < 2; ++i) {
    const size_t e = m + 56 + 48 * i;
    const img_entry& he = h.entries[indices[i]];
    EXPECT_EQ(le32(image, e), static_cast<uint32_t>(indices[i]));
    EXPECT_EQ(le32(image, e + 4), he.offset);
    EXPECT_EQ(le32(image, e + 8), he.size);
    EXPECT_EQ(le32(image, e + 12), 0u);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + e + 16, image.begin() + e + 48),
              digest_of(image.data() + he.offset, he.size));
  }
  const size_t s = m + 56 + 96;
  EXPECT_EQ(le32(image, s), 1u);
  uint8_t pub[32];
  std::string why;
  ASSERT_TRUE(parse_public_key_pem(k.pub, pub, &why));
  const std::vector<uint8_t> id = digest_of(pub, 32);
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + s + 4, image.begin() + s + 12),
            std::vector<uint8_t>(id.begin(), id.begin() + 8));
  std::string msg = "update image manifest, Ed25519, v1";
  msg.append(image.begin() + m, image.begin() + m + 56 + 96);
  write_file(k.dir / "msg", msg);
  write_file(k.dir / "sig", std::string(image.begin() + s + 12, image.begin() + s + 76));
  const RunResult v = openssl({"pkeyutl", "-verify", "-pubin", "-inkey", k.dir / "pub.pem",
                                              "-rawin", "-in", k.dir / "msg", "-sigfile", k.dir / "sig"});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// The image of the documented example: a kernel of 5000 bytes, a root
// filesystem of 3000, the "tool" entry without data.
std::vector<uint8_t> example_image() {
  ImageSpec config;
  config.components = {comp(UPFW_KER, "ker", 5000), comp(UPFW_FS, "fs", 3000), entry(UPFW_TOOL, "tool", 1)};
  return build(config);
}

TEST(SignatureTrailer, LayoutDecodedIndependently) {
  OpensslKey k;
  const std::vector<uint8_t> unsigned_image = example_image();
  std::vector<uint8_t> image = unsigned_image;
  std::string error;
  ASSERT_TRUE(sign_image(&image, {seed_of(k)}, {}, {}, &error)) << error;

  const size_t n = unsigned_image.size();
  ASSERT_EQ(0, std::memcmp(image.data(), unsigned_image.data(), n));
  // Footer.
  const size_t total = image.size() - n;
  EXPECT_EQ(total, 56u + 2 * 48 + 4 + 72 + 16);
  EXPECT_EQ(le32(image, image.size() - 16), total);
  EXPECT_EQ(le32(image, image.size() - 12), 56u + 2 * 48);
  EXPECT_EQ(std::string(image.end() - 8, image.end()), "UPFWSIG1");
  // Manifest and signature.
  expect_manifest_and_signature(image, n, n, image_header_of(unsigned_image), k);
}

// The stream layout: the components moved behind a 2048-byte signature
// block, which holds the manifest and the signatures, padded with 0xFF.
TEST(SignatureBlock, LayoutDecodedIndependently) {
  OpensslKey k;
  const std::vector<uint8_t> plain = example_image();
  std::vector<uint8_t> image = plain;
  std::string error;
  ASSERT_TRUE(sign_image(&image, {seed_of(k)}, {}, {}, &error, SigningLayout::stream)) << error;

  // Components at 4096 and 10240, the same bytes and CRC-32 as before.
  ASSERT_EQ(image.size(), 2048u + 2048 + 6144 + 4096);
  const img_header was = image_header_of(plain), h = image_header_of(image);
  EXPECT_EQ(h.entries[UPFW_KER].offset, 0x1000u);
  EXPECT_EQ(h.entries[UPFW_FS].offset, 0x2800u);
  EXPECT_EQ(h.entries[UPFW_TOOL].offset, 0u);
  for (int i = 0; i < kImgEntryCount; ++i) {
    EXPECT_EQ(h.entries[i].size, was.entries[i].size);
    EXPECT_EQ(h.entries[i].crc32, was.entries[i].crc32);
  }
  EXPECT_TRUE(std::equal(plain.begin() + 2048, plain.end(), image.begin() + 4096));
  // Only the offsets of the header changed.
  for (size_t at = 0; at < 2048; ++at) {
    const bool offset_word = at < 7 * 80 && at % 80 < 4 &&
                             (at / 80 == UPFW_KER || at / 80 == UPFW_FS);
    if (!offset_word) {
      EXPECT_EQ(image[at], plain[at]) << at;
    }
  }
  // The block's head.
  const size_t b = 2048, m = b + 16;
  EXPECT_EQ(std::string(image.begin() + b, image.begin() + b + 8), "UPFWSIGB");
  EXPECT_EQ(le32(image, b + 8), 16u + 56 + 2 * 48 + 4 + 72);
  EXPECT_EQ(le32(image, b + 12), 56u + 2 * 48);
  // The manifest (it covers the whole file) and the signature; then 0xFF
  // to the block's end.
  expect_manifest_and_signature(image, m, image.size(), h, k);
  for (size_t at = m + 56 + 96 + 76; at < 4096; ++at) EXPECT_EQ(image[at], 0xFF) << at;
}

// Every byte of a block counts: a change anywhere is refused by the parser
// or leaves no signature that verifies.
TEST(SignatureBlock, EveryChangedByteIsCaught) {
  OpensslKey k;
  ImageSpec config;
  config.components = {comp(UPFW_KER, "ker", 100), comp(UPFW_FS, "fs", 100)};
  std::vector<uint8_t> image = build(config);
  std::string error;
  ASSERT_TRUE(sign_image(&image, {seed_of(k)}, {}, {}, &error, SigningLayout::stream)) << error;
  const std::vector<uint8_t> block(image.begin() + 2048, image.begin() + 4096);
  uint8_t pub[32];
  std::string why;
  ASSERT_TRUE(parse_public_key_pem(k.pub, pub, &why));
  const std::vector<PublicKey> keys = {make_public_key(pub)};
  Trailer t;
  ASSERT_TRUE(parse_signature_block(block.data(), &t, &why)) << why;
  ASSERT_EQ(t.signatures.size(), 1u);
  EXPECT_EQ(check_signature(t.signatures[0], signing_message(t.manifest_bytes), keys),
            SignatureStatus::kVerified);
  int refused = 0, unverified = 0;
  for (size_t at = 0; at < block.size(); ++at) {
    for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::vector<uint8_t> bad = block;
      bad[at] ^= flip;
      Trailer x;
      if (!parse_signature_block(bad.data(), &x, &why)) {
        ++refused;
        continue;
      }
      ++unverified;
      for (const SignatureRecord& r : x.signatures) {
        EXPECT_NE(check_signature(r, signing_message(x.manifest_bytes), keys),
                  SignatureStatus::kVerified) << at;
      }
    }
  }
  std::printf("signature block: %d changes refused by the parser, %d by the signature\n", refused,
              unverified);
  struct Damage {
    const char* what;
    size_t at;
    uint8_t value;
    const char* why;
  };
  const Damage damages[] = {
      {"magic", 7, 'X', "no signature block"},
      {"used length short", 8, 20, "signature block lengths do not add up"},
      {"used length past the block", 9, 0x08, "signature block lengths do not add up"},
      {"used length one more", 8, static_cast<uint8_t>(block[8] + 1),
       "signature count does not match the signature block"},
      {"manifest length", 12, static_cast<uint8_t>(block[12] + 48),
       "manifest length does not match its entry count"},
      {"manifest tag", 16, 'X', "no manifest tag"},
      {"signature count 0", 16 + 152, 0, "signature count does not match the signature block"},
      {"first padding byte", 16 + 152 + 4 + 72, 0xFE, "signature block padding is not 0xFF at byte 244"},
      {"last padding byte", 2047, 0, "signature block padding is not 0xFF at byte 2047"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> bad = block;
    bad[d.at] = d.value;
    Trailer x;
    EXPECT_FALSE(parse_signature_block(bad.data(), &x, &why));
    EXPECT_EQ(why, d.why);
  }
}

TEST(SignatureTrailer, ParsesItsOwnAndRefusesEveryTruncationAndDamage) {
  OpensslKey k;
  ImageSpec config;
  config.components = {comp(UPFW_KER, "ker", 100), comp(UPFW_FS, "fs", 100)};
  std::vector<uint8_t> image = build(config);
  const size_t n = image.size();
  std::string error;
  ASSERT_TRUE(sign_image(&image, {seed_of(k)}, {}, {}, &error)) << error;
  const std::vector<uint8_t> trailer(image.begin() + n, image.end());

  Trailer t;
  std::string why;
  ASSERT_TRUE(parse_trailer(trailer.data(), trailer.size(), image.size(), &t, &why)) << why;
  EXPECT_EQ(t.manifest.entries.size(), 2u);
  EXPECT_EQ(t.signatures.size(), 1u);

  // Every shorter tail (a file cut anywhere in its trailer) is refused.
  for (size_t cut = 1; cut < trailer.size(); ++cut) {
    std::vector<uint8_t> shorter(trailer.begin(), trailer.end() - cut);
    Trailer x;
    EXPECT_FALSE(parse_trailer(shorter.data(), shorter.size(), image.size() - cut, &x, &why)) << cut;
  }
  struct Damage {
    const char* what;
    size_t at;      // offset in the trailer
    uint8_t value;  // new byte
    const char* why;
  };
  const size_t foot = trailer.size() - 16;
  const Damage damages[] = {
      {"manifest tag", 0, 'X', "no manifest tag"},
      {"manifest version", 8, 2, "manifest version 2 is not known"},
      {"entry count", 12, 3, "manifest length does not match its entry count"},
      {"signed length", 17, 0x7F, "signed length does not match the file"},
      {"entry index", 56, 9, "manifest entry 0 is malformed"},
      {"entry reserved", 56 + 12, 1, "manifest entry 0 is malformed"},
      {"entries out of order", 56 + 48, 1, "manifest entry 1 is malformed"},
      {"signature count", 56 + 96, 2, "signature count does not match the trailer"},
      {"signature count 0", 56 + 96, 0, "signature count does not match the trailer"},
      {"trailer length", foot, static_cast<uint8_t>(trailer[foot] + 8),
       "signature trailer length does not match"},
      {"trailer length huge", foot + 2, 1, "signature trailer length 65780 is impossible"},
      {"manifest length", foot + 4, 0, "no manifest tag"},
      {"magic", foot + 15, '2', "no signature trailer"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> bad = trailer;
    bad[d.at] = d.value;
    Trailer x;
    EXPECT_FALSE(parse_trailer(bad.data(), bad.size(), image.size(), &x, &why));
    EXPECT_EQ(why, d.why);
  }
}

TEST(SignatureTrailer, DetachedSignaturesAndResigningKeepEachKeyOnce) {
  OpensslKey a, b;
  ImageSpec config;
  config.components = {comp(UPFW_KER, "ker", 100), comp(UPFW_FS, "fs", 100)};
  const std::vector<uint8_t> plain = build(config);
  std::vector<uint8_t> message;
  std::string error;
  ASSERT_TRUE(image_signing_message(plain, &message, &error)) << error;
  // b signs elsewhere (OpenSSL) the exported message.
  write_file(b.dir / "msg", std::string(message.begin(), message.end()));
  ASSERT_EQ(openssl({"pkeyutl", "-sign", "-inkey", b.dir / "key.pem", "-rawin", "-in",
                                    b.dir / "msg", "-out", b.dir / "sig"}).status, 0);
  uint8_t bpub[32];
  std::string why;
  ASSERT_TRUE(parse_public_key_pem(b.pub, bpub, &why));
  const PublicKey bk = make_public_key(bpub);
  SignatureRecord rec;
  std::memcpy(rec.key_id, bk.id, 8);
  const std::string sig = read_file(b.dir / "sig");
  std::memcpy(rec.signature, sig.data(), 64);

  std::vector<uint8_t> image = plain;
  ASSERT_TRUE(sign_image(&image, {seed_of(a)}, {}, {}, &error)) << error;
  ASSERT_TRUE(sign_image(&image, {}, {rec}, {bk}, &error)) << error;
  // Signing again with a keeps one signature per key; the image's signed
  // part stays the plain image.
  ASSERT_TRUE(sign_image(&image, {seed_of(a)}, {}, {}, &error)) << error;
  Trailer t;
  bool has = false;
  size_t len = 0;
  ASSERT_TRUE(split_signed_image(image, &len, &t, &has, &error)) << error;
  EXPECT_TRUE(has);
  EXPECT_EQ(len, plain.size());
  ASSERT_EQ(t.signatures.size(), 2u);
  EXPECT_EQ(0, std::memcmp(t.signatures[1].key_id, bk.id, 8));
  // A detached signature for other bytes is refused.
  rec.signature[0] ^= 1;
  EXPECT_FALSE(sign_image(&image, {}, {rec}, {bk}, &error));
  EXPECT_EQ(error, "the signature for key " + key_id_text(bk.id) +
                       " does not verify for this image's manifest");
}

}  // namespace
}  // namespace upd::test

namespace upd::test {
namespace {

// mkupfw's signing as an integrator uses it: its own keys and OpenSSL's,
// signing in one step, and the message signed elsewhere then attached.
TEST(MkupfwSigning, OwnKeysOpensslKeysAndDetachedSignatures) {
  OpensslKey theirs;
  TempDir dir;
  write_file(dir / "ker", std::string(3000, 'k'));
  write_file(dir / "fs", std::string(5000, 'f'));
  const std::vector<std::string> build_args = {"--comp", "2:ker:" + (dir / "ker") + ":45.8.0.2:2022/6/1",
                                               "--comp", "3:fs:" + (dir / "fs") + ":45.8.0.2:2022/6/1"};
  auto mkupfw = [](std::vector<std::string> args) { return run_program(MKUPFW_BIN, args); };

  // --genkey writes OpenSSL's forms: OpenSSL derives the same public key.
  RunResult g = mkupfw({"--genkey", dir / "own.key", dir / "own.pem"});
  ASSERT_EQ(g.status, 0) << g.err;
  const RunResult derived = openssl({"pkey", "-in", dir / "own.key", "-pubout"});
  EXPECT_EQ(derived.out, read_file(dir / "own.pem"));
  uint8_t own_pub[32];
  std::string why;
  ASSERT_TRUE(parse_public_key_pem(read_file(dir / "own.pem"), own_pub, &why));
  EXPECT_EQ(g.out, "key id " + key_id_text(make_public_key(own_pub).id) + "\n");

  // Unsigned build with the message exported; OpenSSL signs it; --sign
  // attaches it and adds a signature by the own key (the trailer layout).
  std::vector<std::string> args = {dir / "plain.bin"};
  args.insert(args.end(), build_args.begin(), build_args.end());
  args.insert(args.end(), {"--message-out", dir / "msg", "--layout", "trailer"});
  RunResult r = mkupfw(args);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(openssl({"pkeyutl", "-sign", "-inkey", theirs.dir / "key.pem", "-rawin", "-in", dir / "msg",
                     "-out", dir / "sig"}).status, 0);
  r = mkupfw({"--sign", dir / "plain.bin", dir / "signed.bin", "--signature",
              theirs.dir / "pub.pem:" + (dir / "sig"), "--key", dir / "own.key", "--layout", "trailer"});
  ASSERT_EQ(r.status, 0) << r.err;

  // One step with both keys gives the same file (Ed25519 is deterministic).
  args = {dir / "onestep.bin"};
  args.insert(args.end(), build_args.begin(), build_args.end());
  // (--sign put the own key's signature first: keys before attached ones.)
  args.insert(args.end(), {"--key", dir / "own.key", "--key", theirs.dir / "key.pem", "--layout", "trailer"});
  r = mkupfw(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string plain = read_file(dir / "plain.bin"), signed_image = read_file(dir / "signed.bin");
  EXPECT_EQ(read_file(dir / "onestep.bin"), signed_image);
  EXPECT_EQ(signed_image.substr(0, plain.size()), plain);
  // The message is the domain text and the manifest stored in the trailer.
  const std::string msg = read_file(dir / "msg");
  const std::string domain = "update image manifest, Ed25519, v1";
  EXPECT_EQ(msg.substr(0, domain.size()), domain);
  EXPECT_EQ(signed_image.substr(plain.size(), msg.size() - domain.size()), msg.substr(domain.size()));

  // Refusals: a signature over other bytes, a public key given as key.
  write_file(dir / "bad.sig", std::string(64, 'x'));
  r = mkupfw({"--sign", dir / "plain.bin", dir / "x.bin", "--signature", theirs.dir / "pub.pem:" + (dir / "bad.sig")});
  EXPECT_EQ(r.status, 1);
  uint8_t their_pub[32];
  ASSERT_TRUE(parse_public_key_pem(theirs.pub, their_pub, &why));
  EXPECT_EQ(r.err, "mkupfw: the signature for key " + key_id_text(make_public_key(their_pub).id) +
                       " does not verify for this image's manifest\n");
  r = mkupfw({"--sign", dir / "plain.bin", dir / "x.bin", "--key", dir / "own.pem"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mkupfw: " + (dir / "own.pem") + ": no \"-----BEGIN PRIVATE KEY-----\" line\n");
  EXPECT_FALSE(file_exists(dir / "x.bin"));
}

}  // namespace
}  // namespace upd::test

namespace upd::test {
namespace {

uint32_t le32_at(const std::string& b, size_t at) {
  return le32(std::vector<uint8_t>(b.begin() + at, b.begin() + at + 4), 0);
}

// OpenSSL's verdict on the signature record at `record` of `image` over
// the domain text and `manifest_length` manifest bytes at `manifest`.
int openssl_verifies(const OpensslKey& k, const std::string& image, size_t manifest,
                     size_t manifest_length, size_t record) {
  write_file(k.dir / "m", "update image manifest, Ed25519, v1" + image.substr(manifest, manifest_length));
  write_file(k.dir / "s", image.substr(record + 8, 64));
  return openssl({"pkeyutl", "-verify", "-pubin", "-inkey", k.dir / "pub.pem", "-rawin", "-in",
                  k.dir / "m", "-sigfile", k.dir / "s"}).status;
}

// mkupfw's layouts: the stream layout by default when it signs (or exports
// the message), the trailer layout on request with today's bytes, an
// unsigned build as it always was; --sign keeps a signed image's layout,
// gives an unsigned one the stream layout, and converts on request
// (dropping the signatures that the moved header invalidates).
TEST(MkupfwSigning, StreamLayoutByDefaultTrailerOnRequestAndConversions) {
  OpensslKey own, theirs;
  TempDir dir;
  write_file(dir / "ker", std::string(3000, 'k'));
  write_file(dir / "fs", std::string(5000, 'f'));
  const auto mk = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {dir / out, "--comp", "2:ker:" + (dir / "ker") + ":45.8.0.2:2022/6/1",
                                     "--comp", "3:fs:" + (dir / "fs") + ":45.8.0.2:2022/6/1"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = run_program(MKUPFW_BIN, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return read_file(dir / out);
  };
  const auto sign = [&](std::vector<std::string> args, const std::string& err) {
    args.insert(args.begin(), "--sign");
    const RunResult r = run_program(MKUPFW_BIN, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, err);
    return read_file(args[2]);
  };
  const std::string own_key = own.dir / "key.pem", their_key = theirs.dir / "key.pem";

  // Unsigned: components back to back from 2048, nothing else.
  const std::string plain = mk("plain.bin", {});
  ASSERT_EQ(plain.size(), 2048u + 4096 + 6144);
  EXPECT_EQ(le32_at(plain, 2 * 80), 2048u);
  EXPECT_EQ(le32_at(plain, 3 * 80), 2048u + 4096);

  // Signed by default: the header with offsets 2048 further, the block, the
  // components as they were; OpenSSL verifies the block's signature.
  const std::string leading = mk("leading.bin", {"--key", own_key});
  ASSERT_EQ(leading.size(), plain.size() + 2048);
  EXPECT_EQ(le32_at(leading, 2 * 80), 4096u);
  EXPECT_EQ(le32_at(leading, 3 * 80), 4096u + 4096);
  EXPECT_EQ(leading.substr(4096), plain.substr(2048));
  EXPECT_EQ(leading.substr(2048, 8), "UPFWSIGB");
  const size_t manifest_length = le32_at(leading, 2048 + 12);
  EXPECT_EQ(manifest_length, 56u + 2 * 48);
  EXPECT_EQ(le32_at(leading, 2048 + 8), 16 + manifest_length + 4 + 72);
  EXPECT_EQ(le32_at(leading, 2048 + 16 + 16), leading.size());
  EXPECT_EQ(openssl_verifies(own, leading, 2048 + 16, manifest_length, 2048 + 16 + manifest_length + 4), 0);
  EXPECT_EQ(leading.substr(2048 + 16 + manifest_length + 4 + 72, 2048 - 16 - manifest_length - 4 - 72),
            std::string(2048 - 16 - manifest_length - 4 - 72, '\xFF'));

  // --layout trailer: today's bytes, the unsigned image and its trailer.
  const std::string trailer = mk("trailer.bin", {"--key", own_key, "--layout", "trailer"});
  EXPECT_EQ(trailer.substr(0, plain.size()), plain);
  EXPECT_EQ(trailer.size(), plain.size() + 56 + 2 * 48 + 4 + 72 + 16);
  EXPECT_EQ(trailer.substr(trailer.size() - 8), "UPFWSIG1");
  EXPECT_EQ(openssl_verifies(own, trailer, plain.size(), 56 + 2 * 48, plain.size() + 56 + 96 + 4), 0);

  // The message of the stream layout, signed elsewhere, fills the block of
  // the image exported with it (reserved as 0xFF).
  const std::string reserved = mk("reserved.bin", {"--message-out", dir / "msg"});
  EXPECT_EQ(reserved.substr(0, 2048), leading.substr(0, 2048));
  EXPECT_EQ(reserved.substr(2048, 2048), std::string(2048, '\xFF'));
  EXPECT_EQ(reserved.substr(4096), leading.substr(4096));
  ASSERT_EQ(openssl({"pkeyutl", "-sign", "-inkey", their_key, "-rawin", "-in", dir / "msg", "-out",
                     dir / "sig"}).status, 0);
  const std::string attached =
      sign({dir / "reserved.bin", dir / "attached.bin", "--signature", theirs.dir / "pub.pem:" + (dir / "sig")}, "");
  EXPECT_EQ(attached, mk("theirs.bin", {"--key", their_key}));

  // --sign: an unsigned image gets the stream layout; a signed one keeps
  // its layout and signatures; --layout converts and drops them.
  const std::string dropped =
      "mkupfw: the new layout changes the header: 1 signature of the image no longer verifies and is "
      "dropped\n";
  EXPECT_EQ(sign({dir / "plain.bin", dir / "a.bin", "--key", own_key}, ""), leading);
  EXPECT_EQ(sign({dir / "trailer.bin", dir / "b.bin", "--key", their_key}, ""),
            mk("both-trailer.bin", {"--key", own_key, "--key", their_key, "--layout", "trailer"}));
  EXPECT_EQ(sign({dir / "leading.bin", dir / "c.bin", "--key", their_key}, ""),
            mk("both.bin", {"--key", own_key, "--key", their_key}));
  EXPECT_EQ(sign({dir / "trailer.bin", dir / "d.bin", "--layout", "stream", "--key", their_key}, dropped),
            mk("theirs2.bin", {"--key", their_key}));
  EXPECT_EQ(sign({dir / "leading.bin", dir / "e.bin", "--layout", "trailer", "--key", own_key}, dropped),
            trailer);
  EXPECT_EQ(sign({dir / "leading.bin", dir / "f.bin", "--layout", "stream", "--key", own_key}, ""), leading);
}

}  // namespace
}  // namespace upd::test
