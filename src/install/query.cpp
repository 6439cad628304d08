#include "install/query.hpp"

namespace vornale {

// Placeholder until the distribution-server client lands: no version ever arrives, which the
// header shows as its fallback text.
void run_version_query(Sender<std::string> /*version_sender*/) {}

}  // namespace vornale
