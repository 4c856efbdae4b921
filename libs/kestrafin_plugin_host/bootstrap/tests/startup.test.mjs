// Start-up, exit statuses and framing of the host script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Host, makePackage, INIT, activated } from './harness.mjs';

const MAX_FRAME = 1048576;
const plain = 'export async function activate() {}\n';

test('missing or valueless flags exit 64 naming the first one missing', async () => {
  const dir = makePackage({ 'main.mjs': plain });
  const cases = [
    { args: [], named: '--package' },
    { args: ['--entry', 'main.mjs'], named: '--package' },
    { args: ['--entry', 'main.mjs', '--package'], named: '--package' },
    { args: ['--package', dir], named: '--entry' },
    { args: ['--package', dir, '--entry'], named: '--entry' },
  ];
  for (const c of cases) {
    const host = new Host(c.args);
    const { code } = await host.exited;
    assert.equal(code, 64, c.args.join(' '));
    assert.equal(host.stderr, `plugin host: missing ${c.named}\n`, c.args.join(' '));
  }
});

test('a package directory that does not resolve exits 1 before any frame', async () => {
  const host = new Host(['--package', '/nonexistent/kf-package', '--entry', 'main.mjs']);
  const { code } = await host.exited;
  assert.equal(code, 1);
  assert.equal(host.frames.length, 0);
  await host.stderrMatches(/ENOENT/);
});

test('the end of standard input exits 0 without deactivate', async () => {
  const host = await activated(`
    export async function activate() {}
    export async function deactivate() { process.stderr.write('deactivated\\n'); }
  `);
  const { code } = await host.close();
  assert.equal(code, 0);
  assert.doesNotMatch(host.stderr, /deactivated/);
});

test('an exception nothing catches exits 70 with its stack', async () => {
  const host = await activated(`
    export async function activate(ctx) {
      ctx.commands.register('later', () => { setTimeout(() => { throw new Error('kaput'); }, 0); return 1; });
    }
  `);
  await host.request(3, 'command.invoke', { command: 'later' });
  const { code } = await host.exited;
  assert.equal(code, 70);
  await host.stderrMatches(/plugin crashed: Error: kaput\n\s+at /);
});

test('a rejection nothing handles exits 70', async () => {
  const host = await activated(`
    export async function activate(ctx) {
      ctx.commands.register('later', () => { Promise.reject('nope'); return 1; });
    }
  `);
  host.send({ jsonrpc: '2.0', id: 3, method: 'command.invoke', params: { command: 'later' } });
  const { code } = await host.exited;
  assert.equal(code, 70);
  await host.stderrMatches(/plugin crashed \(unhandled rejection\): nope\n/);
});

test('frames split over chunks are joined, several in one chunk go in order, empty lines and bad frames are skipped', async () => {
  const dir = makePackage({ 'main.mjs': plain });
  const host = new Host(['--package', dir, '--entry', 'main.mjs']);
  const first = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: INIT([1]) });
  host.write(first.slice(0, 10));
  await new Promise((r) => setTimeout(r, 50));
  host.write(first.slice(10, 30));
  await new Promise((r) => setTimeout(r, 50));
  host.write(`${first.slice(30)}\n\n`);
  const init = await host.answerTo(1);
  assert.equal(init.result.protocol, 1);
  assert.equal(host.stderr, '');
  const unknown = (id) => JSON.stringify({ jsonrpc: '2.0', id, method: `nothing.${id}` });
  host.write(`${unknown(10)}\nnot json\n\n${unknown(11)}\n${unknown(12)}\n`);
  const answers = [await host.take(), await host.take(), await host.take()];
  assert.deepEqual(answers.map((a) => a.id), [10, 11, 12]);
  await host.stderrHas('plugin host: ignoring a malformed frame\n');
  assert.equal(host.stderr, 'plugin host: ignoring a malformed frame\n');
  await host.close();
});

test('a line held over the limit exits 65 after the complete lines of its chunk were routed', async () => {
  const dir = makePackage({ 'main.mjs': plain });
  const host = new Host(['--package', dir, '--entry', 'main.mjs']);
  const before = JSON.stringify({ jsonrpc: '2.0', id: 5, method: 'nothing' });
  host.write(`${before}\n${'x'.repeat(MAX_FRAME + 1)}`);
  const { code } = await host.exited;
  assert.equal(code, 65);
  assert.equal(host.frames.length, 1);
  assert.equal(host.frames[0].id, 5);
  assert.equal(host.stderr, `plugin host: the gateway sent a frame over ${MAX_FRAME} bytes\n`);
});

test('a line of exactly the limit is held, and it is the bytes over the limit across chunks that count', async () => {
  const dir = makePackage({ 'main.mjs': plain });
  const host = new Host(['--package', dir, '--entry', 'main.mjs']);
  host.write('y'.repeat(MAX_FRAME - 10));
  await new Promise((r) => setTimeout(r, 100));
  host.write('y'.repeat(10));
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(host.child.exitCode, null);
  host.write('\n');
  await host.stderrHas('plugin host: ignoring a malformed frame');
  host.write('z'.repeat(MAX_FRAME - 5));
  await new Promise((r) => setTimeout(r, 100));
  host.write('z'.repeat(6));
  assert.equal((await host.exited).code, 65);
});

test('console output goes to standard error, never between frames', async () => {
  const host = await activated(`
    export async function activate(ctx) {
      console.log('hello from the plugin');
      process.stdout.write('raw write\\n');
      ctx.commands.register('talk', () => { console.log('talking'); return 'done'; });
    }
  `);
  const answer = await host.request(3, 'command.invoke', { command: 'talk' });
  assert.equal(answer.result, 'done');
  await host.stderrMatches(/hello from the plugin\nraw write\n/);
  await host.stderrHas('talking');
  await host.close();
});
