#include "base/output.h"
#include "marloxctl/handlers.h"

namespace marlox::cli {

int logsCmd(const Args&) {
  out::PrintErr("logs ist in dieser Fassung noch nicht gebaut\n");
  return 1;
}

}  // namespace marlox::cli
