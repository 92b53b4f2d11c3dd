// --json and the progress line, on a virtual camera ready to be updated:
// the documents are parsed with nlohmann-json and checked field by field
// against the image and camera they describe; standard error, the update
// log and the flash are the same as without the options.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/json_text.h"
#include "support/camera_fixture.h"
#include "support/capture.h"
#include "support/cli_fixture.h"
#include "support/json_bytes.h"
#include "support/json_docs.h"
#include "support/sim_camera.h"
#include "cli/options.h"
#include "cli/release.h"
#include "cli/run.h"
#include "cli/run_watch.h"
#include "support/update_run_fixture.h"

namespace upd::test {
namespace {

using nlohmann::json;

Output run_main(std::vector<std::string> args) {
  Argv a(std::move(args));
  return capture([&] { return update_main(platform(), a.argc(), a.argv()); });
}

// A camera ready to be updated from slot `slot`, with the image in place
// and the directories of the update log and the write trace.
struct JsonCamera : UpdateCamera {
  explicit JsonCamera(int slot = 1) : UpdateCamera(update_camera_spec(slot)) {
    put_image(update_image_spec());
    write("/mnt/nand/keep", "");
    write("/mnt/nand3/keep", "");
  }
  // Everything an update may change: every partition and the update log.
  std::string state() const {
    std::string s;
    for (const auto& p : config().parts) s += device_bytes(p.name);
    return s + "|" + (file_exists(path("/mnt/nand/upfw.log")) ? read("/mnt/nand/upfw.log") : "-");
  }
};

uint32_t zlib_crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

json parse_only_document(const std::string& out) {
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  keep_json_document(out);  // for the schema check
  return json::parse(out);  // throws (and fails the test) on anything but one document
}

TEST(JsonOutput, UpdateResultFieldByField) {
  for (int slot : {1, 2}) {
    SCOPED_TRACE(slot);
    JsonCamera plain(slot);
    const Output without = run_main({"-u"});
    const std::string plain_state = plain.state();
    ASSERT_EQ(without.result, 0) << without.err;

    JsonCamera cam(slot);
    const Output o = run_main({"-u", "--json"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, without.err);        // standard error unchanged
    EXPECT_EQ(cam.state(), plain_state);  // flash and log as without --json
    const json doc = parse_only_document(o.out);
    ASSERT_TRUE(doc.contains("update"));
    const json& u = doc["update"];
    EXPECT_EQ(doc["code"], 0);
    EXPECT_EQ(u["code"], 0);
    EXPECT_EQ(u["message"], "update success!\n");
    EXPECT_EQ(u["refused_by_preflight"], false);
    EXPECT_EQ(u["slot_before"], slot);
    EXPECT_EQ(u["slot_after"], slot == 1 ? 2 : 1);
    const std::string other = slot == 1 ? "2" : "1";
    struct Expect {
      int index;
      const char* component;
      std::string partition;
      uint32_t padded;
    };
    const Expect expected[] = {{UPFW_BLD, "bld", "uboot", 131072},
                               {UPFW_KER, "ker", "ker" + other, 6144},
                               {UPFW_FS, "fs", "fs" + other, 10240},
                               {UPFW_AI, "ai", "ai", 4096}};
    ASSERT_EQ(u["components"].size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      const Expect& e = expected[i];
      const json& c = u["components"][i];
      SCOPED_TRACE(e.partition);
      EXPECT_EQ(c["index"], e.index);
      EXPECT_EQ(c["component"], e.component);
      EXPECT_EQ(c["partition"], e.partition);
      EXPECT_EQ(c["device"], cam.device(e.partition));
      // Pages (2048 bytes on this camera) of 0xFF are left erased.
      const std::string bytes = cam.component(e.index);
      ASSERT_EQ(bytes.size(), e.padded);
      uint64_t erased = 0;
      for (size_t at = 0; at < bytes.size(); at += 2048) {
        if (bytes.substr(at, 2048) == std::string(2048, '\xFF')) erased += 2048;
      }
      EXPECT_EQ(c["bytes_written"], e.padded - erased);
      EXPECT_EQ(c["bytes_skipped"], erased);
      EXPECT_EQ(c["readback_crc"], zlib_crc(cam.component(e.index)));
      EXPECT_EQ(c["result"], 0);
      EXPECT_GT(c["duration_us"].get<uint64_t>(), 0u);
    }
  }
}

TEST(JsonOutput, RefusalsCarryTheCodeAndMessage) {
  // The update run refuses an image without a kernel.
  JsonCamera cam;
  ImageSpec config = update_image_spec();
  component_of(config, UPFW_KER)->has_data = false;
  cam.put_image(config);
  const Output o = run_main({"--json", "-u"});
  EXPECT_EQ(o.result, -9);
  const json doc = parse_only_document(o.out);
  EXPECT_EQ(doc["code"], -9);
  EXPECT_EQ(doc["update"]["code"], -9);
  EXPECT_EQ(doc["update"]["message"], "update kernel partition faild!\n");
  EXPECT_EQ(doc["update"]["slot_before"], 1);
  EXPECT_EQ(doc["update"]["slot_after"], 1);
  EXPECT_EQ(doc["update"]["components"], json::array());

  // The pre-flight checks refuse an image of another platform.
  JsonCamera cam2;
  config = update_image_spec();
  for (auto& c : config.components) c.version = (c.version & 0x00FFFFFF) | 0x2E000000;
  cam2.put_image(config);
  const Output p = run_main({"-u", "--json"});
  EXPECT_EQ(p.result, -15);
  const json doc2 = parse_only_document(p.out);
  EXPECT_EQ(doc2["update"]["refused_by_preflight"], true);
  EXPECT_EQ(doc2["update"]["message"], "CPU not match firmware, version[45, 46], update exit.");
  EXPECT_FALSE(doc2["update"].contains("slot_before"));
}

TEST(JsonOutput, ListingOfTheImage) {
  JsonCamera cam;
  const Output o = run_main({"-l", "--json"});
  EXPECT_EQ(o.result, 0);
  const json doc = parse_only_document(o.out);
  const json l = without_iso_dates(doc["list"]);
  EXPECT_EQ(l["image"], kImagePath);
  EXPECT_EQ(l["code"], 0);
  EXPECT_EQ(l["ai_upfw_val"], kDeviceAiVal);
  // Independent decoding of the header: little-endian words at fixed offsets.
  const std::vector<uint8_t>& image = cam.image();
  auto word = [&](size_t at) {
    return uint32_t{image[at]} | uint32_t{image[at + 1]} << 8 | uint32_t{image[at + 2]} << 16 |
           uint32_t{image[at + 3]} << 24;
  };
  std::vector<int> named;
  for (int i = 0; i < 7; ++i) {
    if (image[i * 80 + 24] != 0) named.push_back(i);
  }
  ASSERT_EQ(l["entries"].size(), named.size());
  for (size_t k = 0; k < named.size(); ++k) {
    const size_t at = named[k] * 80;
    const json& e = l["entries"][k];
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["index"], named[k]);
    EXPECT_EQ(e["name"], std::string(reinterpret_cast<const char*>(&image[at + 24])));
    const bool data = word(at) != 0 && word(at + 4) != 0;
    EXPECT_EQ(e["carries_data"], data);
    if (!data) {
      EXPECT_FALSE(e.contains("offset"));
      continue;
    }
    EXPECT_EQ(e["offset"], word(at));
    EXPECT_EQ(e["size"], word(at + 4));
    EXPECT_EQ(e["addr"], word(at + 12));
    EXPECT_EQ(e["flag"], word(at + 16));
    EXPECT_EQ(e["crc32"], zlib_crc(std::string(image.begin() + word(at),
                                               image.begin() + word(at) + word(at + 4))));
    EXPECT_EQ(e["date"], "2023/10/26");
    const uint32_t v = word(at + 8);
    EXPECT_EQ(e["version"], std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 0xFF) + "." +
                                std::to_string(v >> 8 & 0xFF) + "." + std::to_string(v & 0xFF));
  }

  // A missing image: the code only, standard error as without --json.
  const Output missing = run_main({"-l", "--json", "/nothing.bin"});
  EXPECT_EQ(missing.result, -1);
  EXPECT_EQ(missing.err,
            "open output imager: No such file or directory\n"
            "List upfw /nothing.bin infomation failed!\n");
  const json m = parse_only_document(missing.out);
  EXPECT_EQ(m["list"], (json{{"image", "/nothing.bin"}, {"code", -1}}));
}

TEST(JsonOutput, VersionAndShow) {
  JsonCamera cam;
  const Output o = run_main({"-v", "--json", "--show"});
  EXPECT_EQ(o.result, 0);
  const json doc = parse_only_document(o.out);
  // Members in the order the options were met, the code last.
  std::vector<std::string> keys;
  const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(o.out);
  for (auto it = in_order.begin(); it != in_order.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "release", "version", "show", "code"}));

  const json v = without_iso_dates(doc["version"]);
  EXPECT_EQ(v["program_version"], "0.1.0.1");
  // The project's release beside the camera program's own version text.
  EXPECT_EQ(v["release"]["version"], UPDATE_PROJECT_VERSION);
  EXPECT_EQ(v["release"]["build"], release_build());
  EXPECT_EQ(v["release"].size(), 2u);
  const json expected_records = {
      {{"partition", "uboot"}, {"marker", ""}, {"version", "45.3.5.47"}, {"size", 131072},
       {"date", "2023/1/1"}},
      {{"partition", "ker1"}, {"marker", "current"}, {"version", "45.8.0.1"}, {"size", 6144},
       {"date", "2023/1/1"}},
      {{"partition", "ker2"}, {"marker", ""}, {"version", "45.8.0.1"}, {"size", 6144},
       {"date", "2023/1/1"}},
      {{"partition", "fs1"}, {"marker", "current"}, {"version", "45.8.0.1"}, {"size", 10240},
       {"date", "2023/1/1"}},
      {{"partition", "fs2"}, {"marker", ""}, {"version", "45.8.0.1"}, {"size", 10240},
       {"date", "2023/1/1"}},
      {{"partition", "ai"}, {"marker", ""}, {"version", "45.8.0.1"}, {"size", 4096},
       {"date", "2023/1/1"}},
  };
  EXPECT_EQ(v["records"], expected_records);

  const json s = without_iso_dates(doc["show"]);
  EXPECT_EQ(s["program_version"], "1.0.1");
  EXPECT_EQ(s["records"], expected_records);
  EXPECT_EQ(s["environment"]["bootdelay"], "1");
  EXPECT_EQ(s["environment"]["bootcmd"], kBootcmdKer1);
  EXPECT_EQ(s["environment"]["fs2"], record_text("fs2", kInstalledFirmware, 10240, kInstalledDate));
  ASSERT_EQ(s["mtd"].size(), cam.config().parts.size());
  for (size_t i = 0; i < cam.config().parts.size(); ++i) {
    const auto& part = cam.config().parts[i];
    const json& m = s["mtd"][i];
    EXPECT_EQ(m["device"], "mtd" + std::to_string(i));
    EXPECT_EQ(m["name"], part.name);
    EXPECT_EQ(m["size"], part.size);
    EXPECT_EQ(m["erasesize"], part.erasesize);
  }
}

// Texts that are not valid UTF-8 (environment names and values, the image
// path, the message that names it) never stop the document: each such byte
// becomes one character of U+10FE80..U+10FEFF, the document says
// "bytes_escaped", and reading the characters back gives the bytes.
TEST(JsonOutput, BytesThatAreNotUtf8AreEscapedReversibly) {
  struct Case {
    const char* what;
    std::string name, value;  // an environment entry
  };
  const Case cases[] = {
      {"a lone byte 0xFF", "v1", "a\xff" "b"},
      {"a continuation byte alone", "v2", "\x80"},
      {"a truncated sequence", "v3", "euro \xe2\x82"},
      {"an overlong slash", "v4", "\xc0\xaf"},
      {"an encoded surrogate", "v5", "\xed\xa0\x80"},
      {"above U+10FFFF", "v6", "\xf4\x90\x80\x80"},
      {"U+10FE80 itself", "v7", "\xf4\x8f\xba\x80"},
      {"a name in Latin-1", "caf\xe9", "1"},
      {"valid UTF-8 stays", "v8", "caf\xc3\xa9 \xf0\x9f\x93\xb7"},
  };
  CameraSpec config;
  for (const Case& c : cases) config.env.push_back(c.name + "=" + c.value);
  SimCamera cam(config);
  const std::string path = "/dev/shm/up\xfe" "date.bin";
  const RunResult r = run_update_sim(cam.root(), {"--json", "--show", "-l", path});
  EXPECT_EQ(r.status, 255);  // the listing fails: there is no such image
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["bytes_escaped"], true);
  EXPECT_EQ(doc.back(), -1);
  const auto& env = doc["show"]["environment"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool valid = c.name == "v8" || c.name == "caf\xe9";  // the value needs no escape
    std::string key = c.name, shown;
    for (const auto& [k, v] : env.items()) {
      if (json_bytes(k) != c.name) continue;
      key = k;
      shown = v.get<std::string>();
    }
    EXPECT_EQ(json_bytes(shown), c.value);
    EXPECT_EQ(shown == c.value, valid);
    EXPECT_EQ(key == c.name, c.name != "caf\xe9");
  }
  // The escape characters themselves, as the document carries them.
  EXPECT_EQ(env["v1"], "a\xf4\x8f\xbb\xbf" "b");
  EXPECT_EQ(env["v7"], "\xf4\x8f\xbb\xb4\xf4\x8f\xba\x8f\xf4\x8f\xba\xba\xf4\x8f\xba\x80");
  EXPECT_EQ(json_bytes(doc["list"]["image"].get<std::string>()), path);

  // The same on the pre-flight refusal of -u, and a valid document is
  // written as before, without the flag.
  const RunResult u = run_update_sim(cam.root(), {"--json", "-u", path});
  EXPECT_EQ(u.status, 255);
  EXPECT_EQ(nlohmann::ordered_json::parse(u.out)["update"]["message"], "open output imager\n");
  const RunResult plain = run_update_sim(cam.root(), {"--json", "-l"});
  EXPECT_EQ(nlohmann::ordered_json::parse(plain.out).contains("bytes_escaped"), false);
}

TEST(JsonOutput, EscapedTextReadsBackAsItsBytes) {
  // Every pair of bytes: valid UTF-8 out (the writer takes it), the bytes back.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string bytes = {static_cast<char>(a), static_cast<char>(b), 'x'};
      const std::string text = json_text(bytes);
      ASSERT_NO_THROW((void)nlohmann::json(text).dump()) << a << " " << b;
      ASSERT_EQ(json_bytes(text), bytes) << a << " " << b;
    }
  }
  // Whole sequences of 3 and 4 bytes and their damaged forms.
  for (const std::string& bytes :
       {std::string("\xe2\x82\xac"), std::string("\xf0\x9f\x93\xb7"), std::string("\xf4\x8f\xbb\xbf"),
        std::string("\xf4\x8f\xbb"), std::string("\xe0\x80\x80"), std::string("\xf8\x88\x80\x80\x80")}) {
    const std::string text = json_text(bytes);
    ASSERT_NO_THROW((void)nlohmann::json(text).dump());
    EXPECT_EQ(json_bytes(text), bytes);
  }
  bool escaped = false;
  EXPECT_EQ(json_text("caf\xc3\xa9", &escaped), "caf\xc3\xa9");
  EXPECT_FALSE(escaped);
  EXPECT_EQ(json_text("\xff", &escaped), "\xf4\x8f\xbb\xbf");
  EXPECT_TRUE(escaped);
}

TEST(ProgressLine, TextAndRateLimitOnTheFakeClock) {
  BareCamera cam;  // its clock moves 1 ms per reading
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* line = open_memstream(&buf, &len);
  CliRunWatcher w(platform(), true, line);
  w.phase_started(RunPhase::write, "ker2", 4096);  // drawn at 0 %
  w.phase_advance(2048);                           // 1 ms later: not drawn
  w.phase_advance(4096);                           // the end: drawn, 4096 bytes in 2 ms
  w.phase_ended();
  w.phase_started(RunPhase::readback, "ai", 0);
  w.phase_ended();
  std::fclose(line);
  const std::string text(buf, len);
  std::free(buf);
  auto pad = [](std::string s) {
    s.resize(kProgressWidth, ' ');
    return "\r" + s;
  };
  const std::string clear = "\r" + std::string(kProgressWidth, ' ') + "\r";
  EXPECT_EQ(text, pad("write     ker2     0%    0.0 KiB/s") + pad("write     ker2   100%    2.0 MiB/s") +
                      clear + pad("read-back ai     100%    0.0 KiB/s") + clear);
}

TEST(ProgressLine, OnlyOnATerminalOrWhenAsked) {
  // Not a terminal: the same bytes as without the option.
  JsonCamera plain;
  const Output o = run_main({"-u"});
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.err.find('\r'), std::string::npos);
  EXPECT_EQ(o.err, "update success!\n");

  JsonCamera asked;
  const Output p = run_main({"-u", "--progress"});
  // Standard output is the same (but for the address the PHY probe maps).
  const std::regex address("map_base=0x[0-9a-f]+");
  EXPECT_EQ(std::regex_replace(p.out, address, "map_base"), std::regex_replace(o.out, address, "map_base"));
  for (const char* part : {"\rverify    kernel 100%", "\rerase     ker2   100%", "\rwrite     ker2   100%",
                           "\rread-back ker2   100%", "\rwrite     uboot  100%", "\rread-back ai     100%"}) {
    EXPECT_NE(p.err.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(p.err.substr(p.err.size() - 16), "update success!\n");
}

TEST(ProgressLine, OnAPseudoTerminal) {
  JsonCamera cam;
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string seen;
  std::thread reader([&] {
    char b[4096];
    for (;;) {
      const ssize_t n = ::read(master, b, sizeof b);
      if (n <= 0) break;
      seen.append(b, static_cast<size_t>(n));
    }
  });
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(slave, 2);
  ::close(slave);
  Argv a({"-u"});
  int r = -1;
  stdout_of([&] { r = update_main(platform(), a.argc(), a.argv()); });
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);  // the last slave descriptor: the reader sees the end
  reader.join();
  ::close(master);
  EXPECT_EQ(r, 0);
  EXPECT_NE(seen.find("\rverify    rootfs 100%"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\rread-back fs2    100%"), std::string::npos) << seen;
  EXPECT_NE(seen.find("update success!"), std::string::npos) << seen;
}

}  // namespace
}  // namespace upd::test
