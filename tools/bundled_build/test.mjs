// Runs the built-in packages' logic tests under Node's own test runner: every *.test.ts
// named on the command line (files, or folders searched for them) is bundled with esbuild
// into a temporary folder and run with `node --test`.
//   node test.mjs <file-or-folder>...
// Test files written for the packages' own runner import "vitest"; its describe, it and
// expect are given here over node:test. The platform's UI library is not loaded by these
// tests' code paths, so its imports resolve to an empty module.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const inputs = process.argv.slice(2);
if (!inputs.length) {
  console.error("usage: node test.mjs <file-or-folder>...");
  process.exit(2);
}
const files = [];
for (const input of inputs) {
  const stat = fs.statSync(input);
  if (stat.isFile()) files.push(path.resolve(input));
  else
    for (const name of fs.readdirSync(input).sort())
      if (name.endsWith(".test.ts")) files.push(path.resolve(input, name));
}

const shim = `
import { describe, it } from "node:test";
import assert from "node:assert/strict";
export { describe, it };
export const test = it;
export function expect(actual) {
  return {
    toBe: (expected) => assert.strictEqual(actual, expected),
    toEqual: (expected) => assert.deepStrictEqual(actual, expected),
    toContain: (part) => assert.ok(actual.includes(part), \`expected to contain \${JSON.stringify(part)}\`),
    toBeNull: () => assert.strictEqual(actual, null),
    toThrow: (message) => assert.throws(actual, message === undefined ? undefined : { message }),
  };
}
`;

const stubs = {
  name: "test-stubs",
  setup(build) {
    build.onResolve({ filter: /^vitest$/ }, () => ({ path: "vitest", namespace: "stub" }));
    build.onResolve({ filter: /^@kestrafin\// }, (args) => ({ path: args.path, namespace: "stub" }));
    build.onLoad({ filter: /.*/, namespace: "stub" }, (args) =>
      args.path === "vitest"
        ? { contents: shim, loader: "js", resolveDir: here }
        : { contents: "module.exports = {};", loader: "js" },
    );
  },
};

const out = fs.mkdtempSync(path.join(os.tmpdir(), "kf-bundled-tests-"));
try {
  const bundles = [];
  for (const [i, file] of files.entries()) {
    const target = path.join(out, `${i}-${path.basename(file, ".ts")}.mjs`);
    await esbuild.build({
      entryPoints: [file],
      outfile: target,
      bundle: true,
      platform: "node",
      format: "esm",
      target: "node18",
      jsx: "automatic",
      logLevel: "warning",
      nodePaths: [path.join(here, "node_modules")],
      plugins: [stubs],
      banner: { js: "import { createRequire } from 'node:module'; const require = createRequire(import.meta.url);" },
    });
    bundles.push(target);
  }
  const run = spawnSync(process.execPath, ["--test", ...bundles], { stdio: "inherit" });
  process.exitCode = run.status ?? 1;
} finally {
  fs.rmSync(out, { recursive: true, force: true });
}
