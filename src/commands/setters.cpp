#include "commands/setters.h"

#include <cstdio>

#include "env/env_store.h"

namespace upd {
namespace {

// Stores one variable; without a loaded environment it first says why the
// option's failure text will follow.
int store(const char* name, const char* value) {
  env_report_not_loaded();
  return hs_setenv(name, value);
}

}  // namespace

int set_sn(const char* sn) { return store("sn", sn); }
int set_bootargs(const char* text) { return store("bootargs", text); }
int set_bootcmd(const char* text) { return store("bootcmd", text); }

int set_bootdelay(uint8_t delay) {
  char text[4];
  std::snprintf(text, sizeof text, "%d", delay);
  return store("bootdelay", text);
}

// Accepted for compatibility: the value stays with the option and nothing
// reads it.
int set_auto_boot(uint8_t) { return 0; }
int set_auto_dl(uint8_t) { return 0; }
int set_pri_addr(uint32_t) { return 0; }

int set_pri_file(const char* name) { return store("bootfile", name); }
int set_serverip(const char* text) { return store("serverip", text); }
int set_eth0_mac(const char* text) { return store("ethaddr", text); }
int set_eth0_ip(const char* text) { return store("ipaddr", text); }
int set_eth0_mask(const char* text) { return store("netmask", text); }
int set_eth0_gw(const char* text) { return store("gateway", text); }
int set_wifi0_mac(const char* text) { return store("wifimac", text); }
int set_wifi0_ip(const char* text) { return store("wifiip", text); }
int set_wifi0_mask(const char* text) { return store("wifinm", text); }
int set_wifi0_gw(const char* text) { return store("wifigw", text); }

}  // namespace upd
