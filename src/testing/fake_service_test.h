// Test helper: the Python fake service of the end-to-end tests
// (tests/fake_service), run as a child process on 127.0.0.1 for one test.
// Header-only; included by test programs only.
//
//   testing_support::FakeServiceProcess fake({"api"}, "a = s.api\n", "s.url('/')");
//   fake.FirstLine();              // what the last expression printed
//   fake.Eval("len(s.requests)");  // repr() of any expression, `s` in scope
//
// The script loads server.py and each named module of tests/fake_service,
// calls its install(s), runs `setup` (Python statements, with `s` the
// service and each module under its name), starts the service, prints
// `first_line` and then answers Eval lines until its standard input ends,
// when it stops.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class FakeServiceProcess {
 public:
  FakeServiceProcess(const std::vector<std::string>& modules, const std::string& setup,
                     const std::string& first_line) {
    std::filesystem::path dir = std::filesystem::path(VESTORIA_SOURCE_DIR) / "tests" / "fake_service";
    static int serial = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("fake-service-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::string script =
        "import sys, hashlib, importlib.util\n"
        "def load(name):\n"
        "    spec = importlib.util.spec_from_file_location(name, sys.argv[1] + '/' + name + '.py')\n"
        "    m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m); return m\n"
        "server = load('server')\n"
        "s = server.FakeService(sys.argv[2])\n";
    for (const std::string& m : modules) script += m + " = load('" + m + "')\n" + m + ".install(s)\n";
    script += setup + "\ns.start()\nprint(" + first_line +
              ", flush=True)\n"
              "for line in sys.stdin:\n"
              "    print(repr(eval(line)), flush=True)\n"
              "s.stop()\n";
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), dir.c_str(), root_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    first_line_ = Line();
    if (first_line_.empty()) ADD_FAILURE() << "fake service did not start";
  }
  FakeServiceProcess(const FakeServiceProcess&) = delete;
  FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;
  ~FakeServiceProcess() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The line the script printed after starting; empty when it failed.
  const std::string& FirstLine() const { return first_line_; }

  // repr() of a Python expression evaluated in the script.
  std::string Eval(const std::string& expr) {
    if (to_ == nullptr) return {};
    std::fputs((expr + "\n").c_str(), to_);
    std::fflush(to_);
    return Line();
  }

 private:
  std::string Line() {
    char line[4096] = {};
    if (from_ == nullptr || std::fgets(line, sizeof line, from_) == nullptr) return {};
    std::string text = line;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::filesystem::path root_;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string first_line_;
};

}  // namespace testing_support
