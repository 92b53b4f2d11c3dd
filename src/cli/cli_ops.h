// The operations of other subsystems that the option scan and the run
// sequence call, gathered in one table that the command line's context
// names (cli/cli_context.h). The program's entry gives it the real ones;
// tests give it stand-ins to watch what is called, in which order and with
// which arguments.
#pragma once

#include <cstdint>

#include "common/outcome.h"
#include "engine/run_context.h"
#include "env/boot_env.h"
#include "image/update_image.h"

namespace upd {

struct CliOps {
  int (*hs_env_load)(BootEnv&);
  int (*hs_env_release)(BootEnv&);

  int (*set_sn)(BootEnv&, const char*);
  int (*set_bootargs)(BootEnv&, const char*);
  int (*set_bootcmd)(BootEnv&, const char*);
  int (*set_bootdelay)(BootEnv&, uint8_t);
  int (*set_auto_boot)(BootEnv&, uint8_t);
  int (*set_auto_dl)(BootEnv&, uint8_t);
  int (*set_pri_addr)(BootEnv&, uint32_t);
  int (*set_pri_file)(BootEnv&, const char*);
  int (*set_serverip)(BootEnv&, const char*);
  int (*set_eth0_mac)(BootEnv&, const char*);
  int (*set_eth0_ip)(BootEnv&, const char*);
  int (*set_eth0_mask)(BootEnv&, const char*);
  int (*set_eth0_gw)(BootEnv&, const char*);
  int (*set_wifi0_mac)(BootEnv&, const char*);
  int (*set_wifi0_ip)(BootEnv&, const char*);
  int (*set_wifi0_mask)(BootEnv&, const char*);
  int (*set_wifi0_gw)(BootEnv&, const char*);

  int (*switch_system)(BootEnv&, unsigned);
  int (*show_uboot_info)(const BootEnv&);
  void (*show_version_info)(const BootEnv&);

  Outcome (*pre_check)(RunContext&, const char* upfw_file);
  int (*list_upfw_info)(UpdateImage&, const char* upfw_file);
  Outcome (*analysis_img)(UpdateImage&, const char* upfw_file);
  int (*run_update)(RunContext&, const char* upfw_file);
};

// The table of the real operations.
CliOps real_cli_ops();

}  // namespace upd
