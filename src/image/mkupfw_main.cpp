// mkupfw: builds an update image from component files (host tool).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_builder.h"

namespace {

const char kUsage[] =
    "Usage: mkupfw OUT [--ai-val BITS] --comp COMPONENT... [--entry ENTRY...]\n"
    "Builds the update image OUT from component files.\n"
    "\n"
    "  --comp INDEX:NAME:FILE:VERSION:DATE[:ADDR[:FLAG]]\n"
    "        a component with data: the bytes of FILE, padded with 0xFF to a\n"
    "        multiple of 2048 bytes (131072 for the bootloaders 1 and 5), with\n"
    "        its CRC-32 over the padded size\n"
    "  --entry INDEX:NAME:VERSION\n"
    "        an entry without data: name and version only\n"
    "  --ai-val BITS\n"
    "        the AI-support bit set (64-bit number), default 0\n"
    "  --help\n"
    "        this text\n"
    "  --version\n"
    "        the version of the project's tools\n"
    "\n"
    "INDEX   0 cmd, 1 bld, 2 ker, 3 fs, 4 tool, 5 bld2, 6 ai; each at most once\n"
    "NAME    at most 51 characters\n"
    "FILE    a path without ':'; the file must not be empty\n"
    "VERSION a.b.c.d (each 0..255) or a number such as 0x2D080003\n"
    "DATE    yyyy/m/d or a number such as 0x07E70A1A\n"
    "ADDR, FLAG  numbers (decimal, 0x hexadecimal, leading-zero octal), default 0\n"
    "\n"
    "Components are placed back to back from offset 2048 in index order.\n"
    "Exit status: 0 when OUT was written, 1 on any error, 2 on a usage error.\n";

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, sep)) out.push_back(field);
  if (!text.empty() && text.back() == sep) out.push_back("");
  return out;
}

int usage_error(const std::string& what) {
  std::fprintf(stderr, "mkupfw: %s\n(mkupfw --help for usage)\n", what.c_str());
  return 2;
}

bool parse_index_name(const std::vector<std::string>& f, const std::string& config,
                      upd::ImageComponent* c, std::string* error) {
  uint64_t index = 0;
  if (!upd::parse_number(f[0], &index) || index > 6) {
    *error = "bad INDEX in \"" + config + "\" (0..6)";
    return false;
  }
  if (f[1].size() >= upd::kImgNameSize) {
    *error = "NAME too long in \"" + config + "\" (at most 51 characters)";
    return false;
  }
  c->index = static_cast<int>(index);
  c->name = f[1];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  upd::ImageSpec config;
  std::string error;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("mkupfw %s\n", UPDATE_PROJECT_VERSION);
      return 0;
    }
    if (arg == "--ai-val" || arg == "--comp" || arg == "--entry") {
      if (i + 1 >= argc) return usage_error(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--ai-val") {
        if (!upd::parse_number(value, &config.ai_upfw_val))
          return usage_error("bad --ai-val \"" + value + "\"");
        continue;
      }
      const std::vector<std::string> f = split(value, ':');
      upd::ImageComponent c;
      if (arg == "--entry") {
        if (f.size() != 3) return usage_error("--entry wants INDEX:NAME:VERSION, got \"" + value + "\"");
        if (!parse_index_name(f, value, &c, &error)) return usage_error(error);
        if (!upd::parse_version_word(f[2], &c.version))
          return usage_error("bad VERSION in \"" + value + "\"");
        c.has_data = false;
      } else {
        if (f.size() < 5 || f.size() > 7)
          return usage_error("--comp wants INDEX:NAME:FILE:VERSION:DATE[:ADDR[:FLAG]], got \"" +
                             value + "\"");
        if (!parse_index_name(f, value, &c, &error)) return usage_error(error);
        if (!upd::parse_version_word(f[3], &c.version))
          return usage_error("bad VERSION in \"" + value + "\"");
        if (!upd::parse_date_word(f[4], &c.date))
          return usage_error("bad DATE in \"" + value + "\"");
        uint64_t n = 0;
        if (f.size() > 5) {
          if (!upd::parse_number(f[5], &n) || n > UINT32_MAX)
            return usage_error("bad ADDR in \"" + value + "\"");
          c.addr = static_cast<uint32_t>(n);
        }
        if (f.size() > 6) {
          if (!upd::parse_number(f[6], &n) || n > UINT32_MAX)
            return usage_error("bad FLAG in \"" + value + "\"");
          c.flag = static_cast<uint32_t>(n);
        }
        std::ifstream in(f[2], std::ios::binary);
        if (!in) {
          std::fprintf(stderr, "mkupfw: cannot read %s: %s\n", f[2].c_str(), std::strerror(errno));
          return 1;
        }
        c.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
          std::fprintf(stderr, "mkupfw: cannot read %s\n", f[2].c_str());
          return 1;
        }
        if (c.data.empty()) {
          std::fprintf(stderr, "mkupfw: %s is empty\n", f[2].c_str());
          return 1;
        }
      }
      config.components.push_back(std::move(c));
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') return usage_error("unknown option " + arg);
    if (!out_path.empty()) return usage_error("more than one output file");
    out_path = arg;
  }
  if (out_path.empty()) return usage_error("no output file");

  std::vector<uint8_t> image;
  if (!upd::build_image(config, &image, &error)) {
    std::fprintf(stderr, "mkupfw: %s\n", error.c_str());
    return 1;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) {
    std::fprintf(stderr, "mkupfw: cannot write %s: %s\n", out_path.c_str(), std::strerror(errno));
    return 1;
  }
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "mkupfw: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
