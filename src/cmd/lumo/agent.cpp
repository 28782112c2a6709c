#include "cmd/lumo/agent.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/api/kelp_pusher.h"
#include "internal/checker/web_config_check.h"

#include "internal/utils/safe_open.h"

namespace lumo::agent {

namespace {

void logResolved(log::Logger& logger, const config::Resolved& r) {
  logger.Warnf("warning: configuration {}", r.Message);
}

}  // namespace

void LogStartNotes(const config::Config& conf, const std::string& configPath, Components& components) {
  auto logger = components.entity->Logger();
  // Ignored keys are most often typos; say so once, with where they are.
  for (const auto& key : conf.UnknownKeys) {
    logger->Warnf("warning: unknown configuration key {} (line {} of {}) is ignored", key.Path, key.Line,
                  configPath);
  }
  for (const auto& r : conf.Resolutions) {
    logResolved(*logger, r);
  }
  components.resolutions = conf.Resolutions;
  api::ProcessHostAgentWatch().SetNotice([entity = components.entity](bool problem, const std::string& text) {
    if (problem) {
      entity->Logger()->Errorf("{}", text);
    } else {
      entity->Logger()->Infof("{}", text);
    }
  });
}

void WarnAboutOpenOutputDirs(const config::Config& conf, log::Logger& logger) {
  std::set<std::string> dirs;
  auto add = [&](const std::string& dir) {
    dirs.insert(std::filesystem::absolute(dir.empty() ? "." : dir).lexically_normal().string());
  };
  add(conf.Parser && !conf.Parser->OutputDir.empty() ? conf.Parser->OutputDir
                                                     : std::string(parser::DefaultOutputDir));
  if (conf.DelayExport && conf.DelayExport->IsEnabled()) {
    add(conf.DelayExport->OutputDir);
  }
  if (conf.Global && conf.Global->Log && conf.Global->Log->EnableFile) {
    add(std::filesystem::path(conf.Global->Log->FilePath).parent_path().string());
  }
  for (const std::string& dir : dirs) {
    if (std::string why = utils::OthersCanChangeDir(dir); !why.empty()) {
      logger.Warnf(
          "output directory {} can be changed by other users: {}; files the agent writes there could be "
          "planted or replaced",
          dir, why);
    }
  }
}

void WarnAboutOpenWebConfigKey(const std::string& webConfigFile, log::Logger& logger) {
  if (webConfigFile.empty()) {
    return;
  }
  auto files = checker::ReadWebConfigFiles(webConfigFile);
  if (!files) {
    return;  // the endpoint's own loader has accepted it; nothing to add
  }
  if (std::string open = checker::KeyOpenToEveryone(files->keyFile); !open.empty()) {
    logger.Warnf(
        "warning: exporter web config {}: TLS key {} is readable by every user ({}); make it readable "
        "by the agent only (chmod 600)",
        webConfigFile, files->keyFile, open);
  }
}

std::unique_ptr<exporter::Exporter> NewAgentExporter(const config::Config& conf,
                                                     collector::Collector& collector, Components& components,
                                                     parser::ParserOptions& parserOptions) {
  if (!conf.Exporter || conf.Exporter->Listen.empty()) {
    return nullptr;
  }
  exporter::Sources sources;
  sources.kernelStatus = [&components] {
    auto ks = components.kernelStatus.load();
    return ks ? ks->LastStatus() : nullptr;
  };
  sources.selfMonitor = [&components] {
    return components.monitor ? components.monitor->LastReport() : nullptr;
  };
  sources.collectionPaused = [c = &collector] { return c->GetStopCollect(); };
  sources.sourceProblem = [c = &collector]() -> std::string {
    if (c->Source() != nullptr) {
      return {};  // the probes are attached for the agent's lifetime
    }
    auto files = c->ListFiles();
    if (!files) {
      return files.error().message();
    }
    return files->empty() ? fmt::format("no record files in {}", c->getWatchDir()) : std::string();
  };
  exporter::Options options{.version = AgentVersionText, .processMetrics = true};
  if (const auto* source = collector.Source()) {
    for (auto& [interval, method] : source->StageMethods()) {
      options.stageMethods.push_back({interval, method});
    }
  }
  auto metrics = std::make_unique<exporter::Exporter>(conf, std::move(sources), std::move(options));
  parserOptions.roundObserver = metrics->RoundObserver();
  components.exporter = metrics.get();
  return metrics;
}

Result<std::unique_ptr<exporter::AgentEndpoint>> StartAgentEndpoint(const config::Config& conf,
                                                                    const exporter::Exporter& metrics,
                                                                    Components& components) {
  auto endpoint = exporter::AgentEndpoint::Start(
      *conf.Exporter, [&metrics](exporter::Format format) { return metrics.Render(format); },
      components.entity);
  if (endpoint) {
    (*endpoint)->SetHealth({.healthy = [&metrics] { return metrics.Liveness(); },
                            .ready = [&metrics] { return metrics.Readiness(); }});
    components.endpoint.store(endpoint->get());
    WarnAboutOpenWebConfigKey(conf.Exporter->WebConfigFile, *components.entity->Logger());
  }
  return endpoint;
}

void ReloadOnce(const std::string& configPath, Components& components) {
  auto loaded = config::LoadConfig(configPath);
  if (!loaded) {
    components.entity->Logger()->Errorf("reload config failed: {}", loaded.error());
    return;
  }
  if (auto st = config::CheckLogSettings(*loaded->Global); !st) {
    components.entity->Logger()->Errorf("reload config failed: load global entity failed: {}", st.error());
    return;
  }
  components.entity->UpdateConfig(*loaded->Global);
  for (const auto& r : loaded->Resolutions) {
    if (std::find(components.resolutions.begin(), components.resolutions.end(), r) ==
        components.resolutions.end()) {
      logResolved(*components.entity->Logger(), r);
    }
  }
  components.resolutions = loaded->Resolutions;
  if (components.collector != nullptr) {
    if (auto st = components.collector->UpdateConfig(*loaded, components.entity); !st) {
      components.entity->Logger()->Errorf("update collector config failed: {}", st.error());
    }
  }
  if (components.parser != nullptr) {
    if (auto st = components.parser->UpdateConfig(*loaded, components.entity); !st) {
      components.entity->Logger()->Errorf("update parser config failed: {}", st.error());
    } else {
      components.resultFile->UpdateConfig(*loaded);
      components.roundPusher->UpdateConfig(*loaded);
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
  if (auto* endpoint = components.endpoint.load()) {
    endpoint->UpdateConfig(loaded->Exporter.value_or(config::Exporter{}));
  }
  components.entity->Logger()->Debugf(
      "config hot reloaded and updated to collector/parser/self_monitor/kernelstatus");
}

void ReloadRequests::Request() {
  std::lock_guard lock(mu_);
  pending_.request_stop();
}

std::stop_token ReloadRequests::Pending() {
  std::lock_guard lock(mu_);
  return pending_.get_token();
}

void ReloadRequests::Take() {
  std::lock_guard lock(mu_);
  if (pending_.stop_requested()) {
    pending_ = std::stop_source();
  }
}

void RunReloadTask(std::stop_token stop, Clock& clock, const std::string& configPath,
                   Components& components) {
  while (!stop.stop_requested()) {
    {
      // The period's sleep ends early on stop or on a reload request.
      std::stop_source wake;
      std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
      std::stop_callback onRequest(components.reloadNow.Pending(), [&wake] { wake.request_stop(); });
      (void)clock.SleepFor(ReloadInterval, wake.get_token());
    }
    if (stop.stop_requested()) {
      return;
    }
    components.reloadNow.Take();
    ReloadOnce(configPath, components);
  }
}

}  // namespace lumo::agent
