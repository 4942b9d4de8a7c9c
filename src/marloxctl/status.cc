#include "base/output.h"
#include "marloxctl/handlers.h"

namespace marlox::cli {

int statusCmd() {
  out::PrintErr("status ist in dieser Fassung noch nicht gebaut\n");
  return 1;
}

}  // namespace marlox::cli
