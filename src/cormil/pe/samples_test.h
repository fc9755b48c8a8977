// Real executables for the tests, built with mingw-w64 (and windres for
// resources) into a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cormil::pe::testing {

inline std::string TempDir() {
  std::string tmpl = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/pe-sample-XXXXXX";
  if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

inline void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string RunOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

struct Sample {
  std::string path;
  std::vector<uint8_t> bytes;
};

// Compiles `source` (C) for 32 or 64 bits, console or GUI, with the
// resource script `rc` when not empty (files it names are written from
// `extra`: name, text pairs).
inline Sample BuildSample(const std::string& name, bool x64, bool gui, const std::string& rc,
                          const std::vector<std::pair<std::string, std::string>>& extra = {},
                          const std::string& source = "int main(void){return 0;}\n") {
  const std::string dir = TempDir();
  const std::string triple = x64 ? "x86_64-w64-mingw32" : "i686-w64-mingw32";
  WriteText(dir + "/main.c", source);
  for (const auto& [file, text] : extra) WriteText(dir + "/" + file, text);
  std::string cmd = "cd " + dir + " && ";
  std::string objs = "main.c";
  if (!rc.empty()) {
    WriteText(dir + "/app.rc", rc);
    cmd += triple + "-windres app.rc -O coff -o app.res && ";
    objs += " app.res";
  }
  cmd += triple + "-gcc -O1 " + objs + (gui ? " -mwindows" : "") + " -o " + name + " 2>&1";
  std::string out = RunOutput(cmd);
  Sample s{dir + "/" + name, ReadBytes(dir + "/" + name)};
  EXPECT_FALSE(s.bytes.empty()) << cmd << "\n" << out;
  return s;
}

// The "DLL Name:" lines of objdump -p, in order.
inline std::vector<std::string> ObjdumpImports(const std::string& path) {
  std::istringstream in(RunOutput("x86_64-w64-mingw32-objdump -p " + path));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("DLL Name: ");
    if (at != std::string::npos) names.push_back(line.substr(at + 10));
  }
  return names;
}

}  // namespace cormil::pe::testing
