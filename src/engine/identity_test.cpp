// Product identity: where it comes from, how old AI codes migrate with the
// installed marker libraries, and the AI check against an image's bits.
#include "engine/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/pre_check.h"
#include "support/outcome_msg.h"
#include "support/camera_fixture.h"
#include "support/capture.h"
#include "support/identity_steps.h"
#include "support/preflight_fixture.h"
#include "env/env_store.h"
#include "support/env_copy.h"

namespace upd::test {
namespace {

const std::string kId40 = "QVD47K6101TB107E0X1040900000001C12345678";
const char* const kLibA = "/opt/app/libs/libkarnet.so";
const char* const kLibB = "/opt/app/libs/libtovrin_arm.so.3.1.4417";
const char* const kLibC = "/opt/app/libs/libselvo_lib.so";
const char* const kFace = "/opt/app/libs/libquenfa.so";

// An identity with the capability character and the AI code set.
std::string ai_id(char capability, const char* code) {
  return id_with({{19, capability}, {26, code[0]}, {27, code[1]}});
}

class Identity : public CameraFixture {
 protected:
  // A camera with the given environment entries and EEPROM contents, its
  // environment loaded.
  void make(std::vector<std::string> entries, const std::string& eeprom = "",
            std::initializer_list<const char*> libs = {}) {
    if (loaded_) hs_env_release(env());
    CameraSpec config = preflight_camera_spec();
    entries.insert(entries.begin(), record_entry("fs1", ver(7, 0, 77), day(2020, 1, 1)));
    config.env = entries;
    config.eeprom = eeprom;
    make_camera(config);
    for (const char* lib : libs) cam_->write(lib, "");
    ASSERT_EQ(hs_env_load(env()), 0);
    loaded_ = true;
  }
  void TearDown() override {
    if (loaded_) hs_env_release(env());
  }
  // "chipinfo" in memory and in the current copy on flash.
  std::string stored() const {
    const char* v = hs_getenv(env(), "chipinfo");
    return v == nullptr ? "<unset>" : v;
  }
  std::string on_flash() const { return parse_env_copy(cam_->device_bytes("env1")).get("chipinfo"); }

  bool loaded_ = false;
};

TEST_F(Identity, SourcesInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string eeprom;
    std::string id, out, stored;
    unsigned long slave;  // the EEPROM was selected (0: never opened)
  };
  const std::string eeprom = kId40.substr(0, 32) + "tail beyond register 31";
  const Case cases[] = {
      {"environment, cut to 32", {"chipinfo=" + kId40}, eeprom, kId40.substr(0, 32), "", "",
       0},
      {"empty environment value", {"chipinfo="}, eeprom, "", "", "", 0},
      {"EEPROM, stored", {}, eeprom, kId40.substr(0, 32), "", kId40.substr(0, 32), 0xA0},
      {"EEPROM with a zero byte", {}, std::string("QVD47\0K6301", 11) + std::string(21, 'x'),
       "QVD47", "", "QVD47", 0xA0},
      {"EEPROM too short", {}, "QVD47K6301", kPlainId, "dm2016 read addr 0xa error. \n", "<unset>",
       0xA0},
      {"no EEPROM", {}, "", kPlainId,
       "Unable to open i2c bus 2!!!\ndm2016 read addr 0x0 error. \n", "<unset>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(c.env, c.eeprom);
    char id[kChipinfoBufferSize] = {};
    int rc = 1;
    const std::string out = stdout_of([&] { rc = get_chipinfo(env(), id); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(id), c.id);
    EXPECT_EQ(out, c.out);
    if (c.env.empty()) {
      EXPECT_EQ(stored(), c.stored);
      EXPECT_EQ(on_flash(), c.stored);
    }
    EXPECT_EQ(cam_->sim().i2c_slave(), c.slave);
  }
  char* none = nullptr;
  EXPECT_EQ(get_chipinfo(env(), none), -1);
}

// An EEPROM identity that cannot be stored is not used: the pre-flight
// refuses instead of going on with an identity no gate would know.
TEST_F(Identity, EepromIdentityThatCannotBeStored) {
  const std::string kCommitFailed =
      "MTD erase error on /dev/mtd2: Input/output error\nError: can't write fw_env to flash\n";
  make({}, kPlainId);
  cam_->set_faults("erase /dev/mtd1\nerase /dev/mtd2\n");
  cam_->write("/dev/shm/updateFM.bin", header_image(ver(8, 0, 2), day(2022, 1, 1), 0, 0));
  char msg[kResultMsgSize] = {};
  const Captured c =
      capture_output([&] { EXPECT_EQ(into_msg(UPFW_pre_check(run(), "/dev/shm/updateFM.bin"), msg), -1); });
  const std::string& out = c.out;
  const std::string& err = c.err;
  EXPECT_EQ(std::string(msg), "Can't read chipinfo.\n");
  EXPECT_EQ(err, kCommitFailed + "Can't read chipinfo.\n: Input/output error\n");
  EXPECT_EQ(out.find("product="), std::string::npos) << out;
  EXPECT_EQ(on_flash(), "<unset>");

  make({}, kPlainId);
  cam_->set_faults("erase /dev/mtd1\nerase /dev/mtd2\n");
  char id[kChipinfoBufferSize] = {};
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(get_chipinfo(env(), id), -1); }), kCommitFailed);
  EXPECT_EQ(std::string(id), "");

  // Without an environment at all, the same.
  hs_env_release(env());
  loaded_ = false;
  EXPECT_EQ(get_chipinfo(env(), id), -1);
  EXPECT_EQ(std::string(id), "");
}

TEST_F(Identity, SaveReadsBack) {
  make({});
  EXPECT_EQ(save_chipinfo(env(), kPlainId.c_str()), 0);
  EXPECT_EQ(on_flash(), kPlainId);
  EXPECT_EQ(save_chipinfo(env(), nullptr), -1);
}

// Every row of the AI table: the code's bit decides; a code of no row is
// refused only by an image with bit 4.
TEST_F(Identity, AiTable) {
  struct Case {
    char capability;
    const char* code;
    int bit;  // -1: no row
  };
  const Case cases[] = {
      {'4', "00", 4}, {'0', "00", -1}, {'4', "10", 0}, {'0', "1A", 3}, {'4', "1B", 2},
      {'4', "1C", 1}, {'4', "1D", 7},  {'4', "2A", 6}, {'4', "99", -1}, {'4', "1E", -1},
  };
  make({});
  for (const Case& c : cases) {
    for (const bool only_bit : {true, false}) {
      const uint64_t bit = uint64_t{1} << (c.bit < 0 ? 4 : c.bit);
      img_header header{};
      header.ai_upfw_val = only_bit ? bit : ~bit;
      std::string id = ai_id(c.capability, c.code);
      SCOPED_TRACE(id + (only_bit ? " only its bit" : " all but its bit"));
      int rc = 99;
      const std::string out = stdout_of([&] { rc = check_ai_upfw(env(), &header, id.data()); });
      EXPECT_EQ(rc, (c.bit < 0) == only_bit ? -1 : 0);
      EXPECT_EQ(out.rfind("====ai_upfw_val=" + std::to_string(static_cast<int64_t>(header.ai_upfw_val)) +
                              "======\n",
                          0),
                0u)
          << out;
    }
  }
  // No bits at all: refused exactly where the code has a bit.
  img_header none{};
  std::string id = ai_id('4', "1D");
  stdout_of([&] { EXPECT_EQ(check_ai_upfw(env(), &none, id.data()), -1); });
  id = ai_id('4', "77");
  stdout_of([&] { EXPECT_EQ(check_ai_upfw(env(), &none, id.data()), 0); });
}

// The capability character is read two ways: the migration takes 'C' as
// 19 (bit 2 clear: only the facial-recognition library counts), the AI
// check as 12 (bit 2 set: "00" stands for bit 4).
TEST_F(Identity, CapabilityCharacterTwoReadings) {
  make({}, "", {kLibA});
  std::string id = ai_id('C', "00");
  img_header header{};
  header.ai_upfw_val = 0x10;
  const std::string out =
      stdout_of([&] { EXPECT_EQ(check_ai_upfw(env(), &header, id.data()), 0); });
  EXPECT_EQ(id, ai_id('C', "00"));
  EXPECT_EQ(out, "====ai_upfw_val=16======\n====update=chipinfo=" + id + "======\n");
  header.ai_upfw_val = 0xEF;
  stdout_of([&] { EXPECT_EQ(check_ai_upfw(env(), &header, id.data()), -1); });
}

TEST_F(Identity, MigrationWithMarkerLibraries) {
  struct Case {
    const char* what;
    std::string before;
    std::vector<const char*> libs;
    std::string after;
    bool stored;
  };
  const Case cases[] = {
      {"20 becomes 1C", ai_id('4', "20"), {}, ai_id('4', "1C"), true},
      {"30 becomes 1B", ai_id('5', "30"), {kLibC}, ai_id('5', "1B"), true},
      {"00 with kind A", ai_id('4', "00"), {kLibA, kLibB, kLibC}, ai_id('4', "1C"), true},
      {"00 with kind B", ai_id('6', "00"), {kLibB, kLibC, kFace}, ai_id('6', "1B"), true},
      {"00 with kind C", ai_id('7', "00"), {kLibC}, ai_id('7', "10"), true},
      {"00 without plate library", ai_id('4', "00"), {kFace}, ai_id('4', "00"), false},
      {"other code kept", ai_id('4', "1D"), {kLibA}, ai_id('4', "1D"), false},
      {"face library", ai_id('0', "1C"), {kFace, kLibA}, ai_id('0', "2A"), true},
      {"no face library: stored all the same", ai_id('3', "00"), {kLibA}, ai_id('3', "00"), true},
      {"C reads as 19", ai_id('C', "20"), {kLibA}, ai_id('C', "20"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make({}, "", {});
    for (const char* lib : c.libs) cam_->write(lib, "");
    std::string id = c.before;
    const std::string out = stdout_of([&] { EXPECT_EQ(update_ai_chipinfo(env(), id.data()), 0); });
    EXPECT_EQ(id, c.after);
    EXPECT_EQ(out, c.stored ? "====update=chipinfo=" + c.after + "======\n" : "");
    EXPECT_EQ(on_flash(), c.stored ? c.after : "<unset>");
  }
}

// A camera whose EEPROM cannot be read runs on the built-in default and
// stores it; its "00" without capability is refused only by bit 4, and
// with the facial-recognition library it becomes "2A" (bit 6).
TEST_F(Identity, DefaultIdentityThroughPreCheck) {
  struct Case {
    uint64_t ai;
    bool face;
    int code;
    std::string id;
  };
  const Case cases[] = {
      {0x10, false, -1, kPlainId},
      {0xEF, false, 0, kPlainId},
      {0x40, true, 0, ai_id('0', "2A")},
      {0xBF, true, -1, ai_id('0', "2A")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ai);
    make({}, "");
    if (c.face) cam_->write(kFace, "");
    cam_->write("/dev/shm/updateFM.bin", header_image(ver(8, 0, 2), day(2022, 1, 1), 0, c.ai));
    char msg[kResultMsgSize] = {};
    capture_output([&] { EXPECT_EQ(into_msg(UPFW_pre_check(run(), "/dev/shm/updateFM.bin"), msg), c.code); });
    EXPECT_EQ(std::string(msg), c.code == 0 ? "" : "Firmware Update AI Failed!\n");
    EXPECT_EQ(on_flash(), c.id);
  }
}

}  // namespace
}  // namespace upd::test
