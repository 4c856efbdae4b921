// A scripted gateway for the host script: starts the joined script as a child with a
// small plugin package, writes frames to its standard input and reads what it writes.
import { spawn } from 'node:child_process';
import { afterEach } from 'node:test';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

export const SCRIPT = process.env.KF_BOOTSTRAP_SCRIPT;
if (!SCRIPT) throw new Error('KF_BOOTSTRAP_SCRIPT names the joined host script');

// A package directory holding `files` (name to text); removed when the process ends.
export function makePackage(files) {
  const dir = mkdtempSync(join(tmpdir(), 'kf-plugin-'));
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  packages.push(dir);
  return dir;
}

const packages = [];
process.on('exit', () => {
  for (const dir of packages) rmSync(dir, { recursive: true, force: true });
});

// A test that failed half-way leaves no child behind to keep the run alive.
const live = new Set();
afterEach(() => {
  for (const host of live) host.kill();
  live.clear();
});

export class Host {
  constructor(args) {
    this.child = spawn(process.execPath, ['--no-addons', SCRIPT, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.stdout = '';
    this.stderr = '';
    this.frames = [];
    this.waiters = [];
    this.child.stdout.setEncoding('utf8');
    this.child.stderr.setEncoding('utf8');
    this.child.stdout.on('data', (text) => {
      this.stdout += text;
      let nl;
      while ((nl = this.stdout.indexOf('\n')) >= 0) {
        const line = this.stdout.slice(0, nl);
        this.stdout = this.stdout.slice(nl + 1);
        this.frames.push(JSON.parse(line));
        this.wake();
      }
    });
    this.child.stderr.on('data', (text) => {
      this.stderr += text;
      this.wake();
    });
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => this.child.on('close', (code, signal) => resolve({ code, signal })));
    this.exited.then(() => {
      live.delete(this);
      this.wake();
    });
    live.add(this);
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  // Resolves when `test` holds, checked on each output; rejects after `ms` (long enough
  // for a child's start on a loaded machine).
  until(test, what, ms = 20000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}; stderr: ${this.stderr}`)), ms);
      const check = () => {
        const value = test();
        if (value !== undefined && value !== false) {
          clearTimeout(timer);
          resolve(value);
        } else this.waiters.push(check);
      };
      check();
    });
  }

  // The first frame not taken yet that matches `pred`, taken.
  take(pred = () => true, what = 'a frame', ms) {
    return this.until(
      () => {
        const at = this.frames.findIndex(pred);
        return at < 0 ? undefined : this.frames.splice(at, 1)[0];
      },
      what,
      ms,
    );
  }

  answerTo(id) {
    return this.take((f) => f.id === id && f.method === undefined, `the answer to ${id}`);
  }

  requestFor(method) {
    return this.take((f) => f.method === method && f.id !== undefined, `a request ${method}`);
  }

  notification(method) {
    return this.take((f) => f.method === method && f.id === undefined, `a notification ${method}`);
  }

  stderrHas(text) {
    return this.until(() => this.stderr.includes(text), `"${text}" on standard error`);
  }

  // Standard error arrives on a pipe of its own: wait for it.
  stderrMatches(re) {
    return this.until(() => re.test(this.stderr), `${re} on standard error`);
  }

  write(text) {
    this.child.stdin.write(text);
  }

  send(frame) {
    this.write(`${JSON.stringify(frame)}\n`);
  }

  async request(id, method, params, meta) {
    const frame = { jsonrpc: '2.0', id, method };
    if (params !== undefined) frame.params = params;
    if (meta !== undefined) frame.meta = meta;
    this.send(frame);
    return this.answerTo(id);
  }

  close() {
    this.child.stdin.end();
    return this.exited;
  }

  kill() {
    this.child.kill('SIGKILL');
  }
}

export const INIT = (protocols, extra = {}) => ({
  protocols,
  protocol: protocols[protocols.length - 1],
  plugin: { id: 'acme.test', version: '1.2.3' },
  runtime: { generation: 7 },
  realm: 'device',
  ...extra,
});

function isRegistration(frame) {
  return typeof frame.method === 'string' && (frame.method.endsWith('.register') || frame.method === 'plugin.services.provide');
}

// A host running `code` as the plugin's main.mjs, initialised at `level` and activated;
// registrations are accepted and kept in `registrations`.
export async function activated(code, level = 2, extra = {}) {
  const dir = makePackage({ 'main.mjs': code });
  const host = new Host(['--package', dir, '--entry', 'main.mjs']);
  const init = await host.request(1, 'initialize', INIT(level === 2 ? [1, 2] : [1], extra));
  if (init.error) throw new Error(JSON.stringify(init.error));
  host.send({ jsonrpc: '2.0', id: 2, method: 'activate' });
  host.registrations = [];
  for (;;) {
    const frame = await host.take((f) => f.id === 2 || isRegistration(f), 'activate');
    if (frame.method === undefined) {
      host.activation = frame;
      break;
    }
    host.registrations.push({ method: frame.method, params: frame.params });
    host.send({ jsonrpc: '2.0', id: frame.id, result: {} });
  }
  return host;
}

export function wireError(code, message, retryable = false) {
  return { code: -32000, message, data: { code, retryable } };
}
