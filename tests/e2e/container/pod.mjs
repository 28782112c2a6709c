// Turns the DaemonSet's pod template (kubectl kustomize deploy/kubernetes, on standard input)
// into what podman needs to run it the way a kubelet would, so the container test runs the
// template that ships rather than settings of its own.
//
//   node pod.mjs args <image> <configmap dir> [limits]   podman run arguments, one a line (and,
//                                                         as the kubelet, the DirectoryOrCreate
//                                                         host paths)
//   node pod.mjs configmap <dir>                          the ConfigMap's files in the kubelet's layout
//   node pod.mjs swap <dir> <key> <file>                  a changed ConfigMap, swapped in as the kubelet does
//   node pod.mjs probes                                   "<liveness|readiness> <path> <port>" lines
//   node pod.mjs grace                                    terminationGracePeriodSeconds
//
// The kubelet writes a ConfigMap volume as a timestamped directory, a "..data" link to it and
// one link per key through "..data"; a change writes a new directory and replaces "..data"
// by renaming a new link over it, so the file's path stays and its content changes at once.
import { readFileSync, mkdirSync, writeFileSync, symlinkSync, renameSync, existsSync } from "node:fs";
import { join } from "node:path";
import { parseAllDocuments } from "yaml";

const docs = parseAllDocuments(readFileSync(0, "utf8")).map((d) => d.toJS());
const ds = docs.find((d) => d.kind === "DaemonSet");
const cm = docs.find((d) => d.kind === "ConfigMap");
const spec = ds.spec.template.spec;
const c = spec.containers[0];
const [mode, ...rest] = process.argv.slice(2);

function writeVersion(dir, data) {
  const version = `..${new Date().toISOString().replace(/[-:.]/g, "_")}.${process.pid}`;
  mkdirSync(join(dir, version), { recursive: true });
  for (const [key, value] of Object.entries(data)) {
    writeFileSync(join(dir, version, key), value, { mode: 0o644 });
  }
  symlinkSync(version, join(dir, "..data_tmp"));
  renameSync(join(dir, "..data_tmp"), join(dir, "..data"));
  for (const key of Object.keys(data)) {
    if (!existsSync(join(dir, key))) {
      symlinkSync(join("..data", key), join(dir, key));
    }
  }
}

// Kubernetes quantities as podman takes them.
const cpus = (q) => (String(q).endsWith("m") ? parseInt(q) / 1000 : Number(q));
const bytes = (q) => String(q).replace(/Mi$/, "m").replace(/Gi$/, "g").replace(/Ki$/, "k");

switch (mode) {
  case "args": {
    const [image, configDir, limits] = rest;
    const sc = c.securityContext ?? {};
    const out = ["--name", ds.metadata.name];
    if (spec.hostNetwork) out.push("--network=host");
    if (spec.hostPID) out.push("--pid=host");
    if (sc.privileged) out.push("--privileged");
    for (const cap of sc.capabilities?.drop ?? []) out.push(`--cap-drop=${cap === "ALL" ? "all" : `CAP_${cap}`}`);
    for (const cap of sc.capabilities?.add ?? []) out.push(`--cap-add=CAP_${cap}`);
    if (sc.allowPrivilegeEscalation === false) out.push("--security-opt=no-new-privileges");
    if (sc.seccompProfile?.type === "Unconfined") out.push("--security-opt=seccomp=unconfined");
    if (sc.readOnlyRootFilesystem) out.push("--read-only", "--read-only-tmpfs=false");
    if (sc.runAsUser !== undefined) out.push(`--user=${sc.runAsUser}:${sc.runAsGroup ?? 0}`);
    if (limits === "limits" && c.resources?.limits) {
      out.push(`--cpus=${cpus(c.resources.limits.cpu)}`, `--memory=${bytes(c.resources.limits.memory)}`);
    }
    for (const e of c.env ?? []) out.push("-e", `${e.name}=${e.value}`);
    const volumes = new Map(spec.volumes.map((v) => [v.name, v]));
    for (const m of c.volumeMounts ?? []) {
      const v = volumes.get(m.name);
      const ro = m.readOnly ? ":ro" : "";
      if (v.hostPath) {
        if (v.hostPath.type === "DirectoryOrCreate") mkdirSync(v.hostPath.path, { recursive: true, mode: 0o755 });
        out.push("-v", `${v.hostPath.path}:${m.mountPath}${ro}`);
      } else if (v.configMap) {
        out.push("-v", `${configDir}:${m.mountPath}${ro}`);
      } else if (v.emptyDir) {
        out.push("--tmpfs", `${m.mountPath}:rw,mode=1777${v.emptyDir.sizeLimit ? `,size=${bytes(v.emptyDir.sizeLimit)}` : ""}`);
      } else {
        throw new Error(`volume ${m.name}: a kind this test cannot give podman`);
      }
    }
    out.push(`--stop-timeout=${spec.terminationGracePeriodSeconds ?? 30}`);
    if (c.command) out.push(`--entrypoint=${c.command[0]}`);
    out.push(image, ...(c.command ?? []).slice(1), ...(c.args ?? []));
    console.log(out.join("\n"));
    break;
  }
  case "configmap":
    writeVersion(rest[0], cm.data);
    break;
  case "swap":
    writeVersion(rest[0], { ...cm.data, [rest[1]]: readFileSync(rest[2], "utf8") });
    break;
  case "probes": {
    const port = (p) => (typeof p === "number" ? p : c.ports.find((x) => x.name === p).containerPort);
    for (const [name, key] of [["liveness", "livenessProbe"], ["readiness", "readinessProbe"]]) {
      const probe = c[key]?.httpGet;
      if (probe) console.log(`${name} ${probe.path} ${port(probe.port)}`);
    }
    break;
  }
  case "grace":
    console.log(spec.terminationGracePeriodSeconds ?? 30);
    break;
  default:
    console.error("usage: node pod.mjs args|configmap|swap|probes|grace ...");
    process.exit(2);
}
