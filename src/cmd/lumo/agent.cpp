#include "cmd/lumo/agent.h"

namespace lumo::agent {

void ReloadOnce(const std::string& configPath, Components& components) {
  auto loaded = config::LoadConfig(configPath);
  if (!loaded) {
    components.entity->Logger()->Errorf("reload config failed: {}", loaded.error());
    return;
  }
  components.entity->UpdateConfig(*loaded->Global);
  if (components.collector != nullptr) {
    if (auto st = components.collector->UpdateConfig(*loaded, components.entity); !st) {
      components.entity->Logger()->Errorf("update collector config failed: {}", st.error());
    }
  }
  if (components.parser != nullptr) {
    if (auto st = components.parser->UpdateConfig(*loaded, components.entity); !st) {
      components.entity->Logger()->Errorf("update parser config failed: {}", st.error());
    }
  }
  auto shared = std::make_shared<const config::Config>(*loaded);
  if (auto ks = components.kernelStatus.load()) {
    ks->UpdateConfig(shared, components.entity);
  }
  if (components.monitor) {
    components.monitor->UpdateConfig(*loaded);
  }
  if (components.exporter != nullptr) {
    components.exporter->UpdateConfig(*loaded);
  }
  components.entity->Logger()->Debugf("config hot reloaded and updated to collector/parser/self_monitor/kernelstatus");
}

void RunReloadTask(std::stop_token stop, Clock& clock, const std::string& configPath, Components& components) {
  while (clock.SleepFor(ReloadInterval, stop)) {
    ReloadOnce(configPath, components);
  }
}

}  // namespace lumo::agent
