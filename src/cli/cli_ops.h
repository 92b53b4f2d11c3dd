// The operations of other subsystems that the option scan and the run
// sequence call, gathered in one table. The program uses the real ones;
// tests put stand-ins in their place to watch what is called, in which
// order and with which arguments.
#pragma once

#include <cstdint>

namespace upd {

struct CliOps {
  int (*hs_env_load)();
  int (*hs_env_release)();

  int (*set_sn)(const char*);
  int (*set_bootargs)(const char*);
  int (*set_bootcmd)(const char*);
  int (*set_bootdelay)(uint8_t);
  int (*set_auto_boot)(uint8_t);
  int (*set_auto_dl)(uint8_t);
  int (*set_pri_addr)(uint32_t);
  int (*set_pri_file)(const char*);
  int (*set_serverip)(const char*);
  int (*set_eth0_mac)(const char*);
  int (*set_eth0_ip)(const char*);
  int (*set_eth0_mask)(const char*);
  int (*set_eth0_gw)(const char*);
  int (*set_wifi0_mac)(const char*);
  int (*set_wifi0_ip)(const char*);
  int (*set_wifi0_mask)(const char*);
  int (*set_wifi0_gw)(const char*);

  int (*switch_system)(unsigned);
  int (*show_uboot_info)();
  void (*show_version_info)();

  int (*pre_check)(const char* upfw_file, char* result_msg);
  int (*list_upfw_info)(const char* upfw_file);
  int (*analysis_img)(const char* upfw_file, char* result_msg);
  int (*run_update)(const char* upfw_file);
};

// The table in use (the real operations unless a test changed it).
CliOps& cli_ops();

}  // namespace upd
