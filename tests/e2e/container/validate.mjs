// Validates the rendered manifests (kubectl kustomize deploy/kubernetes, on standard input)
// against Kubernetes' own schemas (kubernetes-models) and the Prometheus operator's
// (@kubernetes-models/prometheus-operator), then holds the objects to each other: selectors
// and labels, named ports, volumes and mounts, the ConfigMap's configuration against the
// container. Prints one line per check; exits 1 when one fails.
//
//   node validate.mjs <prometheus-scrape.yaml> < rendered.yaml
import { readFileSync } from "node:fs";
import { parseAllDocuments, parse } from "yaml";

let failures = 0;
const ok = (what) => console.log(`ok:   ${what}`);
const fail = (what) => {
  console.log(`FAIL: ${what}`);
  failures++;
};
const check = (cond, what) => (cond ? ok(what) : fail(what));

async function modelOf(apiVersion, kind) {
  const path = apiVersion.includes("/") ? apiVersion : `v1`;
  const pkg = apiVersion.startsWith("monitoring.coreos.com/")
    ? "@kubernetes-models/prometheus-operator"
    : "kubernetes-models";
  const mod = await import(`${pkg}/${path}/${kind}`);
  return mod[kind];
}

const docs = parseAllDocuments(readFileSync(0, "utf8")).map((d) => d.toJS());
const byKind = {};
for (const doc of docs) {
  const name = `${doc.kind}/${doc.metadata?.name}`;
  byKind[doc.kind] = doc;
  let Model;
  try {
    Model = await modelOf(doc.apiVersion, doc.kind);
  } catch (e) {
    fail(`${name}: no schema for ${doc.apiVersion} ${doc.kind}: ${e.message}`);
    continue;
  }
  try {
    new Model(doc).validate();
    ok(`${name} (${doc.apiVersion}) matches its schema`);
  } catch (e) {
    fail(`${name}: ${e.message}`);
  }
}

for (const kind of ["Namespace", "ServiceAccount", "ConfigMap", "DaemonSet", "Service", "PodMonitor"]) {
  check(byKind[kind] !== undefined, `the manifests hold a ${kind}`);
}
const ds = byKind.DaemonSet;
const cm = byKind.ConfigMap;
if (ds && cm) {
  const ns = byKind.Namespace.metadata.name;
  for (const doc of docs.filter((d) => d.kind !== "Namespace")) {
    check(doc.metadata.namespace === ns, `${doc.kind} is in namespace ${ns}`);
  }
  const pod = ds.spec.template;
  const labels = pod.metadata.labels;
  const matches = (selector) => Object.entries(selector).every(([k, v]) => labels[k] === v);
  check(matches(ds.spec.selector.matchLabels), "the DaemonSet's selector matches its pod template");
  check(matches(byKind.Service.spec.selector), "the Service selects the agent's pods");
  check(matches(byKind.PodMonitor.spec.selector.matchLabels), "the PodMonitor selects the agent's pods");
  check(pod.spec.serviceAccountName === byKind.ServiceAccount.metadata.name, "the pods run as the ServiceAccount");

  const spec = pod.spec;
  const c = spec.containers[0];
  const portNames = new Set((c.ports ?? []).map((p) => p.name));
  check(portNames.has(byKind.PodMonitor.spec.podMetricsEndpoints[0].port), "the PodMonitor's port is the container's");
  check(portNames.has(byKind.Service.spec.ports[0].targetPort), "the Service's target port is the container's");
  for (const probe of ["livenessProbe", "readinessProbe"]) {
    check(portNames.has(c[probe]?.httpGet?.port), `${probe} asks the metrics port`);
  }
  const volumes = new Map(spec.volumes.map((v) => [v.name, v]));
  for (const m of c.volumeMounts) {
    check(volumes.has(m.name), `volume mount ${m.mountPath} has its volume ${m.name}`);
  }
  const configVolume = spec.volumes.find((v) => v.configMap);
  check(configVolume?.configMap.name === cm.metadata.name, "the config volume is the generated ConfigMap");
  const configMount = c.volumeMounts.find((m) => m.name === configVolume?.name);
  const mountDir = configMount?.mountPath;
  check(configMount && !configMount.subPath, "the ConfigMap is mounted as a directory (a subPath mount never changes)");
  const confArg = c.args[c.args.indexOf("-conf") + 1];
  const confFile = confArg?.slice(mountDir.length + 1);
  check(confArg?.startsWith(`${mountDir}/`) && cm.data[confFile] !== undefined,
    `-conf ${confArg} is a key of the ConfigMap mounted at ${mountDir}`);

  const sc = c.securityContext;
  check(sc.privileged !== true && sc.allowPrivilegeEscalation === false, "not privileged, no privilege escalation");
  check(sc.capabilities.drop.includes("ALL") && !sc.capabilities.add.includes("SYS_ADMIN"),
    "capabilities: all dropped, SYS_ADMIN not added");
  check(spec.hostNetwork === true && spec.hostPID === true, "the node's network and process namespaces");
  check(spec.tolerations.some((t) => t.operator === "Exists" && !t.key), "tolerates every taint");

  // The agent's configuration as the pods get it.
  const conf = parse(cm.data[confFile]);
  const port = String(c.ports.find((p) => p.name === "metrics").containerPort);
  check(conf.exporter.listen.endsWith(`:${port}`), `exporter.listen ${conf.exporter.listen} serves the container's port ${port}`);
  const hostCgroup = c.volumeMounts.find((m) => volumes.get(m.name).hostPath?.path === "/sys/fs/cgroup");
  check(hostCgroup && conf.collector.ebpf.cgroup_path === hostCgroup.mountPath,
    "collector.ebpf.cgroup_path is the node's cgroup2 root mounted into the pod");
  const dataMounts = c.volumeMounts.filter((m) => volumes.get(m.name).hostPath?.type === "DirectoryOrCreate");
  for (const dir of [conf.parser.output_dir, conf.delay_export.output_dir]) {
    check(dataMounts.some((m) => dir.startsWith(m.mountPath)), `${dir} is on the node's data directory`);
  }
  check(conf.global.log.enable_stdout === true && conf.global.log.enable_file === false, "logs to the container's output only");
  const cpuMilli = (q) => (String(q).endsWith("m") ? parseInt(q) : parseFloat(q) * 1000);
  check(cpuMilli(c.resources.limits.cpu) === Number(conf.resource_limit.cpu_usage_limit) * 10,
    `CPU limit ${c.resources.limits.cpu} equals resource_limit.cpu_usage_limit ${conf.resource_limit.cpu_usage_limit}%`);
  check(c.resources.limits.memory === conf.resource_limit.memory_limit.replace(/([KMGT])$/, "$1i"),
    `memory limit ${c.resources.limits.memory} equals resource_limit.memory_limit ${conf.resource_limit.memory_limit}`);
}

// The plain Prometheus job: node discovery, addresses rewritten to the agent's port.
const scrape = parse(readFileSync(process.argv[2], "utf8"));
const job = scrape.scrape_configs?.find((j) => j.job_name === "lumo-agent");
check(job?.kubernetes_sd_configs?.[0]?.role === "node", "the scrape job discovers nodes");
check(job?.relabel_configs?.some((r) => r.target_label === "__address__" && /:9477$/.test(r.replacement)),
  "the scrape job targets port 9477 of each node");

process.exit(failures > 0 ? 1 : 0);
