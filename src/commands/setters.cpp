#include "commands/setters.h"

#include <cstdio>

#include "env/env_store.h"

namespace upd {
namespace {

// The first control character of a value (below 0x20, or 0x7F), or -1.
// Such a byte would break the environment's entries and the kernel's
// command line that the boot loader builds from them.
int first_control_character(const char* value) {
  for (const char* p = value; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) return c;
  }
  return -1;
}

// Stores one variable. A value with a control character is refused with one
// line that says why (nothing is stored or committed); without a loaded
// environment it first says why. Either way the option's failure text
// follows.
int store(BootEnv& env, const char* name, const char* value) {
  if (const int c = first_control_character(value); c >= 0) {
    std::fprintf(stderr, "Error: the value of \"%s\" holds the control character 0x%02X; nothing stored\n",
                 name, static_cast<unsigned>(c));
    return -1;
  }
  env_report_not_loaded(env);
  return hs_setenv(env, name, value);
}

}  // namespace

int set_sn(BootEnv& env, const char* sn) { return store(env, "sn", sn); }
int set_bootargs(BootEnv& env, const char* text) { return store(env, "bootargs", text); }
int set_bootcmd(BootEnv& env, const char* text) { return store(env, "bootcmd", text); }

int set_bootdelay(BootEnv& env, uint8_t delay) {
  char text[4];
  std::snprintf(text, sizeof text, "%d", delay);
  return store(env, "bootdelay", text);
}

// Accepted for compatibility: the value stays with the option and nothing
// reads it.
int set_auto_boot(BootEnv&, uint8_t) { return 0; }
int set_auto_dl(BootEnv&, uint8_t) { return 0; }
int set_pri_addr(BootEnv&, uint32_t) { return 0; }

int set_pri_file(BootEnv& env, const char* name) { return store(env, "bootfile", name); }
int set_serverip(BootEnv& env, const char* text) { return store(env, "serverip", text); }
int set_eth0_mac(BootEnv& env, const char* text) { return store(env, "ethaddr", text); }
int set_eth0_ip(BootEnv& env, const char* text) { return store(env, "ipaddr", text); }
int set_eth0_mask(BootEnv& env, const char* text) { return store(env, "netmask", text); }
int set_eth0_gw(BootEnv& env, const char* text) { return store(env, "gateway", text); }
int set_wifi0_mac(BootEnv& env, const char* text) { return store(env, "wifimac", text); }
int set_wifi0_ip(BootEnv& env, const char* text) { return store(env, "wifiip", text); }
int set_wifi0_mask(BootEnv& env, const char* text) { return store(env, "wifinm", text); }
int set_wifi0_gw(BootEnv& env, const char* text) { return store(env, "wifigw", text); }

}  // namespace upd
