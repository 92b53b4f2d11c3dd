// The program's run: option scan, image actions in their fixed order, exit
// status.
#pragma once

namespace upd {

// Exit status of a run refused because another writer holds the lock on the
// boot environment device (EX_TEMPFAIL: try again later). No result code of
// the program ends in these eight bits: not 0, 255, 254, 252, 247, 246, 241,
// 240, 18, nor a writer or verifier code 1 to 17 with or without the AI
// partition's bit 0x80 (129 to 145).
constexpr int kWriterBusyStatus = 75;

// Runs the whole program on the current platform and returns the process
// exit status (the result code of the step that ended the run, of which the
// system keeps the low eight bits).
int update_main(int argc, char** argv);

}  // namespace upd
