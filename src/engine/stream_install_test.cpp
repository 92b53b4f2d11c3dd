// An image read from standard input ("update -u -"): installed in one pass
// front to back, it leaves the camera as an install of the same image from
// a file does; a stream that fails anywhere (cut, a changed byte, a stall,
// the writer gone) ends the run with the stream's code, keeps the running
// slot named, the new slot marked when touched, bootloader and AI as they
// were; a whole stream then installs normally. The boot loader's model
// (platform/sim/boot_loader_env) judges every environment. Fed input never
// blocks (after the last piece it ends), so no run here can wait; the run
// on a real pipe has a time limit of its own.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/run.h"
#include "common/result_codes.h"
#include "env/slot_mark.h"
#include "platform/sim/boot_loader_env.h"
#include "image/image_builder.h"
#include "image/image_signing.h"
#include "support/camera_fixture.h"
#include "support/cli_fixture.h"
#include "support/signed_camera.h"
#include "support/hang_guard.h"
#include "support/signing_fixture.h"
#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

constexpr const char* kStagedPath = "/dev/shm/updateFM.bin";
constexpr uint64_t kSecond = 1000000;

Output run_main(std::vector<std::string> args) {
  Argv a(std::move(args));
  return capture([&] { return update_main(platform(), a.argc(), a.argv()); });
}

// The entries the boot loader boots with.
std::vector<std::string> booted(const SimCamera& cam) {
  const bootenv::Copy a = bootenv::read_copy(cam.device_bytes("env1"));
  const bootenv::Copy b = bootenv::read_copy(cam.device_bytes("env2"));
  return bootenv::booted_entries(a, b, bootenv::choose(a, bootenv::kNand, b, bootenv::kNand));
}

std::string booted_value(const SimCamera& cam, const char* name) {
  return bootenv::value_of(booted(cam), name).value_or("<none>");
}

// The image in pieces of `piece` bytes.
std::vector<SimInputPiece> pieces_of(const std::string& bytes, size_t piece) {
  std::vector<SimInputPiece> out;
  for (size_t at = 0; at < bytes.size(); at += piece) out.push_back({0, bytes.substr(at, piece), 0});
  return out;
}

std::string image_text(const UpdateCamera& cam) {
  return std::string(cam.image().begin(), cam.image().end());
}

// Every partition (the environment's two copies too, whose counters
// count the commits) and the environment as the boot loader reads it.
struct CameraState {
  std::vector<std::string> parts;
  std::vector<std::string> env;
  std::string log;
  int result = 0;
};

CameraState state_of(const UpdateCamera& cam, int result) {
  CameraState s;
  for (const auto& p : cam.config().parts) s.parts.push_back(cam.device_bytes(p.name));
  s.env = booted(cam);
  s.log = cam.read("/mnt/nand/upfw.log");
  s.result = result;
  return s;
}

// An image whose bootloader is written (newer than the installed one) or
// carried and left (older: the stream drops it), with or without an AI
// component.
ImageSpec image_with(bool bootloader, bool ai) {
  ImageSpec image = update_image_spec();
  std::vector<ImageComponent> kept;
  for (ImageComponent c : image.components) {
    if (c.index == UPFW_AI && !ai) continue;
    if (c.index == UPFW_BLD && !bootloader) c.version = kInstalledBootloader - 1;
    kept.push_back(c);
  }
  image.components = kept;
  return image;
}

// A camera running `slot`; with `other_records`, its records differ in
// length from those an install writes (a shorter and a longer one, one
// missing), so that the environment's list moves as the records are
// rewritten and the bytes behind its end tell in which order they were.
CameraSpec camera_for(int slot, bool other_records) {
  CameraSpec config = update_camera_spec(slot);
  if (!other_records) return config;
  std::vector<std::string> env;
  for (const std::string& entry : config.env) {
    if (entry.rfind("uboot=", 0) == 0) {
      env.push_back(record_entry("uboot", kInstalledBootloader, 1, kInstalledDate));
    } else if (entry.rfind("fs1=", 0) == 0 || entry.rfind("fs2=", 0) == 0) {
      env.push_back(record_entry(entry.substr(0, 3).c_str(), kInstalledFirmware, 4000000000u,
                                 kInstalledDate));
    } else if (entry.rfind("ai=", 0) != 0) {
      env.push_back(entry);
    }
  }
  config.env = env;
  return config;
}

// The camera of `config` in signed mode: the release key installed.
CameraSpec keyed_camera_spec(CameraSpec config) {
  config.keys = {{"release.pem", release_key().pub}};
  return config;
}

// The image `made` signed by the release key in `layout`.
std::string signed_image_of(const ImageSpec& made, SigningLayout layout) {
  std::vector<uint8_t> image;
  std::string error;
  EXPECT_TRUE(build_image(made, &image, &error)) << error;
  EXPECT_TRUE(sign_image(&image, {seed_of(release_key())}, {}, {}, &error, layout)) << error;
  return std::string(image.begin(), image.end());
}

// How a case installs its image.
struct Install {
  bool streamed = false;
  size_t piece = 0;                     // streamed in pieces of this many bytes
  std::optional<SigningLayout> layout;  // signed by the release key in this layout
  bool unkeyed = false;                 // on a camera without keys all the same
  bool same_bootloader = false;         // the partition holds the image's bootloader already
  std::string faults;                   // the flash faults of the run ("": none)
};

// Installs `image` on the camera of `config` as `how` says.
CameraState install(const CameraSpec& config, const ImageSpec& image, const Install& how) {
  const std::optional<SigningLayout>& layout = how.layout;
  UpdateCamera cam(layout && !how.unkeyed ? keyed_camera_spec(config) : config);
  cam.put_image(image);
  const std::string bytes = layout ? signed_image_of(image, *layout) : image_text(cam);
  if (layout) cam.write(kStagedPath, bytes);
  if (how.same_bootloader) cam.put_device_bytes("uboot", 0, cam.component(UPFW_BLD));
  hs_env_release(cam.env());
  cam.set_faults(how.faults);
  Output r;
  if (how.streamed) {
    EXPECT_EQ(::unlink(cam.path(kStagedPath).c_str()), 0);
    cam.sim().feed_input(pieces_of(bytes, how.piece));
    r = run_main({"-u", "-"});
  } else {
    r = run_main({"-u"});
  }
  cam.set_faults("");
  if (how.faults.empty()) {
    EXPECT_EQ(r.result, 0) << r.err;
  }
  return state_of(cam, r.result);
}

// Unsigned, and signed mode with the image in the stream layout (its
// signature block right after the header), which installs from a file as
// the trailer layout does; a camera without keys takes the stream layout
// like any image.
TEST(StreamInstall, EndsAsTheInstallFromAFile) {
  struct Variant {
    std::optional<SigningLayout> layout;  // signed, in this layout
    bool unkeyed;                         // on a camera without keys
  };
  // The bootloader: newer than the installed one (written), older (left
  // alone, the stream drops it), or already in the partition (not rewritten).
  enum class Bootloader { written, older, same };
  for (const Variant& v : {Variant{std::nullopt, false}, Variant{SigningLayout::stream, false},
                           Variant{SigningLayout::stream, true}}) {
    for (int slot : {1, 2}) {
      for (bool other_records : {false, true}) {
        for (Bootloader bootloader : {Bootloader::written, Bootloader::older, Bootloader::same}) {
          for (bool ai : {true, false}) {
            SCOPED_TRACE("slot " + std::to_string(slot) + (other_records ? " other records" : "") +
                         (bootloader == Bootloader::written ? " bootloader"
                          : bootloader == Bootloader::same  ? " same bootloader"
                                                            : " older bootloader") +
                         (ai ? " ai" : "") + (v.layout ? " signed" : "") +
                         (v.unkeyed ? ", no keys" : ""));
            const ImageSpec image = image_with(bootloader != Bootloader::older, ai);
            const CameraSpec camera = camera_for(slot, other_records);
            Install how{false, 0, v.layout, v.unkeyed, bootloader == Bootloader::same, ""};
            const CameraState staged = install(camera, image, how);
            if (v.layout && !v.unkeyed) {
              ASSERT_EQ(signed_image_of(image, *v.layout).substr(2048, 8), "UPFWSIGB");
              Install trailer_how = how;
              trailer_how.layout = SigningLayout::trailer;
              const CameraState trailer = install(camera, image, trailer_how);
              EXPECT_TRUE(trailer.parts == staged.parts);
              EXPECT_EQ(trailer.env, staged.env);
              EXPECT_EQ(trailer.log, staged.log);
            }
            for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{777}}) {
              how.streamed = true;
              how.piece = piece;
              const CameraState streamed = install(camera, image, how);
              EXPECT_TRUE(streamed.parts == staged.parts);
              EXPECT_EQ(streamed.env, staged.env);
              EXPECT_EQ(streamed.log, staged.log);
              EXPECT_EQ(streamed.result, staged.result);
            }
            // The boot loader boots the new slot.
            EXPECT_NE(std::find(staged.env.begin(), staged.env.end(),
                                "bootargs=" + bootargs_for_slot(slot == 1 ? 2 : 1)),
                      staged.env.end());
          }
        }
      }
    }
  }
}

// The AI partition cannot be written, after the bootloader was: the
// stream's run wrote it after the slot, and its record stands in the
// environment all the same, as it does after the same fault in a run from
// a file (which wrote and recorded it first); both end with the same code.
TEST(StreamInstall, ARecordMadeLaterStillLandsWhenTheRunFailsAfterIt) {
  for (int slot : {1, 2}) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const CameraSpec camera = camera_for(slot, true);
    UpdateCamera probe(camera);
    const std::string ai_dev = probe.device("ai");
    const std::string fault = "write " + ai_dev + "\npwrite " + ai_dev + "\n";
    const CameraState staged = install(camera, update_image_spec(), {false, 0, {}, false, false, fault});
    const CameraState streamed =
        install(camera, update_image_spec(), {true, 4096, {}, false, false, fault});
    EXPECT_NE(staged.result, 0);
    EXPECT_EQ(streamed.result, staged.result);
    EXPECT_EQ(streamed.env, staged.env);
    EXPECT_EQ(streamed.log, staged.log);
    EXPECT_EQ(bootenv::value_of(streamed.env, "uboot"),
              record_text("uboot", kNewBootloader, 131072, kNewDate));
    EXPECT_EQ(bootenv::value_of(streamed.env, "bootargs"), bootargs_for_slot(slot));
    // Every partition but the environment's (the stream's run made one
    // commit more: the slot's mark by itself).
    for (size_t i = 0; i < staged.parts.size(); ++i) {
      const std::string& name = probe.config().parts[i].name;
      if (name != "env1" && name != "env2") {
        EXPECT_TRUE(streamed.parts[i] == staged.parts[i]) << name;
      }
    }
  }
}

// A run from a stream commits the slot's records before the bootloader's,
// so its environment holds the old bootloader record while they grow: a
// camera where that does not fit, while the run from a file (which
// shortens the bootloader record first) fits, is refused before anything
// is erased; with one byte more room the stream installs.
TEST(StreamInstall, TheStreamsOwnCommitsAreProvenToFitFirst) {
  CameraSpec camera = update_camera_spec(1);
  for (std::string& entry : camera.env) {
    if (entry.rfind("uboot=", 0) == 0) entry += std::string(1000, 'x');
    if (entry.rfind("fs2=", 0) == 0) {
      entry = record_entry("fs2", kInstalledFirmware, 1, kInstalledDate);  // 4 digits less
    }
  }
  size_t used = 1;  // the NUL that closes the list
  for (const std::string& e : camera.env) used += e.size() + 1;
  const size_t data_area = bootenv::kCopyBytes - bootenv::kTextAt;
  const size_t mark = std::string("slot_incomplete=2").size() + 1;
  for (const size_t short_by : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE("short by " + std::to_string(short_by));
    CameraSpec config = camera;
    // The fs2 record's commit is the fullest moment of the stream's run.
    config.env.push_back("filler=" + std::string(data_area - used - mark - 4 + short_by - 8, 'f'));
    const CameraState staged = install(config, update_image_spec(), {});
    EXPECT_EQ(staged.result, 0);
    UpdateCamera cam(config);
    cam.put_image(update_image_spec());
    hs_env_release(cam.env());
    ASSERT_EQ(::unlink(cam.path(kStagedPath).c_str()), 0);
    std::vector<std::string> before;
    for (const auto& p : cam.config().parts) before.push_back(cam.device_bytes(p.name));
    cam.clear_logs();
    cam.sim().feed_input(pieces_of(image_text(cam), 4096));
    const Output r = run_main({"-u", "-"});
    if (short_by == 0) {
      EXPECT_EQ(r.result, 0) << r.err;
      EXPECT_EQ(booted_value(cam, "bootargs"), bootargs_for_slot(2));
      continue;
    }
    EXPECT_EQ(r.result, 0x411) << r.err;  // the root filesystem's record commit (0x400 | 17)
    EXPECT_NE(r.err.find("Error: environment overflow, \"fs2\" not changed\n"
                         "set firmware info  faild!\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
    std::vector<std::string> after;
    for (const auto& p : cam.config().parts) after.push_back(cam.device_bytes(p.name));
    EXPECT_TRUE(after == before);
  }
}

// ---- A stream that fails ------------------------------------------------------

struct Fault {
  std::string name;
  std::vector<SimInputPiece> pieces;
  int code;
  std::string message;  // part of the line on standard error
  bool touches_slot;    // the slot's first erase came before the fault
};

std::string cut(const std::string& image, uint64_t at) { return image.substr(0, at); }

std::string changed(std::string image, uint64_t at) {
  image[at] = static_cast<char>(image[at] ^ 0x5A);
  return image;
}

std::vector<Fault> faults_of(const UpdateCamera& cam) {
  const std::string image = image_text(cam);
  const img_header h = cam.header();
  const auto& e = h.entries;
  const auto begin = [&](int i) { return uint64_t{e[i].offset}; };
  const auto end = [&](int i) { return uint64_t{e[i].offset} + e[i].size; };
  const auto of = [&](int i, uint64_t n) {
    return " (" + std::to_string(n) + " of " + std::to_string(e[i].size) + " bytes)";
  };
  const auto one = [](std::string bytes) { return std::vector<SimInputPiece>{{0, std::move(bytes), 0}}; };
  std::vector<Fault> f = {
      {"nothing at all", {}, kResultStreamBroken, "ended in the header (0 of 2048 bytes)", false},
      {"cut in the header", one(cut(image, 1000)), kResultStreamBroken,
       "ended in the header (1000 of 2048 bytes)", false},
      {"cut after the header", one(cut(image, kImgHeaderSize)), kResultStreamBroken,
       "ended in the bootloader" + of(UPFW_BLD, 0), false},
      {"cut in the bootloader", one(cut(image, begin(UPFW_BLD) + 100)), kResultStreamBroken,
       "ended in the bootloader" + of(UPFW_BLD, 100), false},
      {"cut after the bootloader", one(cut(image, end(UPFW_BLD))), kResultStreamBroken,
       "ended in the kernel" + of(UPFW_KER, 0), true},
      {"cut in the kernel", one(cut(image, begin(UPFW_KER) + 2100)), kResultStreamBroken,
       "ended in the kernel" + of(UPFW_KER, 2100), true},
      {"cut after the kernel", one(cut(image, end(UPFW_KER))), kResultStreamBroken,
       "ended in the root filesystem" + of(UPFW_FS, 0), true},
      {"cut in the root filesystem", one(cut(image, begin(UPFW_FS) + 1)), kResultStreamBroken,
       "ended in the root filesystem" + of(UPFW_FS, 1), true},
      {"cut after the root filesystem", one(cut(image, end(UPFW_FS))), kResultStreamBroken,
       "ended in the AI component" + of(UPFW_AI, 0), true},
      {"cut in the AI component", one(cut(image, end(UPFW_AI) - 1)), kResultStreamBroken,
       "ended in the AI component" + of(UPFW_AI, e[UPFW_AI].size - 1), true},
      {"the kernel's CRC changed in the header",
       one(changed(image, offsetof(img_header, entries) + UPFW_KER * kImgEntrySize +
                              offsetof(img_entry, crc32))),
       kResultStreamChanged, "the kernel differs from its CRC-32", true},
      {"a bootloader byte changed", one(changed(image, begin(UPFW_BLD) + 5)), kResultStreamChanged,
       "the bootloader differs from its CRC-32", false},
      {"a kernel byte changed", one(changed(image, begin(UPFW_KER) + 4999)), kResultStreamChanged,
       "the kernel differs from its CRC-32", true},
      {"a root filesystem byte changed", one(changed(image, begin(UPFW_FS))), kResultStreamChanged,
       "the root filesystem differs from its CRC-32", true},
      {"an AI byte changed", one(changed(image, begin(UPFW_AI) + 7)), kResultStreamChanged,
       "the AI component differs from its CRC-32", true},
  };
  // A stall past the limit (60 s by default) inside the kernel.
  std::vector<SimInputPiece> stall = one(cut(image, begin(UPFW_KER) + 10));
  stall.push_back({61 * kSecond, image.substr(begin(UPFW_KER) + 10), 0});
  f.push_back({"a stall of 61 s in the kernel", stall, kResultStreamBroken,
               "stalled for more than 60 s in the kernel" + of(UPFW_KER, 10), true});
  // The writer gone (its socket reset) in the root filesystem.
  std::vector<SimInputPiece> gone = one(cut(image, begin(UPFW_FS) + 4096));
  gone.push_back({0, "", ECONNRESET});
  f.push_back({"the writer gone in the root filesystem", gone, kResultStreamBroken,
               "could not be read in the root filesystem" + of(UPFW_FS, 4096), true});
  return f;
}

// Feeds `fault` to -u - on `cam` (running `slot`, the image of
// update_image_spec staged nowhere) and judges the camera: the code and
// line, the running slot named, the new one marked when touched, the
// bootloader and AI partitions (and, with `nothing_written`, every byte and
// the flash log) as they were; then `whole` installs. A run that does not
// end fails the test program (HangGuard) instead of holding it.
void judge_failed_stream(UpdateCamera& cam, int slot, const Fault& fault, const std::string& whole,
                         bool nothing_written) {
  const int other = slot == 1 ? 2 : 1;
  const std::string new_kernel = "ker" + std::to_string(other);
  const std::string old_uboot = cam.device_bytes("uboot");
  const std::string old_ai = cam.device_bytes("ai");
  const std::string old_kernel = cam.device_bytes(new_kernel);
  const auto before = all_devices(cam);
  if (nothing_written) cam.clear_logs();
  cam.sim().feed_input(fault.pieces);
  Output r;
  {
    const HangGuard guard("update -u - fed the stream \"" + fault.name + "\"");
    r = run_main({"-u", "-"});
  }
  EXPECT_EQ(r.result, fault.code) << r.err;
  EXPECT_NE(r.err.find(fault.message), std::string::npos) << r.err;
  EXPECT_TRUE(cam.device_bytes("uboot") == old_uboot);
  EXPECT_TRUE(cam.device_bytes("ai") == old_ai);
  EXPECT_EQ(booted_value(cam, "bootargs"), bootargs_for_slot(slot));
  EXPECT_EQ(booted_value(cam, kSlotIncompleteVar),
            fault.touches_slot ? std::to_string(other) : "<none>");
  if (!fault.touches_slot) {
    EXPECT_TRUE(cam.device_bytes(new_kernel) == old_kernel);
  }
  if (nothing_written) {
    EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
    EXPECT_TRUE(all_devices(cam) == before);
  }
  // The whole stream then installs normally.
  cam.sim().feed_input(pieces_of(whole, 4096));
  Output again;
  {
    const HangGuard guard("update -u - fed the whole stream after \"" + fault.name + "\"");
    again = run_main({"-u", "-"});
  }
  EXPECT_EQ(again.result, 0) << again.err;
  EXPECT_EQ(booted_value(cam, "bootargs"), bootargs_for_slot(other));
  EXPECT_EQ(booted_value(cam, kSlotIncompleteVar), "<none>");
  EXPECT_TRUE(cam.device_bytes(new_kernel) == cam.expected_device(UPFW_KER, new_kernel));
}

TEST(StreamInstall, AFailedStreamChangesNothingThatMatters) {
  UpdateCamera probe(update_camera_spec(1));
  probe.put_image(update_image_spec());
  hs_env_release(probe.env());
  for (int slot : {1, 2}) {
    for (const Fault& fault : faults_of(probe)) {
      SCOPED_TRACE("slot " + std::to_string(slot) + ": " + fault.name);
      UpdateCamera cam(update_camera_spec(slot));
      cam.put_image(update_image_spec());
      hs_env_release(cam.env());
      ASSERT_EQ(::unlink(cam.path(kStagedPath).c_str()), 0);
      judge_failed_stream(cam, slot, fault, image_text(cam), false);
    }
  }
}

// ---- A signed stream that fails ---------------------------------------------

// The standard CRC-32 (zlib's) of `bytes`.
uint32_t zlib_crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// `image` with byte `at` changed and the four bytes at `fix` changed too,
// so that the CRC-32 of the component [from, from + size) stays what it
// was: only its SHA-256 can tell. (CRC-32 is affine: the change each of
// the 32 bits at `fix` makes is solved for the change at `at`.)
std::string changed_keeping_crc(std::string image, uint64_t from, uint32_t size, uint64_t at,
                                uint64_t fix) {
  const std::string zeros(size, '\0');
  const uint32_t base = zlib_crc(zeros);
  const auto effect = [&](uint64_t byte, uint8_t bits) {
    std::string v = zeros;
    v[byte - from] = static_cast<char>(bits);
    return zlib_crc(v) ^ base;
  };
  uint32_t vec[32] = {}, comb[32] = {};
  bool used[32] = {};
  for (int j = 0; j < 32; ++j) {
    uint32_t v = effect(fix + j / 8, static_cast<uint8_t>(1u << (j % 8))), c = 1u << j;
    for (int b = 31; b >= 0 && v != 0; --b) {
      if ((v >> b & 1) == 0) continue;
      if (!used[b]) {
        used[b] = true, vec[b] = v, comb[b] = c;
        break;
      }
      v ^= vec[b], c ^= comb[b];
    }
  }
  uint32_t want = effect(at, 0x5A), x = 0;
  for (int b = 31; b >= 0; --b) {
    if ((want >> b & 1) == 0) continue;
    EXPECT_TRUE(used[b]);
    want ^= vec[b], x ^= comb[b];
  }
  image[at] = static_cast<char>(image[at] ^ 0x5A);
  for (int k = 0; k < 4; ++k) image[fix + k] = static_cast<char>(image[fix + k] ^ (x >> (8 * k)));
  return image;
}

struct SignedFault {
  Fault fault;
  bool nothing_written;  // refused before any gate or erase: every byte as it was
};

// The faults of a signed stream in the stream layout: cut, changed or
// stalled in the header, the signature block and every component.
struct Ranges {
  img_header h;
  uint64_t begin(int i) const { return h.entries[i].offset; }
  uint64_t end(int i) const { return begin(i) + h.entries[i].size; }
  uint32_t size(int i) const { return h.entries[i].size; }
  std::string of(int i, uint64_t n) const {
    return " (" + std::to_string(n) + " of " + std::to_string(size(i)) + " bytes)";
  }
};

std::vector<SimInputPiece> in_one(std::string bytes) { return {{0, std::move(bytes), 0}}; }

std::vector<SignedFault> signed_faults_of(const std::string& image) {
  const Ranges r{image_header_of(std::vector<uint8_t>(image.begin(), image.end()))};
  const auto begin = [&](int i) { return r.begin(i); };
  const auto end = [&](int i) { return r.end(i); };
  const auto of = [&](int i, uint64_t n) { return r.of(i, n); };
  const auto one = in_one;
  constexpr uint64_t kBlock = 2048;
  // The signatures follow the manifest, whose length the block's head holds.
  uint32_t manifest_length = 0;
  for (int k = 3; k >= 0; --k) manifest_length = manifest_length << 8 | static_cast<uint8_t>(image[kBlock + 12 + k]);
  const uint64_t signatures = kBlock + 16 + manifest_length;
  const std::string refused = "Signed image refused: ";
  const std::string damaged = refused + "the signature block is damaged: ";
  const std::string bad_signature = refused + "the signature by an installed key does not verify\n";
  const std::string no_block = refused + "it has no signature block in front of its components";
  std::vector<SignedFault> f = {
      {{"nothing at all", {}, kResultStreamBroken, "ended in the header (0 of 2048 bytes)", false}, true},
      {{"cut in the header", one(cut(image, 2047)), kResultStreamBroken,
        "ended in the header (2047 of 2048 bytes)", false}, true},
      {{"cut after the header", one(cut(image, kBlock)), kResultStreamBroken,
        "ended in the signature block (0 of 2048 bytes)", false}, true},
      {{"cut in the signature block", one(cut(image, kBlock + 700)), kResultStreamBroken,
        "ended in the signature block (700 of 2048 bytes), after 2748 bytes\n", false}, true},
      {{"cut in the block's padding", one(cut(image, 4095)), kResultStreamBroken,
        "ended in the signature block (2047 of 2048 bytes)", false}, true},
      {{"cut after the signature block", one(cut(image, 4096)), kResultStreamBroken,
        "ended in the bootloader" + of(UPFW_BLD, 0), false}, false},
      {{"cut in the kernel", one(cut(image, begin(UPFW_KER) + 2100)), kResultStreamBroken,
        "ended in the kernel" + of(UPFW_KER, 2100), true}, false},
      {{"cut in the AI component", one(cut(image, end(UPFW_AI) - 1)), kResultStreamBroken,
        "ended in the AI component" + of(UPFW_AI, r.size(UPFW_AI) - 1), true}, false},
      {{"the block's magic changed", one(changed(image, kBlock + 3)), kResultStreamSigned,
        no_block, false}, true},
      {{"the block's used length changed", one(changed(image, kBlock + 8)), kResultNotSigned,
        damaged + "signature count does not match the signature block\n", false}, true},
      {{"the block's used length past the block", one(changed(image, kBlock + 9)), kResultNotSigned,
        damaged + "signature block lengths do not add up\n", false}, true},
      {{"the block's manifest length changed", one(changed(image, kBlock + 12)), kResultNotSigned,
        damaged + "manifest length does not match its entry count\n", false}, true},
      {{"the manifest's signed length changed", one(changed(image, kBlock + 16 + 16)),
        kResultNotSigned, refused + "the signature block's signed length does not match the image\n",
        false}, true},
      {{"a digest in the manifest changed", one(changed(image, kBlock + 16 + 56 + 48 + 20)),
        kResultBadSignature, bad_signature, false}, true},
      {{"the signature's key id changed", one(changed(image, signatures + 4)),
        kResultUnknownKey, refused + "no signature by a key in /etc/update/keys\n", false}, true},
      {{"a signature byte changed", one(changed(image, signatures + 4 + 8 + 30)),
        kResultBadSignature, bad_signature, false}, true},
      {{"a padding byte changed", one(changed(image, 4095)), kResultNotSigned,
        damaged + "signature block padding is not 0xFF at byte 2047\n", false}, true},
      {{"the kernel's CRC changed in the header",
        one(changed(image, offsetof(img_header, entries) + UPFW_KER * kImgEntrySize +
                               offsetof(img_entry, crc32))),
        kResultHeaderDigest, refused + "header SHA-256 differs from the manifest\n", false}, true},
      {{"a bootloader byte changed", one(changed(image, begin(UPFW_BLD) + 5)), kResultStreamChanged,
        "the bootloader differs from its SHA-256", false}, false},
      {{"a kernel byte changed", one(changed(image, begin(UPFW_KER) + 4999)), kResultStreamChanged,
        "the kernel differs from its SHA-256", true}, false},
      {{"kernel bytes changed, its CRC-32 kept",
        one(changed_keeping_crc(image, begin(UPFW_KER), r.size(UPFW_KER), begin(UPFW_KER) + 4999,
                                begin(UPFW_KER) + 100)),
        kResultStreamChanged, "the kernel differs from its SHA-256", true}, false},
      {{"root filesystem bytes changed, its CRC-32 kept",
        one(changed_keeping_crc(image, begin(UPFW_FS), r.size(UPFW_FS), begin(UPFW_FS),
                                end(UPFW_FS) - 4)),
        kResultStreamChanged, "the root filesystem differs from its SHA-256", true}, false},
      {{"AI bytes changed, its CRC-32 kept",
        one(changed_keeping_crc(image, begin(UPFW_AI), r.size(UPFW_AI), begin(UPFW_AI) + 7,
                                begin(UPFW_AI) + 9)),
        kResultStreamChanged, "the AI component differs from its SHA-256", true}, false},
      {{"bootloader bytes changed, its CRC-32 kept",
        one(changed_keeping_crc(image, begin(UPFW_BLD), r.size(UPFW_BLD), begin(UPFW_BLD) + 5,
                                begin(UPFW_BLD) + 64)),
        kResultStreamChanged, "the bootloader differs from its SHA-256", false}, false},
  };
  std::vector<SimInputPiece> stall = one(cut(image, kBlock + 10));
  stall.push_back({61 * kSecond, image.substr(kBlock + 10), 0});
  f.push_back({{"a stall of 61 s in the signature block", stall, kResultStreamBroken,
                "stalled for more than 60 s in the signature block (10 of 2048 bytes)", false}, true});
  return f;
}

TEST(StreamInstall, AFailedSignedStreamChangesNothingThatMatters) {
  const std::string image = signed_image_of(update_image_spec(), SigningLayout::stream);
  // The forged changes leave the CRC-32 the header names.
  for (const SignedFault& sf : signed_faults_of(image)) {
    if (sf.fault.name.find("CRC-32 kept") == std::string::npos) continue;
    const std::string bytes = sf.fault.pieces[0].bytes;
    const img_header h = image_header_of(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    int differing = 0;
    for (const img_entry& e : h.entries) {
      if (e.size == 0) continue;
      EXPECT_EQ(zlib_crc(bytes.substr(e.offset, e.size)), e.crc32) << sf.fault.name;
      differing += bytes.substr(e.offset, e.size) != image.substr(e.offset, e.size);
    }
    EXPECT_EQ(differing, 1) << sf.fault.name;
  }
  for (int slot : {1, 2}) {
    for (const SignedFault& sf : signed_faults_of(image)) {
      SCOPED_TRACE("slot " + std::to_string(slot) + ": " + sf.fault.name);
      UpdateCamera cam(keyed_camera_spec(update_camera_spec(slot)));
      cam.put_image(update_image_spec());
      hs_env_release(cam.env());
      ASSERT_EQ(::unlink(cam.path(kStagedPath).c_str()), 0);
      judge_failed_stream(cam, slot, sf.fault, image, sf.nothing_written);
    }
  }
}

}  // namespace
}  // namespace upd::test

namespace upd::test {
namespace {

// What the program printed for the image at `path`, with the path put as
// "-".
std::string as_streamed(std::string text, const std::string& path) {
  for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
    text.replace(at, path.size(), "-");
  }
  return text;
}

TEST(StreamInstall, PlanAndListingFromAStreamAreThoseOfTheFile) {
  for (const char* action : {"--plan", "-l"}) {
    SCOPED_TRACE(action);
    UpdateCamera cam(update_camera_spec(1));
    cam.put_image(update_image_spec());
    hs_env_release(cam.env());
    const Output staged = run_main({action, kStagedPath});
    ASSERT_EQ(staged.result, 0) << staged.err;
    cam.clear_logs();
    cam.sim().feed_input(pieces_of(image_text(cam), 1000));
    const Output streamed = run_main({action, "-"});
    EXPECT_EQ(streamed.result, 0) << streamed.err;
    EXPECT_EQ(streamed.out, as_streamed(staged.out, kStagedPath));
    EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
  }
}

TEST(StreamInstall, StreamTimeoutSetsTheLimit) {
  struct Case {
    std::vector<std::string> args;
    uint64_t pause_s;
    int code;
    std::string err;  // part of standard error
  };
  const std::vector<Case> cases = {
      {{"--stream-timeout", "5", "-u", "-"}, 4, 0, ""},
      {{"--stream-timeout", "5", "-u", "-"}, 6, kResultStreamBroken, "stalled for more than 5 s in the kernel"},
      {{"-u", "-", "--stream-timeout=120"}, 100, 0, ""},
      {{"-u", "-"}, 60, 0, ""},
      {{"-u", "-"}, 61, kResultStreamBroken, "stalled for more than 60 s in the kernel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " pause " + std::to_string(c.pause_s));
    UpdateCamera cam(update_camera_spec(1));
    cam.put_image(update_image_spec());
    hs_env_release(cam.env());
    const std::string image = image_text(cam);
    const uint64_t at = cam.header().entries[UPFW_KER].offset + 100;
    cam.sim().feed_input({{0, image.substr(0, at), 0}, {c.pause_s * kSecond, image.substr(at), 0}});
    const Output r = run_main(c.args);
    EXPECT_EQ(r.result, c.code) << r.err;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

TEST(StreamInstall, BadStreamTimeoutIsRefusedBeforeAnything) {
  for (const char* value : {"0", "abc", "86401", "", "-5", "1.5"}) {
    SCOPED_TRACE(value);
    UpdateCamera cam(update_camera_spec(1));
    cam.put_image(update_image_spec());
    hs_env_release(cam.env());
    cam.clear_logs();
    cam.sim().feed_input(pieces_of(image_text(cam), 4096));
    const Output r = run_main({"--stream-timeout", value, "-u", "-"});
    EXPECT_NE(r.result, 0);
    EXPECT_NE(r.err.find(std::string("Error: --stream-timeout ") + value +
                         ": not a number of seconds from 1 to 86400\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
  }
}

// Signed mode: an image whose signature comes after its components (the
// trailer layout) cannot be proven by a stream before the first erase: it
// is refused after its header (the header alone tells), before anything
// is written.
TEST(StreamInstall, SignedModeRefusesAStreamInTheTrailerLayout) {
  for (const bool header_only : {false, true}) {
    for (const char* action : {"-u", "--plan"}) {
      SCOPED_TRACE(std::string(action) + (header_only ? " header only" : ""));
      UpdateCamera cam(signed_camera_spec());
      const std::vector<uint8_t> image = put_signed_image(cam);
      hs_env_release(cam.env());
      const auto before = all_devices(cam);
      cam.clear_logs();
      const size_t fed = header_only ? kImgHeaderSize : image.size();
      cam.sim().feed_input({{0, std::string(image.begin(), image.begin() + fed), 0}});
      const Output r = run_main({action, "-"});
      EXPECT_EQ(r.result, kResultStreamSigned);
      if (std::string(action) == "-u") {
        const std::string log = cam.read("/mnt/nand/upfw.log");
        ASSERT_EQ(log.size(), 512u);
        EXPECT_EQ(log.substr(0, 5), std::string("-48\n\0", 5));
        EXPECT_STREQ(log.c_str() + 256, "signed image is not streamable!\n");
      }
      EXPECT_NE(r.err.find("Signed image refused: its signature comes after its components, so a "
                           "stream cannot prove it before the first erase: install it from a file, "
                           "or make it streamable with mkupfw --sign IN OUT --layout stream --key "
                           "KEY\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
      EXPECT_TRUE(all_devices(cam) == before);
    }
  }
}

// Signed mode, the stream layout: --plan - verifies the signature block and
// header and prints the plan of the file; -l - lists the file without the
// signers' line; one stream serves -l and -u of one run.
TEST(StreamInstall, SignedPlanListingAndUpdateFromAStream) {
  for (const char* action : {"--plan", "-l"}) {
    SCOPED_TRACE(action);
    UpdateCamera cam(keyed_camera_spec(update_camera_spec(1)));
    cam.put_image(update_image_spec());
    const std::string image = signed_image_of(update_image_spec(), SigningLayout::stream);
    cam.write(kStagedPath, image);
    hs_env_release(cam.env());
    const Output staged = run_main({action, kStagedPath});
    ASSERT_EQ(staged.result, 0) << staged.err;
    const size_t signers = staged.out.find("Signed by: ");
    EXPECT_EQ(signers != std::string::npos, std::string(action) == "-l") << staged.out;
    cam.clear_logs();
    cam.sim().feed_input(pieces_of(image, 1000));
    const Output streamed = run_main({action, "-"});
    EXPECT_EQ(streamed.result, 0) << streamed.err;
    EXPECT_EQ(streamed.out, as_streamed(staged.out.substr(0, signers), kStagedPath));
    EXPECT_EQ(cam.flash_log(), std::vector<std::string>{});
  }
  UpdateCamera cam(keyed_camera_spec(update_camera_spec(1)));
  cam.put_image(update_image_spec());
  ASSERT_EQ(::unlink(cam.path(kStagedPath).c_str()), 0);
  hs_env_release(cam.env());
  cam.sim().feed_input(pieces_of(signed_image_of(update_image_spec(), SigningLayout::stream), 4096));
  const Output r = run_main({"-l", "-u", "-"});
  EXPECT_EQ(r.result, 0) << r.err;
  EXPECT_EQ(booted_value(cam, "bootargs"), bootargs_for_slot(2));
  EXPECT_TRUE(cam.device_bytes("ker2") == cam.expected_device(UPFW_KER, "ker2"));
  EXPECT_TRUE(cam.device_bytes("fs2") == cam.expected_device(UPFW_FS, "fs2"));
}

// The program itself, its standard input a pipe from another process: the
// whole image installs; the first N bytes of it (the writer then gone)
// keep the running slot and mark the new one.
TEST(StreamInstall, AProcessReadsAPipe) {
  struct Case {
    bool whole;
    int status;
  };
  for (const Case& c : {Case{true, 0}, Case{false, kResultStreamBroken & 0xFF}}) {
    SCOPED_TRACE(c.whole ? "whole" : "cut");
    UpdateCamera cam(update_camera_spec(1));
    cam.put_image(update_image_spec());
    hs_env_release(cam.env());
    const std::string host_image = cam.path(kStagedPath) + ".host";
    ASSERT_EQ(::rename(cam.path(kStagedPath).c_str(), host_image.c_str()), 0);
    const uint64_t cut_at = cam.header().entries[UPFW_FS].offset + 3000;
    const std::string feed =
        c.whole ? "cat '" + host_image + "'" : "head -c " + std::to_string(cut_at) + " '" + host_image + "'";
    // A hang would end with 124 (timeout's status), not the run's. The
    // shell is the host's own; a cross build's update-sim runs through the
    // emulator inside the pipeline.
    const char* emulator = std::getenv("UPDATE_TEST_EMULATOR");
    const std::string emu = emulator != nullptr ? emulator : "";
    if (!emu.empty()) ::unsetenv("UPDATE_TEST_EMULATOR");
    const std::string run = emu.empty() ? "\"$0\"" : "\"$1\" \"$0\"";
    const RunResult r = run_program(
        "/bin/sh", {"-c", feed + " | exec timeout 60 " + run + " --stream-timeout 20 -u -", UPDATE_SIM_BIN, emu},
        {{"UPDATE_SIM_ROOT", cam.root()}});
    if (!emu.empty()) ::setenv("UPDATE_TEST_EMULATOR", emu.c_str(), 1);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(booted_value(cam, "bootargs"), bootargs_for_slot(c.whole ? 2 : 1));
    EXPECT_EQ(booted_value(cam, kSlotIncompleteVar), c.whole ? "<none>" : "2");
    if (!c.whole) {
      EXPECT_NE(r.err.find("ended in the root filesystem (3000 of"), std::string::npos) << r.err;
    }
  }
}

// One stream serves -l and -u of the same run (the pre-flight first, then
// the listing, then the update): the listing reads the
// header alone (with keys installed too: no signers' line, which would read
// the stream to its end).
TEST(StreamInstall, ListingAndUpdateShareOneStream) {
  UpdateCamera cam(update_camera_spec(1));
  cam.put_image(update_image_spec());
  hs_env_release(cam.env());
  const Output listed = run_main({"-l", kStagedPath});
  ASSERT_EQ(listed.result, 0) << listed.err;
  ASSERT_EQ(::unlink(cam.path(kStagedPath).c_str()), 0);
  cam.sim().feed_input(pieces_of(image_text(cam), 4096));
  const Output r = run_main({"-l", "-u", "-"});
  EXPECT_EQ(r.result, 0) << r.err;
  EXPECT_NE(r.out.find(as_streamed(listed.out, kStagedPath)), std::string::npos) << r.out;
  EXPECT_EQ(booted_value(cam, "bootargs"), bootargs_for_slot(2));

  UpdateCamera keyed(signed_camera_spec());
  const std::vector<uint8_t> image = put_signed_image(keyed);
  hs_env_release(keyed.env());
  const Output signed_list = run_main({"-l", kStagedPath});
  ASSERT_NE(signed_list.out.find("Signed by:"), std::string::npos) << signed_list.out;
  keyed.sim().feed_input({{0, std::string(image.begin(), image.end()), 0}});
  const Output streamed = run_main({"-l", "-"});
  EXPECT_EQ(streamed.result, 0) << streamed.err;
  EXPECT_EQ(streamed.out.find("Signed by:"), std::string::npos) << streamed.out;
  EXPECT_EQ(streamed.out, as_streamed(signed_list.out.substr(0, signed_list.out.find("Signed by:")),
                                      kStagedPath));
}

}  // namespace
}  // namespace upd::test

namespace upd::test {
namespace {

// A flash failure while a slot component streams in (the writer's pwrite
// or the read-back's pread) ends the run with the code of the same failure
// from a file, not with the stream's "changed" code: the bytes that did not
// come yet say nothing about the stream. Unsigned and signed mode.
TEST(StreamInstall, AFlashFailureEndsWithTheFlashsCode) {
  struct Kind {
    const char* part;
    int bit;
  };
  for (const bool keyed : {false, true}) {
    for (const Kind& k : {Kind{"ker2", 0x200}, Kind{"fs2", 0x400}}) {
      for (const bool writer : {true, false}) {
        SCOPED_TRACE(std::string(keyed ? "signed " : "") + k.part + (writer ? " writer" : " verifier"));
        UpdateCamera cam(keyed ? keyed_camera_spec(update_camera_spec(1)) : update_camera_spec(1));
        cam.put_image(update_image_spec());
        const std::string image =
            keyed ? signed_image_of(update_image_spec(), SigningLayout::stream) : image_text(cam);
        ASSERT_EQ(::unlink(cam.path(kStagedPath).c_str()), 0);
        hs_env_release(cam.env());
        const std::string old_uboot = cam.device_bytes("uboot"), old_ai = cam.device_bytes("ai");
        cam.set_faults((writer ? "pwrite " : "pread ") + cam.device(k.part) + " errno=EIO\n");
        cam.sim().feed_input(pieces_of(image, 4096));
        const Output r = run_main({"-u", "-"});
        EXPECT_EQ(r.result, (writer ? 0x800 | 10 : 12) | k.bit) << r.err;
        EXPECT_EQ(r.err.find("Image stream from standard input"), std::string::npos) << r.err;
        EXPECT_EQ(booted_value(cam, "bootargs"), bootargs_for_slot(1));
        EXPECT_EQ(booted_value(cam, kSlotIncompleteVar), "2");
        EXPECT_TRUE(cam.device_bytes("uboot") == old_uboot);
        EXPECT_TRUE(cam.device_bytes("ai") == old_ai);
      }
    }
  }
}

}  // namespace
}  // namespace upd::test
