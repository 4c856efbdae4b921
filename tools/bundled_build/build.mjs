// Builds the dist/ files of the built-in plugin packages under src/plugin_assets/bundled
// from their sources. The output is checked in: its bytes are the packages' bytes, so the
// program's build never runs Node. Run after changing a package's sources:
//   (cd tools/bundled_build && npm ci && npm run build)
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const bundled = path.resolve(here, "../../src/plugin_assets/bundled");
const modules = path.join(here, "node_modules");
// The platform libraries that load these packages provide these at run time.
const external = ["@kestrafin/plugin-api", "@kestrafin/plugin-ui", "@kestrafin/plugin-host-node"];

const packages = {
  "kestrafin.github": { controller: ["src/gateway.ts", "dist/gateway.js", "node"] },
  "kestrafin.linear": { controller: ["src/client.ts", "dist/client.js", "browser"] },
  "kestrafin.slack": { controller: ["src/gateway.ts", "dist/gateway.js", "node"] },
};

const common = {
  bundle: true,
  format: "esm",
  target: "es2022",
  external,
  legalComments: "none",
  charset: "utf8",
  logLevel: "warning",
  nodePaths: [modules],
  write: false,
};

function write(file, bytes) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
}

for (const [id, { controller }] of Object.entries(packages)) {
  const dir = path.join(bundled, id);
  const dist = path.join(dir, "dist");
  fs.rmSync(dist, { recursive: true, force: true });

  write(path.join(dist, "settings.html"), fs.readFileSync(path.join(dir, "src/settings.html")));
  write(path.join(dist, "fonts.css"), fs.readFileSync(path.join(here, "fonts.css")));
  write(
    path.join(dist, "fonts/Geist-Variable.woff2"),
    fs.readFileSync(path.join(modules, "geist/dist/fonts/geist-sans/Geist-Variable.woff2")),
  );
  write(path.join(dist, "fonts/LICENSE-Geist.txt"), fs.readFileSync(path.join(modules, "geist/LICENSE.TXT")));

  const settings = await esbuild.build({
    ...common,
    entryPoints: [path.join(dir, "src/settings.tsx")],
    platform: "browser",
    jsx: "automatic",
    minify: true,
    define: { "process.env.NODE_ENV": '"production"' },
  });
  write(path.join(dist, "settings.js"), settings.outputFiles[0].contents);

  const [entry, out, platform] = controller;
  const code = await esbuild.build({ ...common, entryPoints: [path.join(dir, entry)], platform });
  write(path.join(dir, out), code.outputFiles[0].contents);

  const input = path.join(here, `.${id}.css`);
  fs.writeFileSync(input, `@import "tailwindcss" source(none);\n@source "${path.join(dir, "src")}";\n`);
  try {
    execFileSync(path.join(modules, ".bin/tailwindcss"), ["-i", input, "-o", path.join(dist, "settings.css"), "--minify"], {
      cwd: here,
      stdio: ["ignore", "ignore", "inherit"],
    });
  } finally {
    fs.rmSync(input, { force: true });
  }
  console.log(`built ${id}`);
}
