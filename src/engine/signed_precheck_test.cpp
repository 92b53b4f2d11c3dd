// Signed mode at the pre-flight checks: every kind of damage to a signed
// image, unknown and broken keys, key rotation, and the override files,
// in-process and as the operator runs the program (-a).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result_texts.h"
#include "engine/pre_check.h"
#include "support/outcome_msg.h"
#include "support/preflight_fixture.h"
#include "env/env_store.h"
#include "image/extract.h"
#include "image/image_signing.h"
#include "support/capture.h"
#include "support/image_fixture.h"
#include "support/image_header.h"
#include "image/signed_image.h"
#include "support/signing_fixture.h"

namespace upd::test {
namespace {

// Where the image under test is written on each simulated camera; both the in-process check and
// the program read it from there.
const std::string kImage = "/dev/shm/updateFM.bin";

// The two signers of the suite: `a` is the key usually installed and `b` the other one, used for
// unknown-key and rotation cases.
struct Keys {
  OpensslKey a, b;
};
// Built on first call as a function-local static, so every test shares the same two key pairs and
// no test pays for generating them again.
Keys& keys() {
  static Keys k;  // two OpenSSL key pairs for the whole suite
  return k;
}

// The root filesystem that passes every gate on the camera below: 45.8.0.2
// dated 2022/6/1.
ImageComponent good_fs() {
  // Version 8.0.2 clears the build-number gates, and 2022/6/1 is later than the 2022/1/1 recorded
  // in both slots by `make`, so the date check passes too.
  ImageComponent fs;
  fs.index = UPFW_FS;
  fs.name = "fs";
  fs.version = ver(8, 0, 2);
  fs.date = day(2022, 6, 1);
  fs.data = pattern(3000, 5);
  return fs;
}

// An image that passes every gate: the root filesystem and a kernel, so
// that the manifest has entries.
std::vector<uint8_t> good_image() {
  ImageSpec config;
  const ImageComponent fs = good_fs();
  config.components.push_back(fs);
  // The kernel copies the filesystem's version and date and changes only its index, name and
  // bytes, so the image carries two components with data.
  ImageComponent ker = fs;
  ker.index = UPFW_KER;
  ker.name = "ker";
  ker.data = pattern(2000, 9);
  config.components.push_back(ker);
  return build(config);
}

// Takes the image by value and signs the copy, so the caller's unsigned image stays usable for
// later cases.
std::vector<uint8_t> signed_by(std::vector<uint8_t> image,
                               const std::vector<const OpensslKey*>& signers) {
  std::vector<std::vector<uint8_t>> seeds;
  // Signing works from each key's seed; their order sets the order of the signature records, which
  // later byte offsets rely on.
  for (const OpensslKey* k : signers) seeds.push_back(seed_of(*k));
  std::string error;
  // A signing failure is recorded with its reason, but the image is still returned, so the
  // remaining cases still run.
  EXPECT_TRUE(sign_image(&image, seeds, {}, {}, &error)) << error;
  return image;
}

class SignedPreCheck : public ::testing::Test {
 protected:
  // A camera with records of platform 45 and date 2020/1/1 in both slots,
  // the default identity on its bus but not yet stored in the environment
  // (a passing check stores it: a refusal must not), and the given key
  // files in /etc/update/keys.
  void make(const std::vector<std::pair<std::string, std::string>>& key_files,
            const std::vector<uint8_t>& image) {
    // The slot records are dated 2022/1/1, one step before `good_fs`'s date, so a refusal in these
    // tests comes from signed mode and not from the date gate.
    CameraSpec config = preflight_camera_spec();
    config.env = {record_entry("fs1", ver(7, 0, 77), day(2022, 1, 1)),
                  record_entry("fs2", ver(7, 0, 77), day(2022, 1, 1))};
    config.keys = key_files;
    // The previous camera is destroyed before the next is built, so at most one simulated camera
    // exists at a time.
    cam_.reset();
    cam_ = std::make_unique<SimCamera>(config);
    cam_->write(kImage, std::string(image.begin(), image.end()));
  }
  int check(std::string* out, std::string* err) {
    // Runs the checks in this process; the outcome's message lands in `msg_` and the two streams
    // in `out` and `err`.
    return pre_check_captured(kImage, msg_, out, err);
  }
  RunResult run(const std::vector<std::string>& args) {
    // Runs the built simulator program against this camera's directory tree, which
    // `UPDATE_SIM_ROOT` names.
    return run_program(UPDATE_SIM_BIN, args, {{"UPDATE_SIM_ROOT", cam_->root()}});
  }
  // `strnlen` is bounded by the buffer, so a message that fills all of `msg_` without a terminator
  // is still read safely.
  std::string msg() const { return std::string(msg_, strnlen(msg_, sizeof msg_)); }

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> key_files;
    std::vector<uint8_t> image;
    int code;
    std::string why;  // the reason on standard error
  };
  // The pre-flight's verdict on c.image, in-process and as the operator
  // runs it (-a): the code, the texts, the log, nothing written.
  void judge(const Case& c) {
    SCOPED_TRACE(c.what);
    make(c.key_files, c.image);
    // Both environment copies are taken before anything runs, so any write by either run would
    // show in the final comparison.
    const std::string env1 = cam_->device_bytes("env1"), env2 = cam_->device_bytes("env2");
    std::string out, err;
    EXPECT_EQ(check(&out, &err), c.code);
    if (c.code == 0) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(msg(), "");
      EXPECT_NE(out.find("==date:2022, 6, 1==\n"), std::string::npos);
      return;
    }
    // A refused image leaves the result code's standard text plus a line end in the buffer, not
    // the longer reason that went to standard error.
    const std::string text = std::string(result_code_text(c.code)) + "\n";
    EXPECT_EQ(msg(), text);
    // Refused before any header field is looked at: nothing on standard output.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Signed image refused: " + c.why + "\n");
    // As the operator runs it: exit status, the log, nothing written.
    const RunResult r = run({"-a"});
    // The exit status keeps the code's low eight bits; for example, -16 exits as 240.
    EXPECT_EQ(r.status, c.code & 0xFF);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Signed image refused: " + c.why + "\n" + text);
    EXPECT_EQ(read_file(cam_->path("/mnt/nand/upfw.log")),
              log_bytes(std::to_string(c.code) + "\n", text));
    // No `/dev/shm/update` means nothing was extracted from the refused image.
    EXPECT_FALSE(file_exists(cam_->path("/dev/shm/update")));
    EXPECT_EQ(cam_->device_bytes("env1"), env1);
    EXPECT_EQ(cam_->device_bytes("env2"), env2);
  }

  std::unique_ptr<SimCamera> cam_;
  char msg_[kResultMsgSize] = {};
};

TEST_F(SignedPreCheck, DamageAndKeysTable) {
  const Keys& k = keys();
  const std::vector<uint8_t> plain = good_image();
  const std::vector<uint8_t> by_a = signed_by(plain, {&k.a});
  // In the trailer layout the manifest is appended after the unsigned image, so the unsigned size
  // is its offset.
  const size_t m = plain.size();  // the manifest's first byte
  // The offsets this suite uses: 56 bytes of manifest head, one 48-byte entry for each of the two
  // components, then a 4-byte count. That gives m + 156 for the first record.
  const size_t sig = m + 56 + 2 * 48 + 4;  // the first signature record
  // Flips the lowest bit of one byte in a copy; a single-bit change is enough for every digest and
  // signature check to notice.
  auto changed = [](std::vector<uint8_t> image, size_t at) {
    image[at] ^= 0x01;
    return image;
  };
  // Offsets are read from the unsigned header, which the trailer layout leaves unchanged, so the
  // result addresses the signed copy as well.
  auto last_byte_of = [&](int index) {
    const img_entry& e = image_header_of(plain).entries[index];
    return size_t{e.offset} + e.size - 1;
  };
  const std::pair<std::string, std::string> a_pem{"a.pem", k.a.pub}, b_pem{"b.pem", k.b.pub};
  const std::string a_id = [&] {
    uint8_t key[32];
    std::string why;
    EXPECT_TRUE(parse_public_key_pem(k.a.pub, key, &why));
    return key_id_text(make_public_key(key).id);
  }();
  const Case cases[] = {
      {"signed by the installed key", {a_pem}, by_a, 0, ""},
      {"header byte (fs version)", {a_pem}, changed(by_a, 3 * 80 + 8), kResultHeaderDigest,
       "header SHA-256 differs from the manifest"},
      {"header byte (reserved)", {a_pem}, changed(by_a, 2047), kResultHeaderDigest,
       "header SHA-256 differs from the manifest"},
      {"manifest byte (header digest)", {a_pem}, changed(by_a, m + 30), kResultBadSignature,
       "the signature by an installed key does not verify"},
      {"manifest byte (component digest)", {a_pem}, changed(by_a, m + 56 + 20), kResultBadSignature,
       "the signature by an installed key does not verify"},
      {"kernel byte", {a_pem}, changed(by_a, last_byte_of(UPFW_KER)), kResultComponentDigest,
       "component 2 differs from its SHA-256"},
      {"root filesystem byte", {a_pem}, changed(by_a, image_header_of(plain).entries[UPFW_FS].offset), kResultComponentDigest,
       "component 3 differs from its SHA-256"},
      {"signature byte", {a_pem}, changed(by_a, sig + 8 + 33), kResultBadSignature,
       "the signature by an installed key does not verify"},
      {"key id byte", {a_pem}, changed(by_a, sig), kResultUnknownKey,
       "no signature by a key in /etc/update/keys"},
      {"trailer cut by one byte", {a_pem}, std::vector<uint8_t>(by_a.begin(), by_a.end() - 1),
       kResultNotSigned, "no signature trailer"},
      {"trailer cut to its footer", {a_pem},
       [&] {
         // Keeps the unsigned image and only the trailer's last 16 bytes, dropping the manifest
         // and signatures between them.
         std::vector<uint8_t> v(by_a.begin(), by_a.begin() + m);
         v.insert(v.end(), by_a.end() - 16, by_a.end());
         return v;
       }(),
       kResultNotSigned, "no manifest tag"},
      {"no trailer", {a_pem}, plain, kResultNotSigned, "no signature trailer"},
      {"unknown key", {a_pem}, signed_by(plain, {&k.b}), kResultUnknownKey,
       "no signature by a key in /etc/update/keys"},
      {"two keys, signed by a", {a_pem, b_pem}, by_a, 0, ""},
      {"two keys, signed by b", {a_pem, b_pem}, signed_by(plain, {&k.b}), 0, ""},
      {"signed by both, b installed", {b_pem}, signed_by(plain, {&k.a, &k.b}), 0, ""},
      {"key file that is no key", {a_pem, {"broken.pem", k.a.priv}}, by_a, kResultBadKeyFile,
       "/etc/update/keys/broken.pem: no \"-----BEGIN PUBLIC KEY-----\" line"},
      {"files not named *.pem are no keys", {a_pem, {"README", "x"}}, by_a, 0, ""},
  };
  // Each row gets the full in-process and program-run verdict from `judge`.
  for (const Case& c : cases) judge(c);
}

// The same from a file in the stream layout: the signature block right
// after the header; every byte of the block counts, and the file ends with
// its last component.
TEST_F(SignedPreCheck, StreamLayoutDamageTable) {
  const Keys& k = keys();
  const std::vector<uint8_t> plain = good_image();
  std::vector<uint8_t> by_a = plain;
  std::string error;
  // `SigningLayout::stream` puts the signature block directly after the 2048-byte header instead
  // of at the end of the file.
  ASSERT_TRUE(sign_image(&by_a, {seed_of(k.a)}, {}, {}, &error, SigningLayout::stream)) << error;
  // The block opens with its magic at byte 2048, which the offsets below are counted from.
  ASSERT_EQ(std::string(by_a.begin() + 2048, by_a.begin() + 2056), "UPFWSIGB");
  // In this layout the manifest starts 16 bytes into the block.
  constexpr size_t kBlock = 2048, kManifest = kBlock + 16;
  // Same arithmetic as the trailer table: 156 bytes past the manifest's start.
  const size_t sig = kManifest + 56 + 2 * 48 + 4;  // the first signature record
  auto changed = [](std::vector<uint8_t> image, size_t at) {
    image[at] ^= 0x01;
    return image;
  };
  // The component offsets come from the signed file's own header, as in this layout the file ends
  // with its last component.
  const img_header h = image_header_of(by_a);
  const std::pair<std::string, std::string> a_pem{"a.pem", k.a.pub};
  const std::string damaged = "the signature block is damaged: ";
  std::vector<uint8_t> longer = by_a;
  longer.push_back(0xFF);
  const Case cases[] = {
      {"signed by the installed key", {a_pem}, by_a, 0, ""},
      {"header byte (fs version)", {a_pem}, changed(by_a, 3 * 80 + 8), kResultHeaderDigest,
       "header SHA-256 differs from the manifest"},
      {"manifest byte (component digest)", {a_pem}, changed(by_a, kManifest + 56 + 20),
       kResultBadSignature, "the signature by an installed key does not verify"},
      {"manifest byte (signed length)", {a_pem}, changed(by_a, kManifest + 16), kResultNotSigned,
       "the signature block's signed length does not match the image"},
      {"kernel byte", {a_pem}, changed(by_a, h.entries[UPFW_KER].offset + 7),
       kResultComponentDigest, "component 2 differs from its SHA-256"},
      {"root filesystem byte", {a_pem}, changed(by_a, h.entries[UPFW_FS].offset),
       kResultComponentDigest, "component 3 differs from its SHA-256"},
      {"signature byte", {a_pem}, changed(by_a, sig + 8 + 33), kResultBadSignature,
       "the signature by an installed key does not verify"},
      {"key id byte", {a_pem}, changed(by_a, sig), kResultUnknownKey,
       "no signature by a key in /etc/update/keys"},
      {"signature count", {a_pem}, changed(by_a, sig - 4), kResultNotSigned,
       damaged + "signature count does not match the signature block"},
      {"padding byte", {a_pem}, changed(by_a, kBlock + 1000), kResultNotSigned,
       damaged + "signature block padding is not 0xFF at byte 1000"},
      {"magic byte (no block: a trailer is looked for)", {a_pem}, changed(by_a, kBlock),
       kResultNotSigned, "no signature trailer"},
      {"a byte after the last component", {a_pem}, longer, kResultNotSigned,
       "the signature block's signed length does not match the image"},
      {"cut by one byte", {a_pem}, std::vector<uint8_t>(by_a.begin(), by_a.end() - 1),
       kResultNotSigned, "the signature block's signed length does not match the image"},
      {"unknown key", {{"b.pem", k.b.pub}}, by_a, kResultUnknownKey,
       "no signature by a key in /etc/update/keys"},
  };
  for (const Case& c : cases) judge(c);
}

// Every partition's bytes.
std::map<std::string, std::string> flash_of(const SimCamera& cam) {
  // Snapshot of every partition in the camera's table, keyed by name, so a test can prove no flash
  // write happened anywhere.
  std::map<std::string, std::string> state;
  for (const auto& p : cam.config().parts) state[p.name] = cam.device_bytes(p.name);
  return state;
}

// A Unix socket bound at a host path (it stays after the descriptor closes).
void bind_socket_at(const std::string& path) {
  // The socket file stays in the directory after `close`, which is what the key loader then meets.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zero-initialised `addr` and this size bound keep a terminating zero after the copied path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// The keys fail closed: a key directory that exists but cannot be listed,
// and a key path that cannot be read or is no regular file, refuse the image
// (never wait, never fall back to unsigned mode); only a missing directory
// or one without *.pem is unsigned mode.
TEST_F(SignedPreCheck, KeysThatCannotBeReadRefuseEveryImage) {
  const Keys& k = keys();
  const std::vector<uint8_t> image = signed_by(good_image(), {&k.a});
  const std::pair<std::string, std::string> a_pem{"a.pem", k.a.pub};
  struct Case {
    const char* what;
    std::function<void(SimCamera&)> inject;  // on a camera with a.pem installed
    std::string why;                         // empty: unsigned mode, the image passes
  };
  const std::string dir = "/etc/update/keys";
  auto keys_dir = [&](SimCamera& cam) { return cam.path(dir); };
  // `a.pem` must go first because `rmdir` removes only an empty directory.
  auto remove_keys = [&](SimCamera& cam) {
    ASSERT_EQ(::unlink((keys_dir(cam) + "/a.pem").c_str()), 0);
    ASSERT_EQ(::rmdir(keys_dir(cam).c_str()), 0);
  };
  // Only the last three rows, where the directory is missing or has no *.pem, fall back to
  // unsigned mode; every other row must refuse.
  const Case cases[] = {
      {"directory cannot be listed (EACCES)",
       [](SimCamera& cam) { cam.set_faults("opendir /etc/update/keys errno=EACCES\n"); },
       dir + ": cannot be listed: Permission denied"},
      {"directory cannot be listed (EIO)",
       [](SimCamera& cam) { cam.set_faults("opendir /etc/update/keys errno=EIO\n"); },
       dir + ": cannot be listed: Input/output error"},
      {"a file in the directory's place",
       [&](SimCamera& cam) {
         remove_keys(cam);
         cam.write(dir, k.a.pub);
       },
       dir + ": is not a directory"},
      {"key file cannot be opened (EACCES)",
       [](SimCamera& cam) { cam.set_faults("open /etc/update/keys/a.pem errno=EACCES\n"); },
       dir + "/a.pem: cannot be read: Permission denied"},
      {"key file cannot be read (EIO)",
       [](SimCamera& cam) { cam.set_faults("read /etc/update/keys/a.pem errno=EIO\n"); },
       dir + "/a.pem: cannot be read: Input/output error"},
      {"FIFO", [&](SimCamera& cam) { ASSERT_EQ(::mkfifo((keys_dir(cam) + "/f.pem").c_str(), 0644), 0); },
       dir + "/f.pem: is not a regular file"},
      {"directory", [&](SimCamera& cam) { ASSERT_EQ(::mkdir((keys_dir(cam) + "/d.pem").c_str(), 0755), 0); },
       dir + "/d.pem: is not a regular file"},
      {"device", [&](SimCamera& cam) { ASSERT_EQ(::symlink("/dev/null", (keys_dir(cam) + "/n.pem").c_str()), 0); },
       dir + "/n.pem: is not a regular file"},
      {"link to a FIFO",
       [&](SimCamera& cam) {
         ASSERT_EQ(::mkfifo((keys_dir(cam) + "/fifo").c_str(), 0644), 0);
         ASSERT_EQ(::symlink("fifo", (keys_dir(cam) + "/l.pem").c_str()), 0);
       },
       dir + "/l.pem: is not a regular file"},
      {"socket", [&](SimCamera& cam) { bind_socket_at(keys_dir(cam) + "/s.pem"); },
       dir + "/s.pem: cannot be read: No such device or address"},
      {"dangling link", [&](SimCamera& cam) { ASSERT_EQ(::symlink("gone", (keys_dir(cam) + "/g.pem").c_str()), 0); },
       dir + "/g.pem: cannot be read: No such file or directory"},
      {"no directory: unsigned mode", remove_keys, ""},
      {"no *.pem: unsigned mode",
       [&](SimCamera& cam) {
         ASSERT_EQ(::unlink((keys_dir(cam) + "/a.pem").c_str()), 0);
         cam.write(dir + "/README", "x");
       },
       ""},
      {"/etc/update is a file: no key directory, unsigned mode",
       [&](SimCamera& cam) {
         remove_keys(cam);
         ASSERT_EQ(::rmdir(cam.path("/etc/update").c_str()), 0);
         cam.write("/etc/update", "x");
       },
       ""},
  };
  const std::string text = std::string(result_code_text(kResultKeysUnreadable)) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make({a_pem}, image);
    c.inject(*cam_);
    // The snapshot is taken after the fault is injected, so only the check and the run are judged
    // for writes.
    const auto before = flash_of(*cam_);
    std::string out, err;
    const int r = check(&out, &err);
    if (c.why.empty()) {
      EXPECT_EQ(r, 0) << err;
      continue;
    }
    EXPECT_EQ(r, kResultKeysUnreadable);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "Signed image refused: " + c.why + "\n");
    EXPECT_EQ(msg(), text);
    EXPECT_EQ(flash_of(*cam_), before);
    // As the operator runs it: refused at once, the log, nothing written.
    const RunResult run_r = run({"-u"});
    EXPECT_EQ(run_r.status, 216);
    EXPECT_EQ(run_r.out, "");
    EXPECT_EQ(run_r.err, "Signed image refused: " + c.why + "\n" + text);
    EXPECT_EQ(read_file(cam_->path("/mnt/nand/upfw.log")),
              log_bytes(std::to_string(kResultKeysUnreadable) + "\n", text));
    EXPECT_EQ(flash_of(*cam_), before);
  }
}

TEST_F(SignedPreCheck, OverrideFilesDoNotSkipTheDateCheckInSignedMode) {
  const Keys& k = keys();
  // The image (2022/6/1) is older than the running firmware (2023/1/1).
  for (const bool with_keys : {false, true}) {
    SCOPED_TRACE(with_keys ? "signed mode" : "no keys");
    CameraSpec config = preflight_camera_spec();
    config.env = {record_entry("fs1", ver(7, 0, 77), day(2023, 1, 1)),
                  record_entry("fs2", ver(7, 0, 77), day(2023, 1, 1)), "chipinfo=" + kPlainId};
    if (with_keys) config.keys = {{"a.pem", k.a.pub}};
    cam_.reset();
    cam_ = std::make_unique<SimCamera>(config);
    const std::vector<uint8_t> image = signed_by(good_image(), {&k.a});
    cam_->write(kImage, std::string(image.begin(), image.end()));
    // Without keys this file lets the older image pass, even though it carries a signature that is
    // never checked.
    cam_->write("/tmp/updbg", "");
    std::string out, err;
    const int r = check(&out, &err);
    if (with_keys) {
      EXPECT_EQ(r, -16);
      EXPECT_EQ(msg(), "The time of update_firmware[2022.6.1] < cur_firmware[2023.1.1]\n");
    } else {
      EXPECT_EQ(r, 0) << err;
    }
  }
}

TEST_F(SignedPreCheck, ListingNamesTheSignersOnlyWithKeysInstalled) {
  const Keys& k = keys();
  const std::vector<uint8_t> both = signed_by(good_image(), {&k.a, &k.b});
  auto id_of = [](const OpensslKey& key) {
    uint8_t pk[32];
    std::string why;
    EXPECT_TRUE(parse_public_key_pem(key.pub, pk, &why));
    return key_id_text(make_public_key(pk).id);
  };
  // With no keys installed, the signatures are not mentioned in the listing at all.
  make({}, both);
  const RunResult none = run({"-l"});
  make({}, good_image());
  const RunResult plain = run({"-l"});
  // Without keys the listing is the listing of the same image unsigned.
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, plain.out);

  make({{"a.pem", k.a.pub}}, both);
  const RunResult r = run({"-l"});
  EXPECT_EQ(r.status, 0);
  // With only `a` installed, `a` is reported as verified and `b` as an unknown key, in signing
  // order.
  EXPECT_EQ(r.out, plain.out + "Signed by: " + id_of(k.a) + " (verified), " + id_of(k.b) +
                       " (unknown key)\n");
  std::vector<uint8_t> broken = both;
  // Same arithmetic as the tables: the byte lies in the first record's signature, which is `a`'s
  // because `a` signed first.
  broken[good_image().size() + 56 + 2 * 48 + 4 + 8 + 5] ^= 1;  // a's signature
  make({{"a.pem", k.a.pub}, {"b.pem", k.b.pub}}, broken);
  EXPECT_EQ(run({"-l"}).out, plain.out + "Signed by: " + id_of(k.a) + " (bad signature), " +
                                 id_of(k.b) + " (verified)\n");
}

// "verified" in the listing claims the image's bytes: a valid signature over
// a manifest that the header or a component no longer matches says what
// differs.
// Both layouts: the trailer and the signature block after the header.
TEST_F(SignedPreCheck, ListingCallsVerifiedOnlyWhatMatchesTheManifest) {
  for (const SigningLayout layout : {SigningLayout::keep, SigningLayout::stream}) {
    SCOPED_TRACE(layout == SigningLayout::stream ? "stream layout" : "trailer");
    const Keys& k = keys();
    const std::vector<uint8_t> plain = good_image();
    std::vector<uint8_t> by_a = plain;
    std::string error;
    ASSERT_TRUE(sign_image(&by_a, {seed_of(k.a)}, {}, {}, &error, layout)) << error;
    uint8_t pk[32];
    std::string why;
    ASSERT_TRUE(parse_public_key_pem(k.a.pub, pk, &why));
    const std::string a_id = key_id_text(make_public_key(pk).id);
    const img_header h = image_header_of(by_a);
    struct Case {
      const char* what;
      // `SIZE_MAX` marks the case where no byte is changed.
      size_t at;  // the byte changed; SIZE_MAX: none
      std::string status;
    };
    const Case cases[] = {
        {"untouched", SIZE_MAX, "verified"},
        {"kernel byte", size_t{h.entries[UPFW_KER].offset} + 7, "signature valid, component 2 differs"},
        {"root filesystem byte", h.entries[UPFW_FS].offset, "signature valid, component 3 differs"},
        {"reserved header byte", 2047, "signature valid, header differs"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> image = by_a;
      if (c.at != SIZE_MAX) image[c.at] ^= 0x01;
      make({{"a.pem", k.a.pub}}, image);
      // Listing must leave both environment copies as they were.
      const std::string flash = cam_->device_bytes("env1") + cam_->device_bytes("env2");
      const RunResult r = run({"-l"});
      EXPECT_EQ(r.status, 0);
      const std::string line = "Signed by: " + a_id + " (" + c.status + ")\n";
      ASSERT_GE(r.out.size(), line.size());
      // The signer line is the last line of the listing, so only the tail of the output is
      // compared.
      EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line);
      EXPECT_EQ(cam_->device_bytes("env1") + cam_->device_bytes("env2"), flash);
    }
  }
}

TEST_F(SignedPreCheck, ExtractedProgramIsCheckedAgainstItsDigest) {
  const Keys& k = keys();
  ImageSpec config;
  ImageComponent fs = good_fs();
  // The root filesystem entry carries no data, so the command program is the only component with
  // bytes.
  fs.has_data = false;
  config.components = {fs, comp(UPFW_CMD, "cmd", 3000)};
  std::vector<uint8_t> unsigned_image = build(config);
  img_header h = image_header_of(unsigned_image);
  // The date is written into the header before signing so the date gate passes; signing afterwards
  // keeps the header digest consistent.
  h.entries[UPFW_FS].date = day(2022, 6, 1);  // entries without data carry no date
  image_put_header(&unsigned_image, h);
  const std::vector<uint8_t> image = signed_by(unsigned_image, {&k.a});
  const img_entry cmd = image_header_of(image).entries[UPFW_CMD];

  make({{"a.pem", k.a.pub}}, image);
  RunResult r = run({"-a"});
  // The passing run extracts the command component unchanged to `/dev/shm/update`.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(cam_->path("/dev/shm/update")),
            std::string(image.begin() + cmd.offset, image.begin() + cmd.offset + cmd.size));

  std::vector<uint8_t> changed = image;
  // The changed byte lies inside the command component, reported as component 0.
  changed[cmd.offset + 10] ^= 0x20;
  make({{"a.pem", k.a.pub}}, changed);
  const std::string env1 = cam_->device_bytes("env1"), env2 = cam_->device_bytes("env2");
  r = run({"-a"});
  const std::string text = std::string(result_code_text(kResultComponentDigest)) + "\n";
  // The pre-flight checks prove every component first: refused before the
  // product identity is stored.
  EXPECT_EQ(r.status, kResultComponentDigest & 0xFF);
  // The pre-flight proves every component's digest before the identity is stored, so the
  // environment stays unchanged.
  EXPECT_EQ(r.err, "Signed image refused: component 0 differs from its SHA-256\n" + text);
  EXPECT_EQ(read_file(cam_->path("/mnt/nand/upfw.log")),
            log_bytes(std::to_string(kResultComponentDigest) + "\n", text));
  EXPECT_FALSE(file_exists(cam_->path("/dev/shm/update")));
  EXPECT_EQ(cam_->device_bytes("env1"), env1);
  EXPECT_EQ(cam_->device_bytes("env2"), env2);

  // A file changed after those checks: the extraction's own digest check
  // keeps the program from being written out.
  char msg[kResultMsgSize] = {};
  int rc = 0;
  // Calls the extraction directly on the changed image with no pre-flight first, so only
  // extraction's own digest check stands between the file and `/dev/shm/update`.
  const Captured c =
      capture_output([&] { rc = into_msg(analysis_img(cam_->run().image, kImage.c_str()), msg); });
  EXPECT_EQ(rc, kResultComponentDigest);
  // Here the reason names the output path instead of a component index.
  EXPECT_EQ(c.err, "Signed image refused: /dev/shm/update differs from its SHA-256 in the manifest\n");
  EXPECT_EQ(std::string(msg), text);
  EXPECT_FALSE(file_exists(cam_->path("/dev/shm/update")));
}

}  // namespace
}  // namespace upd::test
