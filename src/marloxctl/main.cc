// Entry point: one command word, one handler, its status as the exit status.
#include <cstdlib>
#include <string>

#include "base/output.h"
#include "marloxctl/handlers.h"
#include "marloxctl/usage.h"

int main(int argc, char** argv) {
  using namespace marlox;
  out::FillClosedStreams();
  if (argc < 2) out::Exit(cli::UsageFehler());
  const std::string cmd = argv[1];
  // This relies on out::Exit not returning, since argv + 2 needs argc of at least 2. With argc 2
  // the range is empty; `marloxctl node role --add db` gives cmd "node" and rest "role", "--add",
  // "db".
  const cli::Args rest(argv + 2, argv + argc);
  int status;
  if (cmd == "auth") {
    status = cli::authCmd(rest);
  } else if (cmd == "node") {
    status = cli::nodeCmd(rest);
  } else if (cmd == "panel") {
    status = cli::panelCmd(rest);
  } else if (cmd == "status") {
    status = cli::statusCmd(rest);
  } else if (cmd == "wanderung") {
    status = cli::wanderungCmd(rest);
  } else if (cmd == "logs") {
    status = cli::logsCmd(rest);
  } else if (cmd == "version" || cmd == "--version" || cmd == "-v") {
    out::Print("marloxctl " + std::string(cli::Version()) + "\n");
    status = 0;
  } else {
    status = cli::UsageFehler();
  }
  // The sentinel -1 would reach the caller as exit status 255; abort ends the process by SIGABRT
  // instead.
  if (status == cli::kSofortAbbrechen) std::abort();
  out::Exit(status);
}
