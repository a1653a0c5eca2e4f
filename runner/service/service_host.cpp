#include "runner/commands.hpp"
#include "runner/not_available.hpp"

namespace qz {

void start_service_dispatcher() { throw not_available("service"); }

}  // namespace qz
