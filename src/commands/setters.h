// Options that set one boot-environment variable. Each stores its variable
// with hs_setenv (committed to both copies at once) and returns 0, or
// non-zero when that failed. set_auto_boot, set_auto_dl and set_pri_addr
// change nothing and always return 0. A text whose value holds a control
// character (below 0x20, or 0x7F: a line end, a tab, an escape...) is
// refused before anything is stored: one line on standard error names the
// variable and the character, and the setter returns -1.
#pragma once

#include <cstdint>

#include "env/boot_env.h"

namespace upd {

int set_sn(BootEnv& env, const char* sn);              // "sn"
int set_bootargs(BootEnv& env, const char* text);      // "bootargs" (options cmdline and bootargs)
int set_bootcmd(BootEnv& env, const char* text);       // "bootcmd"
int set_bootdelay(BootEnv& env, uint8_t delay);        // "bootdelay", as unsigned decimal text
int set_auto_boot(BootEnv& env, uint8_t value);
int set_auto_dl(BootEnv& env, uint8_t value);
int set_pri_addr(BootEnv& env, uint32_t value);
int set_pri_file(BootEnv& env, const char* name);      // "bootfile"
int set_serverip(BootEnv& env, const char* text);      // "serverip"
int set_eth0_mac(BootEnv& env, const char* text);      // "ethaddr"
int set_eth0_ip(BootEnv& env, const char* text);       // "ipaddr"
int set_eth0_mask(BootEnv& env, const char* text);     // "netmask"
int set_eth0_gw(BootEnv& env, const char* text);       // "gateway"
int set_wifi0_mac(BootEnv& env, const char* text);     // "wifimac"
int set_wifi0_ip(BootEnv& env, const char* text);      // "wifiip"
int set_wifi0_mask(BootEnv& env, const char* text);    // "wifinm"
int set_wifi0_gw(BootEnv& env, const char* text);      // "wifigw"

}  // namespace upd
