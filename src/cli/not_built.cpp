// Stand-ins for operations of subsystems that this build does not contain
// yet. Each one says so on standard error and fails, so that nothing
// pretends to have worked. They are weak: a subsystem that brings the real
// operation deletes its line here.
#include <cstdint>
#include <cstdio>

#include "commands/info_display.h"
#include "commands/setters.h"
#include "commands/switch_system.h"
#include "engine/pre_check.h"
#include "engine/update_run.h"
#include "image/extract.h"

#define UPD_NOT_BUILT __attribute__((weak))

namespace upd {
namespace {
int not_available(const char* name) {
  std::fprintf(stderr, "%s: not available in this build\n", name);
  return -1;
}
}  // namespace

UPD_NOT_BUILT int set_sn(const char*) { return not_available("set_sn"); }
UPD_NOT_BUILT int set_bootargs(const char*) { return not_available("set_bootargs"); }
UPD_NOT_BUILT int set_bootcmd(const char*) { return not_available("set_bootcmd"); }
UPD_NOT_BUILT int set_bootdelay(uint8_t) { return not_available("set_bootdelay"); }
UPD_NOT_BUILT int set_auto_boot(uint8_t) { return not_available("set_auto_boot"); }
UPD_NOT_BUILT int set_auto_dl(uint8_t) { return not_available("set_auto_dl"); }
UPD_NOT_BUILT int set_pri_addr(uint32_t) { return not_available("set_pri_addr"); }
UPD_NOT_BUILT int set_pri_file(const char*) { return not_available("set_pri_file"); }
UPD_NOT_BUILT int set_serverip(const char*) { return not_available("set_serverip"); }
UPD_NOT_BUILT int set_eth0_mac(const char*) { return not_available("set_eth0_mac"); }
UPD_NOT_BUILT int set_eth0_ip(const char*) { return not_available("set_eth0_ip"); }
UPD_NOT_BUILT int set_eth0_mask(const char*) { return not_available("set_eth0_mask"); }
UPD_NOT_BUILT int set_eth0_gw(const char*) { return not_available("set_eth0_gw"); }
UPD_NOT_BUILT int set_wifi0_mac(const char*) { return not_available("set_wifi0_mac"); }
UPD_NOT_BUILT int set_wifi0_ip(const char*) { return not_available("set_wifi0_ip"); }
UPD_NOT_BUILT int set_wifi0_mask(const char*) { return not_available("set_wifi0_mask"); }
UPD_NOT_BUILT int set_wifi0_gw(const char*) { return not_available("set_wifi0_gw"); }
UPD_NOT_BUILT int switch_system(unsigned) { return not_available("switch_system"); }
UPD_NOT_BUILT int show_uboot_info() { return not_available("show_uboot_info"); }
UPD_NOT_BUILT void show_version_info() { not_available("show_version_info"); }
UPD_NOT_BUILT int UPFW_pre_check(const char*, char*) { return not_available("UPFW_pre_check"); }
UPD_NOT_BUILT int analysis_img(const char*, char*) { return not_available("analysis_img"); }
UPD_NOT_BUILT int UPFW_run_update(const char*) { return not_available("UPFW_run_update"); }

}  // namespace upd
