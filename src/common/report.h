// Reporting helpers shared by every subsystem.
#pragma once

namespace upd {

// The system error printer: writes the text, ": ", the description of the
// current errno and a line end to standard error (as perror does).
void print_sys_error(const char* text);

}  // namespace upd
