/*
 * Logs the equivalent shell command first, so the line is sent even if MkdirAll throws.
 */
#include "cmd/mkdir/mkdir.h"

#include "comm/output.h"
#include "core/io/os_file.h"

namespace cmd::mkdir {

void Do(const ruruvud::Context& /*ctx*/, const std::string& path) {
  comm::Debugf("mkdir -p {}", path);
  core::io::MkdirAll(path);
}

}  // namespace cmd::mkdir
