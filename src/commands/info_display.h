// Information display: installed firmware records, the MTD layout and the
// whole environment. The MTD table and the running slot are read through
// the environment's platform.
#pragma once

#include "env/boot_env.h"

namespace upd {

struct part_table;

// The marker of a record's name line, by what the running boot
// configuration uses: "current" when the name occurs in bootargs or
// bootcmd, "nfs" for filesystem partitions while the root filesystem is
// mounted over NFS, "" otherwise.
const char* record_marker(const part_table& t, const char* name);

// Option show: records, then one line for each slot an update left
// incomplete ("ker2/fs2:(incomplete: an update must install it before
// -S 2)"; none when no slot is marked), "More details", the kernel's MTD
// table and the environment. 0, or the negative result of hs_printenv.
int show_uboot_info(const BootEnv& env);
// Option version: program version and the installed firmware versions.
void show_version_info(const BootEnv& env);

}  // namespace upd
