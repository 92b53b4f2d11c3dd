/*
 * Builds the table of real operations that the option scan and run sequence call through the
 * command line's context, with one entry per subsystem function.
 */
#include "cli/cli_ops.h"

#include "commands/info_display.h"
#include "commands/setters.h"
#include "commands/switch_system.h"
#include "engine/pre_check.h"
#include "engine/update_run.h"
#include "env/env_store.h"
#include "image/extract.h"
#include "image/header_info.h"

namespace upd {

// Returns a fresh table by value; CliContext keeps its own copy, so changing one table later
// leaves a context already built unchanged.
CliOps real_cli_ops() {
  // The braces null every pointer first, so a member added to CliOps but not assigned below stays
  // null rather than indeterminate.
  CliOps ops{};
  ops.hs_env_load = hs_env_load;
  ops.hs_env_release = hs_env_release;
  ops.set_sn = set_sn;
  ops.set_bootargs = set_bootargs;
  ops.set_bootcmd = set_bootcmd;
  ops.set_bootdelay = set_bootdelay;
  ops.set_auto_boot = set_auto_boot;
  ops.set_auto_dl = set_auto_dl;
  ops.set_pri_addr = set_pri_addr;
  ops.set_pri_file = set_pri_file;
  ops.set_serverip = set_serverip;
  ops.set_eth0_mac = set_eth0_mac;
  ops.set_eth0_ip = set_eth0_ip;
  ops.set_eth0_mask = set_eth0_mask;
  ops.set_eth0_gw = set_eth0_gw;
  ops.set_wifi0_mac = set_wifi0_mac;
  ops.set_wifi0_ip = set_wifi0_ip;
  ops.set_wifi0_mask = set_wifi0_mask;
  ops.set_wifi0_gw = set_wifi0_gw;
  ops.switch_system = switch_system;
  ops.show_uboot_info = show_uboot_info;
  ops.show_version_info = show_version_info;
  ops.pre_check = UPFW_pre_check;
  ops.list_upfw_info = list_upfw_info;
  ops.analysis_img = analysis_img;
  ops.run_update = UPFW_run_update;
  return ops;
}

}  // namespace upd
