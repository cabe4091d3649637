// Checks Kubernetes manifests offline against the Kubernetes API schema (the kubernetes-models
// package: field types, required fields, formats such as resource quantities). No cluster needed.
//   node deploy/validate/validate.mjs [FILE_OR_DIR...]     (default: deploy/kubernetes)
// Prints one line per object; exits 1 when any object is invalid or of a kind it does not know.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseAllDocuments, parse } from "yaml";

// The YAML reader the checks use, for the tests that read configuration files beside manifests.
export const parseYaml = parse;

const here = dirname(fileURLToPath(import.meta.url));

// Every object of the YAML files given (folders: their *.yaml and *.yml files, sorted).
export function loadManifests(paths) {
  const files = [];
  for (const p of paths) {
    if (statSync(p).isDirectory()) {
      for (const f of readdirSync(p).sort()) if (/\.ya?ml$/.test(f)) files.push(join(p, f));
    } else {
      files.push(p);
    }
  }
  const objects = [];
  for (const file of files) {
    for (const doc of parseAllDocuments(readFileSync(file, "utf8"))) {
      if (doc.errors.length > 0) throw new Error(`${file}: ${doc.errors[0].message}`);
      const object = doc.toJS();
      if (object !== null && object !== undefined) objects.push({ file, object });
    }
  }
  return objects;
}

// The model class of an object's apiVersion and kind: "apps/v1" + "Deployment" is
// kubernetes-models/apps/v1/Deployment, "v1" + "Service" kubernetes-models/v1/Service.
async function modelOf(object) {
  const { apiVersion, kind } = object ?? {};
  if (typeof apiVersion !== "string" || typeof kind !== "string" || !/^[A-Za-z0-9.\/]+$/.test(apiVersion) || !/^[A-Za-z]+$/.test(kind)) {
    throw new Error("no apiVersion and kind");
  }
  try {
    const module = await import(`kubernetes-models/${apiVersion}/${kind}`);
    return module[kind];
  } catch {
    throw new Error(`unknown kind ${apiVersion} ${kind}`);
  }
}

// The schema's complaints about one object: an empty list when it is valid.
export async function schemaErrors(object) {
  let Model;
  try {
    Model = await modelOf(object);
  } catch (e) {
    return [e.message];
  }
  try {
    new Model(object).validate();
    return [];
  } catch (e) {
    return String(e.message).split(", ");
  }
}

async function main(args) {
  const paths = args.length > 0 ? args : [resolve(here, "../kubernetes")];
  let bad = 0;
  for (const { file, object } of loadManifests(paths)) {
    const name = `${object?.kind ?? "?"}/${object?.metadata?.name ?? "?"}`;
    const errors = await schemaErrors(object);
    if (errors.length === 0) {
      console.log(`${file}: ${name} valid (${object.apiVersion})`);
    } else {
      bad++;
      for (const e of errors) console.log(`${file}: ${name} INVALID: ${e}`);
    }
  }
  if (bad > 0) process.exit(1);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((e) => {
    console.error(`validate: ${e.message}`);
    process.exit(1);
  });
}
