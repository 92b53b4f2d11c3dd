// The virtual camera's inner state, shared by the files of its models
// (handles and files, the MTD driver, the mount table, I2C, MDIO, the shell
// and the boot loader). Only the virtual camera's own sources include it.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/sim_files.h"
#include "platform/sim/sim_platform.h"

namespace upd {
namespace sim {

inline std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

inline std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

}  // namespace sim

struct SimPlatform::Handle {
  enum Kind { kFile, kMtd, kI2c, kMem } kind = kFile;
  std::string path;  // the camera path, as normalised
  int host_fd = -1;
  bool writable = false;
  MtdGeometry geo;   // kMtd
  uint64_t pos = 0;  // kMtd
};

struct Mapping {
  std::vector<uint32_t> page = std::vector<uint32_t>(Platform::kPageSize / 4, 0);
  MdioModel model;
  bool commanded = false;
  bool finished = false;
  uint64_t polls = 0;
};

struct SimPlatform::State {
  std::string root;
  std::map<int, Handle> handles;
  FaultPlan faults;
  uint64_t slept_us = 0;
  uint64_t delayed_us = 0;  // time commands took (delay= rules), on the fake clock
  // While a program runs under a time limit: the delayed_us at which it is
  // killed (a command that would reach it does not run).
  uint64_t kill_at_delayed_us = UINT64_MAX;
  uint64_t waited_us = 0;  // fake time spent waiting for fed input
  uint64_t clock_reads = 0;
  bool input_fed = false;
  std::deque<SimInputPiece> input;
  uint64_t flash_ops = 0;
  unsigned long i2c_slave = 0;
  std::vector<uint32_t> mdio_writes;
  std::map<void*, Mapping> maps;
};

}  // namespace upd
