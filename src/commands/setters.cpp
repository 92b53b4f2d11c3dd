#include "commands/setters.h"

#include <cstdio>

#include "env/env_store.h"

namespace upd {

int set_sn(const char* sn) { return hs_setenv("sn", sn); }
int set_bootargs(const char* text) { return hs_setenv("bootargs", text); }
int set_bootcmd(const char* text) { return hs_setenv("bootcmd", text); }

int set_bootdelay(uint8_t delay) {
  char text[4];
  std::snprintf(text, sizeof text, "%d", delay);
  return hs_setenv("bootdelay", text);
}

// Accepted for compatibility: the value stays with the option and nothing
// reads it.
int set_auto_boot(uint8_t) { return 0; }
int set_auto_dl(uint8_t) { return 0; }
int set_pri_addr(uint32_t) { return 0; }

int set_pri_file(const char* name) { return hs_setenv("bootfile", name); }
int set_serverip(const char* text) { return hs_setenv("serverip", text); }
int set_eth0_mac(const char* text) { return hs_setenv("ethaddr", text); }
int set_eth0_ip(const char* text) { return hs_setenv("ipaddr", text); }
int set_eth0_mask(const char* text) { return hs_setenv("netmask", text); }
int set_eth0_gw(const char* text) { return hs_setenv("gateway", text); }
int set_wifi0_mac(const char* text) { return hs_setenv("wifimac", text); }
int set_wifi0_ip(const char* text) { return hs_setenv("wifiip", text); }
int set_wifi0_mask(const char* text) { return hs_setenv("wifinm", text); }
int set_wifi0_gw(const char* text) { return hs_setenv("wifigw", text); }

}  // namespace upd
