// The help text of update, as an operator sees it.
#pragma once

#include <string>

namespace upd::test {

// The help text, as an operator sees it.
inline const std::string kHelpText =
    "Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n\n"
    "   --help\tdisplay this help and exit\n"
    "-v --version\toutput version information and exit\n"
    "   --show\tShow Quorvanta uboot information \n"
    "-u --upfw\tUpdate Quorvanta upgrade images\n"
    "-a --analysis\tAnalysis Quorvanta upgrade images\n"
    "-l --list\tList upgrade image information\n"
    "-S --system [id]\tSwitch Quorvanta System\n"
    "-N --sn [sn]\tUpdate Quorvanta uboot SN \n"
    "-C --cmdline [str]\tUpdate Quorvanta uboot cmdline \n"
    "   --bootargs [str]\tUpdate Quorvanta uboot bootargs \n"
    "   --bootcmd [str]\tUpdate Quorvanta uboot bootcmd \n"
    "-D --delay [digit]\tUpdate Quorvanta uboot bootdelay \n"
    "   --auto_boot [digit]\tUpdate Quorvanta uboot load linux from nandflash or no \n"
    "   --auto_dl [digit]\tUpdate Quorvanta uboot load linux from network or no \n"
    "   --pri_addr [hex]\tUpdate Quorvanta uboot pri_addr \n"
    "   --pri_file [str]\tUpdate Quorvanta updated file name(32bytes) \n"
    "   --serverip [ip]\tUpdate Quorvanta uboot tftpd server ip \n"
    "-E --eth0_mac [MAC]\tUpdate Quorvanta uboot eth0 MAC \n"
    "   --eth0_ip [ip]\tUpdate Quorvanta uboot eth0 lan ip \n"
    "   --eth0_mask [ip]\tUpdate Quorvanta uboot eth0 lan mask \n"
    "   --eth0_gw [ip]\tUpdate Quorvanta uboot eth0 lan gw \n"
    "-W --wifi0_mac [MAC]\tUpdate Quorvanta uboot wifi0 MAC \n"
    "   --wifi0_ip [ip]\tUpdate Quorvanta uboot wifi0 ip \n"
    "   --wifi0_mask [ip]\tUpdate Quorvanta uboot wifi0 mask\n"
    "   --wifi0_gw [ip]\tUpdate Quorvanta uboot wifi0 gw \n"
    "\n";

// The lines of the program's own options that --help prints after the
// help text.
inline const std::string kOwnOptionsHelpText =
    "Further options:\n"
    "   --progress\tShow the progress of -u on standard error\n"
    "   --progress=json\tShow the progress of -u as JSON lines (on standard error)\n"
    "   --progress-fd [fd]\tWrite the JSON progress lines to this file descriptor instead\n"
    "   --json\tPrint one JSON document on standard output instead of the text\n"
    "   --plan [upfw_file]\tShow what -u would do with the image, writing nothing\n"
    "   --release\tPrint the release version and build of this program\n"
    "   --confirm\tConfirm the slot on trial boot, or record its fall-back\n"
    "   --health-timeout [seconds]\tTime limit of each health check of --confirm (default 60)\n"
    "   --stream-timeout [seconds]\tWait at most this long for a byte of an image read from - (60)\n"
    "\n";

}  // namespace upd::test
