#include "state/state_registry.h"

namespace velmora::state {

StateRegistry& state_manager() {
  static StateRegistry* registry = new StateRegistry();  // intentionally never freed
  return *registry;
}

}  // namespace velmora::state
