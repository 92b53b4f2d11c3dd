#include "fuzz/fuzz_targets.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_context.h"
#include "cli/json_report.h"
#include "cli/options.h"
#include "engine/system_facts.h"
#include "engine/system_prep.h"
#include "env/env_store.h"
#include "env/fw_records.h"
#include "image/extract.h"
#include "image/header_info.h"
#include "image/signature.h"
#include "image/signed_image.h"
#include "image/verify.h"
#include "platform/platform.h"
#include "platform/sim/boot_loader_env.h"
#include "support/env_probe.h"
#include "support/json_bytes.h"
#include "support/option_tables.h"

namespace upd::fuzz {
namespace {

using test::env_current_copy;

ViolationHandler g_violation_handler = nullptr;

void check(bool holds, const char* what) {
  if (!holds) violation(what);
}

CameraSpec fuzz_camera_spec() {
  CameraSpec config = test::small_camera_spec(16384, 4);
  const CameraSpec full;
  for (const char* env : {"env1", "env2"}) *config.part(env) = *full.part(env);
  config.mounts = {"/mnt/nand4", "/mnt/nand5"};
  return config;
}

// The input cut into pieces at NUL bytes (at most `max` pieces; the last
// one keeps the rest, NULs included).
std::vector<std::string> split_at_nul(const uint8_t* data, size_t size, size_t max) {
  std::vector<std::string> parts;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (parts.size() + 1 < max) {
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    if (nul == nullptr) break;
    parts.emplace_back(p, nul);
    p = nul + 1;
  }
  parts.emplace_back(p, end);
  return parts;
}

// One environment copy image: the data area from `data`, the rest zero,
// the right CRC when `valid` (a wrong one otherwise).
std::string env_copy_image(const std::string& data, uint8_t flag, bool valid) {
  std::string image(kEnvCopySize, '\0');
  std::memcpy(&image[kEnvHeaderSize], data.data(), std::min<size_t>(data.size(), kEnvDataSize));
  uint32_t crc = bootenv::crc(reinterpret_cast<const uint8_t*>(image.data()) + kEnvHeaderSize,
                              kEnvDataSize);
  if (!valid) crc = ~crc;
  for (int i = 0; i < 4; ++i) image[i] = static_cast<char>(crc >> (8 * i));
  image[4] = static_cast<char>(flag);
  return image;
}

void set_env_type(FuzzCamera& cam, bool nor) {
  const std::string info = nor ? "type=3\nerasesize=524288\nwritesize=1\noobsize=0\n"
                               : "type=4\nerasesize=524288\nwritesize=2048\noobsize=64\n";
  for (const char* env : {"env1", "env2"}) cam.write(cam.device(env) + ".info", info);
}

// The environment as the virtual camera's boot loader reads it from flash,
// compared with the store's loaded image: the copy the store works on must
// be the one a boot takes (`store_copy_is_booted`: right after a load, and
// after a commit on NAND; a commit on NOR marks the store's copy obsolete,
// so a boot takes the other one), and every variable named in the booted
// entries, `name` and a few fixed ones must have the same value in both.
void agree_with_boot_loader(FuzzCamera& cam, uint8_t type, const std::string& name,
                            bool store_copy_is_booted) {
  const bootenv::Copy c0 = bootenv::read_copy(cam.device_bytes("env1", 0, bootenv::kCopyBytes));
  const bootenv::Copy c1 = bootenv::read_copy(cam.device_bytes("env2", 0, bootenv::kCopyBytes));
  const int boot = bootenv::choose(c0, type, c1, type);
  check(boot != -2, "the boot loader refuses devices the store loaded");
  const int store = env_current_copy(cam.env());
  const int expected = boot < 0 ? 0 : store_copy_is_booted ? boot : 1 - boot;
  check(store == expected, "the store and the boot loader choose different copies");
  const std::vector<std::string> entries = bootenv::booted_entries(c0, c1, boot);
  std::vector<std::string> names = {name, "bootargs", "bootcmd", "bootdelay", "fuzz"};
  for (size_t i = 0; i < entries.size() && i < 32; ++i) {
    names.push_back(entries[i].substr(0, entries[i].find('=')));
  }
  for (const std::string& n : names) {
    const char* mine = hs_getenv(cam.env(), n.c_str());
    const std::optional<std::string> theirs = bootenv::value_of(entries, n);
    check((mine != nullptr) == theirs.has_value() && (mine == nullptr || *theirs == mine),
          "the store and the boot loader give a variable different values");
  }
}

// After a successful commit both copies hold the same entries with good
// CRCs, and their flags are those of a commit: on NAND the store's copy one
// count ahead of the other, on NOR the other copy live and the store's
// stale.
void commit_left_both_copies(FuzzCamera& cam, bool nor) {
  const bootenv::Copy c[2] = {
      bootenv::read_copy(cam.device_bytes("env1", 0, bootenv::kCopyBytes)),
      bootenv::read_copy(cam.device_bytes("env2", 0, bootenv::kCopyBytes))};
  check(c[0].crc_ok && c[1].crc_ok, "a commit left a copy with a bad CRC");
  check(c[0].entries == c[1].entries, "a commit left the copies with different entries");
  const int cur = env_current_copy(cam.env());
  check(cur == 0 || cur == 1, "no current copy after a commit");
  if (cur != 0 && cur != 1) return;
  const uint8_t mine = c[cur].flag, other = c[1 - cur].flag;
  if (nor) {
    check(other == 1 && mine == 0, "a NOR commit left the wrong flags");
  } else {
    check(mine == static_cast<uint8_t>(other + 1), "a NAND commit left the wrong counters");
  }
}

}  // namespace

void set_violation_handler(ViolationHandler handler) { g_violation_handler = handler; }

void violation(const char* what) {
  if (g_violation_handler != nullptr) {
    g_violation_handler(what);
    return;
  }
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

FuzzCamera::FuzzCamera() : SimCamera(fuzz_camera_spec()) {}

int fuzz_image(FuzzCamera& cam, const uint8_t* data, size_t size) {
  cam.clear_logs();
  cam.write(kDefaultUpfwFile, std::string(reinterpret_cast<const char*>(data), size));
  UpdateImage& image = cam.run().image;
  img_header header;
  image_get_header_info(image, kDefaultUpfwFile, &header);
  list_upfw_info(image, kDefaultUpfwFile);
  check_img_crc(image, kDefaultUpfwFile);
  const Outcome analysis = analysis_img(image, kDefaultUpfwFile);
  check(analysis.message.size() < kOutcomeMessageSize, "the analysis message is too long for the log");
  return 0;
}

// Input: control byte (bit 0/1: copy 1/2 has its right CRC, bit 2: commit
// a change, bit 3: NOR devices), the two flag bytes, the split byte, then
// the two data areas.
int fuzz_env(FuzzCamera& cam, const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  cam.clear_logs();
  const uint8_t control = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 4), size - 4);
  const size_t cut = rest.size() * data[3] / 256;
  const std::string image0 = env_copy_image(rest.substr(0, cut), data[1], control & 1);
  const std::string image1 = env_copy_image(rest.substr(cut), data[2], control & 2);
  const bool nor = control & 8;
  set_env_type(cam, nor);
  cam.put_device_bytes("env1", 0, image0);
  cam.put_device_bytes("env2", 0, image1);

  // The name of the first entry of copy 1 (bounded), for lookups and a change.
  std::string name = rest.substr(0, std::min<size_t>(cut, 40));
  name = name.substr(0, name.find_first_of(std::string("=\0", 2)));
  const uint8_t type = nor ? bootenv::kNor : bootenv::kNand;
  if (hs_env_load(cam.env()) == 0) agree_with_boot_loader(cam, type, name, true);
  hs_getenv(cam.env(), name.c_str());
  hs_getenv(cam.env(), "bootargs");
  hs_printenv(cam.env());
  part_table table;
  flprog_get_part_table(cam.env(), &table);
  check(table.bootargs[kBootStringSize - 1] == '\0' && table.bootcmd[kBootStringSize - 1] == '\0',
        "a boot string of the part table is not terminated");
  env_put(cam.env(), name.c_str(), "value");
  env_put(cam.env(), "bootdelay", name.c_str());
  if (control & 4) {
    const bool stored = hs_setenv(cam.env(), "fuzz", name.c_str()) == 0;
    if (stored) {
      commit_left_both_copies(cam, nor);
      agree_with_boot_loader(cam, type, name, !nor);
    }
    if (flprog_set_boot_args(cam.env(), &table) == 0 && stored) {
      agree_with_boot_loader(cam, type, name, !nor);
    }
  }
  hs_env_release(cam.env());
  set_env_type(cam, false);
  return 0;
}

int fuzz_fw_record(FuzzCamera&, const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  part_info info;
  fw_record_parse(text.c_str(), &info);
  check(info.name[kPartNameSize - 1] == '\0', "a parsed record name is not terminated");
  if (info.name[0] == '\0') return 0;
  // A parsed record formats to a text that parses to the same record.
  char formatted[kFwRecordTextSize];
  fw_record_format(info, formatted);
  part_info again;
  fw_record_parse(formatted, &again);
  check(std::memcmp(&info, &again, sizeof info) == 0, "a formatted record parses differently");
  return 0;
}

int fuzz_options(FuzzCamera& cam, const uint8_t* data, size_t size) {
  static const std::string env1 = cam.device_bytes("env1", 0, kEnvEraseSize);
  static const std::string env2 = cam.device_bytes("env2", 0, kEnvEraseSize);
  static const std::string cmdline = cam.read("/proc/cmdline");
  cam.clear_logs();
  std::vector<std::string> args = split_at_nul(data, size, 64);
  args.insert(args.begin(), "update");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  optind = 0;  // getopt_long starts afresh
  hs_env_load(cam.env());
  CliContext ctx(cam.run().platform, cam.env(), cam.run().image, cam.flash_counts(),
                 real_cli_ops());
  scan_options(ctx, static_cast<int>(args.size()), argv.data());
  const RunOptions& o = ctx.options;
  check(o.upfw_file[kUpfwFileSize - 1] == '\0' && o.arg_sn[kSnSize - 1] == '\0' &&
            o.arg_boot_text[kBootTextSize - 1] == '\0' &&
            o.arg_pri_file[kPriFileSize - 1] == '\0',
        "an option buffer is not terminated");
  hs_env_release(cam.env());
  std::fflush(stdout);
  // The next input finds the same camera.
  cam.put_device_bytes("env1", 0, env1);
  cam.put_device_bytes("env2", 0, env2);
  cam.write("/proc/cmdline", cmdline);
  return 0;
}

int fuzz_kernel_views(FuzzCamera& cam, const uint8_t* data, size_t size) {
  cam.clear_logs();
  const std::vector<std::string> views = split_at_nul(data, size, 3);
  cam.write("/proc/cmdline", views[0]);
  cam.write("/proc/mtd", views.size() > 1 ? views[1] : "");
  cam.write("/proc/mounts", views.size() > 2 ? views[2] : "");
  const int slot = get_active_slot(platform());
  check(slot == 1 || slot == 2 || slot == -1, "the running slot is not 1, 2 or -1");
  mtd_dev table[kPartCount];
  if (get_mtd_info(platform(), table) == 0) {
    for (const auto& d : table) {
      check(strnlen(d.dev, sizeof d.dev) < sizeof d.dev, "an MTD device path is not terminated");
    }
  }
  std::vector<std::string> dirs;
  platform().read_mount_dirs("/proc/mounts", &dirs);
  umount_ai_part(platform());
  return 0;
}

}  // namespace upd::fuzz

namespace upd::fuzz {

// The public key the seed inputs of corpus/signature are signed with (its
// private key signed them once and is not kept).
constexpr char kFuzzPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAITWN9f+cbOUKHQ/YBeB1xjRgV/qB1avPqArk1H4hJOM=\n"
    "-----END PUBLIC KEY-----\n";

int fuzz_signature(FuzzCamera& cam, const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  uint8_t key[kEd25519PublicKeySize];
  std::string why;
  parse_public_key_pem(bytes, key, &why);
  parse_private_key_pem(bytes, key, &why);
  Trailer parsed;
  parse_trailer(data, size, size, &parsed, &why);
  if (size >= kSignatureBlockSize) parse_signature_block(data, &parsed, &why);

  cam.write("/etc/update/keys/fuzz.pem", kFuzzPublicKey);
  cam.write(kDefaultUpfwFile, bytes);
  {
    ImageUse use(cam.run().image, kDefaultUpfwFile);
    if (!use.ok()) std::abort();
    bool signed_mode = false;
    img_header header;
    Trailer trailer;
    signed_mode_gate(cam.run().image, use.source(), &signed_mode, &header, &trailer);
    if (!signed_mode) std::abort();
  }
  signature_listing_line(cam.run().image, kDefaultUpfwFile);
  platform().unlink("/etc/update/keys/fuzz.pem");
  return 0;
}

}  // namespace upd::fuzz

namespace upd::fuzz {

namespace {

// The environment's entries as written into a data area: the first entry
// of each name, up to the first empty entry.
std::vector<std::pair<std::string, std::string>> first_entries(const std::string& area) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (size_t at = 0; at < area.size() && area[at] != '\0';) {
    const size_t end = std::min(area.find('\0', at), area.size());
    const std::string e = area.substr(at, end - at);
    const size_t eq = e.find('=');
    const std::string name = e.substr(0, eq);
    const bool seen = std::any_of(entries.begin(), entries.end(),
                                  [&](const auto& p) { return p.first == name; });
    if (!seen) entries.emplace_back(name, eq == std::string::npos ? "" : e.substr(eq + 1));
    at = end + 1;
  }
  return entries;
}

// The document's texts against the bytes they came from.
void check_json_document(const std::string& text, const std::string& area,
                         const std::vector<std::string>& texts, int code) {
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    violation("the --json document does not parse as JSON");
    return;
  }
  check(doc.is_object() && doc.back() == code, "the --json document does not end with its code");
  const auto& env = doc["show"]["environment"];
  if (env.is_object()) {
    for (const auto& [name, value] : first_entries(area)) {
      bool found = false;
      for (const auto& [key, v] : env.items()) {
        if (test::json_bytes(key) != name) continue;
        found = true;
        check(v.is_string() && test::json_bytes(v.get<std::string>()) == value,
              "an environment value does not read back as its bytes");
      }
      check(found, "an environment name does not read back as its bytes");
    }
  }
  if (texts.empty()) return;
  const std::string& last = texts.back();
  check(test::json_bytes(doc["plan"]["image"].get<std::string>()) == last &&
            test::json_bytes(doc["plan"]["message"].get<std::string>()) == last &&
            test::json_bytes(doc["list"]["image"].get<std::string>()) == last,
        "a path or message does not read back as its bytes");
}

}  // namespace

int fuzz_json(FuzzCamera& cam, const uint8_t* data, size_t size) {
  static const std::string env1 = cam.device_bytes("env1", 0, kEnvEraseSize);
  static const std::string env2 = cam.device_bytes("env2", 0, kEnvEraseSize);
  if (size == 0) return 0;
  // The first byte: how many texts (paths, messages) come before the
  // environment's data area, each ended by a NUL.
  const size_t count = data[0] % 8;
  std::vector<std::string> texts = split_at_nul(data + 1, size - 1, count + 1);
  const std::string area = texts.back();
  texts.pop_back();
  const std::string copy = env_copy_image(area, 1, true);
  cam.put_device_bytes("env1", 0, copy);
  cam.put_device_bytes("env2", 0, copy);

  hs_env_load(cam.env());
  JsonReport json;
  json_add_version_info(json, cam.env());
  json_add_uboot_info(json, cam.env());
  RunRecord run;
  run.started = true;
  for (const std::string& t : texts) {
    json_add_list(json, cam.run().image, t.c_str(), -1);
    run.components.push_back({UPFW_KER, t, t});
    json_add_update(json, -1, t.c_str(), false, run);
    json_add_plan(json, t.c_str(), -1, t.c_str(), true, nullptr);
  }
  const int code = texts.empty() ? 0 : -1;
  check_json_document(json_document(json, code), area, texts, code);
  hs_env_release(cam.env());
  cam.put_device_bytes("env1", 0, env1);
  cam.put_device_bytes("env2", 0, env2);
  return 0;
}

}  // namespace upd::fuzz
