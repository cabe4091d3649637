// The cluster manifests (deploy/kubernetes) against the Kubernetes API schema, offline, and
// against the service and its package: what the schema cannot know (probe paths, the drain time,
// names of environment overrides) is checked here, since a mistake there fails silently in a
// cluster: an override for a key absent from the file is ignored, a short grace period kills
// jobs in hand.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { loadManifests, schemaErrors, parseYaml } from "../../deploy/validate/validate.mjs";

const root = process.env.ROWLARK_SOURCE_DIR ?? join(import.meta.dirname, "../..");
const manifests = loadManifests([join(root, "deploy/kubernetes")]);
const find = (kind) => {
  const found = manifests.filter((m) => m.object.kind === kind).map((m) => m.object);
  assert.equal(found.length, 1, `one ${kind} in deploy/kubernetes`);
  return found[0];
};
const deployment = find("Deployment");
const configMap = find("ConfigMap");
const secret = find("Secret");
const pdb = find("PodDisruptionBudget");
const pod = deployment.spec.template.spec;
const container = pod.containers[0];
const clusterConfig = parseYaml(configMap.data["config.yaml"]);
const packageConfig = parseYaml(readFileSync(join(root, "packaging/config.yaml"), "utf8"));
const unit = readFileSync(join(root, "debian/rowlark.service"), "utf8");

// The value under a dotted key path, matched without regard to case as the service does;
// undefined when a key on the way is absent.
function lookup(config, path) {
  let node = config;
  for (const part of path.split(".")) {
    if (node === null || typeof node !== "object") return undefined;
    const key = Object.keys(node).find((k) => k.toUpperCase() === part.toUpperCase());
    if (key === undefined) return undefined;
    node = node[key];
  }
  return node;
}
const keyPaths = (node, prefix = "") =>
  node !== null && typeof node === "object" && !Array.isArray(node)
    ? Object.entries(node).flatMap(([k, v]) => keyPaths(v, prefix ? `${prefix}.${k.toUpperCase()}` : k.toUpperCase()))
    : [prefix];
const drainTimeout = (config) => lookup(config, "Ops.DrainTimeout") ?? 10;
const quantity = (q) => {
  const m = String(q).match(/^([0-9.]+)(m|Ki|Mi|Gi)?$/);
  assert.ok(m, `a quantity this test reads: ${q}`);
  return Number(m[1]) * ({ m: 1e-3, Ki: 1024, Mi: 1024 ** 2, Gi: 1024 ** 3 }[m[2]] ?? 1);
};

test("every manifest is valid against the Kubernetes schema", async () => {
  for (const { file, object } of manifests) {
    const errors = await schemaErrors(object);
    console.log(`${file.slice(root.length + 1)}: ${object.kind}/${object.metadata.name} ${errors.length ? "INVALID: " + errors.join("; ") : "valid"}`);
    assert.deepEqual(errors, [], `${object.kind}/${object.metadata.name}`);
  }
});

test("the schema check rejects what a cluster would reject", async () => {
  const broken = (change) => {
    const copy = structuredClone(deployment);
    change(copy, copy.spec.template.spec.containers[0]);
    return copy;
  };
  const cases = [
    ["replicas as text", broken((d) => (d.spec.replicas = "two"))],
    ["a memory limit that is no quantity", broken((d, c) => (c.resources.limits.memory = "512 MB"))],
    ["a container without a name", broken((d, c) => delete c.name)],
    ["a probe without a handler port", broken((d, c) => delete c.livenessProbe.httpGet.port)],
    ["a grace period as text", broken((d) => (d.spec.template.spec.terminationGracePeriodSeconds = "15s"))],
    ["an unknown kind", { apiVersion: "apps/v1", kind: "Deploymnet", metadata: { name: "x" } }],
  ];
  for (const [what, object] of cases) {
    assert.notDeepEqual(await schemaErrors(object), [], what);
  }
});

test("the stop gets DrainTimeout + 5 s, in the cluster and under systemd", () => {
  assert.equal(pod.terminationGracePeriodSeconds, drainTimeout(clusterConfig) + 5);
  const timeoutStop = unit.match(/^TimeoutStopSec=(\d+)s?$/m);
  assert.ok(timeoutStop, "the unit sets TimeoutStopSec in seconds");
  assert.equal(Number(timeoutStop[1]), drainTimeout(packageConfig) + 5);
});

test("probes and scrapes reach the ops endpoint the configuration opens", () => {
  const addr = lookup(clusterConfig, "Ops.Addr");
  const [, host, port] = addr.match(/^(.*):(\d+)$/);
  assert.ok(host === "" || host === "0.0.0.0" || host === "[::]", `Ops.Addr ${addr} listens on the pod's address`);
  const opsPort = container.ports.find((p) => p.containerPort === Number(port));
  assert.ok(opsPort, `the container declares port ${port}`);
  for (const [probe, path] of [["livenessProbe", "/healthz"], ["readinessProbe", "/readyz"]]) {
    assert.equal(container[probe].httpGet.path, path, probe);
    assert.ok([opsPort.name, opsPort.containerPort].includes(container[probe].httpGet.port), `${probe} port`);
  }
  const annotations = deployment.spec.template.metadata.annotations;
  assert.equal(annotations["prometheus.io/scrape"], "true");
  assert.equal(annotations["prometheus.io/port"], port);
  assert.equal(annotations["prometheus.io/path"], "/metrics");
});

test("no Service or Ingress publishes the ops endpoint", () => {
  // It has no authentication: the probes and the scraper reach it on the pod's own address.
  for (const kind of ["Service", "Ingress"]) {
    assert.deepEqual(manifests.filter((m) => m.object.kind === kind).map((m) => m.object.metadata.name), [], kind);
  }
});

test("replicas, selectors and labels fit together", () => {
  assert.ok(deployment.spec.replicas >= 2, "more than one worker");
  const labels = deployment.spec.template.metadata.labels;
  for (const [what, selector] of [["Deployment", deployment.spec.selector.matchLabels],
                                  ["PodDisruptionBudget", pdb.spec.selector.matchLabels]]) {
    for (const [k, v] of Object.entries(selector)) assert.equal(labels[k], v, `${what} selects the pods by ${k}`);
  }
  assert.ok(pdb.spec.minAvailable < deployment.spec.replicas, "a node drain can proceed");
});

test("the configuration and the secrets reach the container", () => {
  const mount = container.volumeMounts.find((m) => "/etc/rowlark/config.yaml".startsWith(m.mountPath + "/"));
  assert.ok(mount, "the configuration's folder is mounted");
  const volume = pod.volumes.find((v) => v.name === mount.name);
  assert.equal(volume.configMap.name, configMap.metadata.name);
  assert.deepEqual(container.args, ["-c", "/etc/rowlark/config.yaml"]);
  assert.ok(container.envFrom.some((e) => e.secretRef?.name === secret.metadata.name), "the Secret is passed as environment");
});

test("every environment override shipped names a key present in its configuration", () => {
  // An override of a key the file lacks is ignored without a word.
  const envFileNames = readFileSync(join(root, "packaging/rowlark.env"), "utf8")
    .split("\n").map((l) => l.match(/^#?([A-Z][A-Z0-9_.]*)=/)?.[1]).filter(Boolean);
  const cases = [
    ["the Secret", Object.keys(secret.stringData ?? secret.data), clusterConfig],
    ["the package's environment file", envFileNames, packageConfig],
    ["the image's environment", ["OPS.ADDR"], packageConfig],
  ];
  for (const [where, names, config] of cases) {
    assert.ok(names.length > 0, `${where} names overrides`);
    for (const name of names) assert.notEqual(lookup(config, name), undefined, `${where}: ${name}`);
  }
  for (const name of ["REDIS.PASSWORD", "MQTT.PASSWORD", "RABBITMQ.PASSWORD"]) {
    assert.ok(name in (secret.stringData ?? secret.data), `the Secret carries ${name}`);
  }
});

test("the cluster's configuration has the package's keys, so the two cannot drift apart", () => {
  const cluster = new Set(keyPaths(clusterConfig)), pkg = new Set(keyPaths(packageConfig));
  assert.deepEqual([...cluster].filter((k) => !pkg.has(k)), [], "keys only in the ConfigMap");
  assert.deepEqual([...pkg].filter((k) => !cluster.has(k)), [], "keys only in the package's configuration");
});

test("resources: requests within limits, both set", () => {
  for (const r of ["cpu", "memory"]) {
    assert.ok(container.resources.requests[r] && container.resources.limits[r], r);
    assert.ok(quantity(container.resources.requests[r]) <= quantity(container.resources.limits[r]), r);
  }
  // One script heap may grow to Script.HeapLimit megabytes; the limit must leave it room.
  assert.ok(quantity(container.resources.limits.memory) > lookup(clusterConfig, "Script.HeapLimit") * 1024 ** 2);
});

test("the worker's zone is set where it is shipped: TZ in the cluster, the system's under systemd", () => {
  // The days of "今天" are those of the platform's users; a container's own zone is UTC.
  const tz = (container.env ?? []).filter((e) => e.name === "TZ");
  assert.deepEqual(tz, [{ name: "TZ", value: "Asia/Shanghai" }], "the Deployment sets TZ once");
  const dockerfile = readFileSync(join(root, "deploy/container/Dockerfile"), "utf8");
  assert.match(dockerfile, /^ENV TZ=Asia\/Shanghai$/m, "the Dockerfile sets the same TZ");
  assert.match(dockerfile, /apt-get install [^\n]*\btzdata\b/, "the Dockerfile installs the zone data");
  // A Debian package keeps the system's zone, as Debian's services do.
  assert.doesNotMatch(unit, /^Environment=.*\bTZ=/m, "the unit leaves TZ alone");
});
