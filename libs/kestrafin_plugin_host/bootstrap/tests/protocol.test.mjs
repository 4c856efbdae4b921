// Routing, protocol levels, error objects, outgoing calls and the life cycle requests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { symlinkSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Host, makePackage, INIT, activated, wireError } from './harness.mjs';

const BASE = ['initialize', 'activate', 'command.invoke', 'provider.query', 'provider.resolve', 'event.deliver', 'job.run', 'tool.invoke', 'attention.deliver', 'shutdown'];
const AGENTS = ['agent.start', 'agent.resume', 'agent.fork', 'agent.prompt', 'agent.steer', 'agent.interrupt', 'agent.stopBackgroundTask', 'agent.respond', 'agent.rewind', 'agent.setModel', 'agent.setEffort', 'agent.setGoal', 'agent.clearGoal', 'agent.generateTitle', 'agent.capabilities', 'agent.models', 'agent.shutdown', 'agent.detect', 'agent.accountHome.prepare', 'agent.usage', 'agent.login.start', 'agent.login.status', 'agent.login.cancel'];
const WIRE2 = ['slash.expand', 'slash.complete', 'contextItems.provider.search', 'contextItems.provider.resolve', 'contextItems.provider.toPromptParts', 'uri.open', 'plugin.serve', 'plugin.channel.accept', 'plugin.channel.message', 'plugin.channel.closed', 'plugin.services.unavailable', '$/handle/revoked'];
const CAPS = ['commands', 'providers', 'events', 'jobs', 'tools', 'attention'];

function fresh(code = 'export async function activate() {}\n') {
  const dir = makePackage({ 'main.mjs': code });
  return new Host(['--package', dir, '--entry', 'main.mjs']);
}

test('initialize settles the level and answers each level in its own shape', async () => {
  const node = process.versions.node;
  const hooks = [{ id: 'h1', hook: 'session.start' }, { id: 'h2', hook: 'tool.before' }, { id: 'h3', hook: 'session.start' }];
  const cases = [
    { params: INIT([1]), answer: { protocol: 1, api: '1.1.0', node, capabilities: CAPS } },
    { params: { ...INIT([]), protocols: undefined, protocol: 1 }, answer: { protocol: 1, api: '1.1.0', node, capabilities: CAPS } },
    {
      params: { ...INIT([]), protocols: undefined, protocol: 2 },
      answer: { protocol: 2, api: '1.1.0', node, sdk: '@kestrafin/plugin-host-node/1.1.0', capabilities: [...CAPS, 'hooks'], serves: [...BASE, ...WIRE2] },
    },
    {
      params: INIT([1, 2], { declared: { hooks, agents: ['coder'] } }),
      answer: {
        protocol: 2, api: '1.1.0', node, sdk: '@kestrafin/plugin-host-node/1.1.0',
        capabilities: [...CAPS, 'hooks', 'agents'],
        serves: [...BASE, 'hook.session.start', 'hook.tool.before', ...WIRE2, ...AGENTS],
      },
    },
  ];
  for (const c of cases) {
    const host = fresh();
    const answer = await host.request(1, 'initialize', c.params);
    assert.deepEqual(answer, { jsonrpc: '2.0', id: 1, result: c.answer });
    await host.close();
  }
});

test('initialize refuses levels it does not speak and fails on absent members', async () => {
  const host = fresh();
  const refused = await host.request(1, 'initialize', { ...INIT([3]), protocol: 3 });
  assert.deepEqual(refused.error, wireError('Incompatible', 'this plugin host speaks protocol 1 or 2, not 3'));
  const bare = await host.request(2, 'initialize', { protocol: 1 });
  assert.equal(bare.error.data.code, 'PluginFailed');
  assert.equal(bare.error.data.retryable, false);
  await host.stderrMatches(/plugin error: TypeError/);
  await host.close();
});

test('unknown, inherited and level-2 names are unknown methods; a null id is a notification', async () => {
  const host = fresh();
  await host.request(1, 'initialize', INIT([1]));
  for (const [id, method] of [[2, 'toString'], [3, 'hasOwnProperty'], [4, 'hook.session.start'], [5, 'slash.expand'], [6, 'agent.start'], [7, 'nope']]) {
    const answer = await host.request(id, method);
    assert.deepEqual(answer.error, wireError('Unsupported', `unknown method ${method}`), method);
  }
  host.send({ jsonrpc: '2.0', id: null, method: 'toString' });
  host.send({ jsonrpc: '2.0', id: 8, method: 'nope' });
  assert.equal((await host.take()).id, 8);
  assert.equal(host.frames.length, 0);
  await host.close();
});

test('a handler request before activate fails NotFound', async () => {
  const host = fresh();
  const answer = await host.request(1, 'command.invoke', { command: 'x' });
  assert.deepEqual(answer.error, wireError('NotFound', 'no handler for x'));
  await host.close();
});

test('error answers: thrown values, known errors, absent messages, over-long results', async () => {
  const host = await activated(`
    export async function activate(ctx) {
      ctx.commands.register('boom', () => { throw 'boom'; });
      ctx.commands.register('conflict', () => { const e = ctx.errors.conflict('taken'); e.operationId = 'op'; e.details = 1; throw e; });
      ctx.commands.register('retry', () => { throw ctx.errors.create('Unavailable', 'later'); });
      ctx.commands.register('weird', () => { throw ctx.errors.create('Bogus', 'odd'); });
      ctx.commands.register('nothing', () => { throw undefined; });
      ctx.commands.register('big', () => 'x'.repeat(1048576));
      ctx.commands.register('undef', () => undefined);
    }
  `);
  const cases = [
    ['boom', { error: wireError('PluginFailed', 'boom') }],
    ['conflict', { error: wireError('Conflict', 'taken') }],
    ['retry', { error: wireError('Unavailable', 'later', true) }],
    ['weird', { error: wireError('PluginFailed', 'odd', true) }],
    ['nothing', { error: wireError('PluginFailed', 'plugin error') }],
    ['big', { error: wireError('InvalidArgument', 'message exceeds the 1048576-byte frame limit') }],
    ['undef', { result: null }],
  ];
  let id = 10;
  for (const [command, expected] of cases) {
    const answer = await host.request(id, 'command.invoke', { command });
    assert.deepEqual(answer, { jsonrpc: '2.0', id, ...expected }, command);
    id += 1;
  }
  await host.stderrMatches(/plugin error: boom\n/);
  assert.doesNotMatch(host.stderr, /plugin error: .*taken/);
  await host.close();
});

test('a cancelled request is never answered; a cancel for an unknown id does nothing', async () => {
  const host = await activated(`
    export async function activate(ctx) {
      ctx.commands.register('wait', (args, inv) => new Promise((resolve) => {
        inv.signal.addEventListener('abort', () => { process.stderr.write('reason: ' + inv.signal.reason.code + ' ' + inv.signal.reason.message + '\\n'); setTimeout(() => resolve('late'), 20); });
      }));
      ctx.commands.register('quick', () => 'ok');
    }
  `);
  host.send({ jsonrpc: '2.0', id: 3, method: 'command.invoke', params: { command: 'wait' } });
  await new Promise((r) => setTimeout(r, 50));
  host.send({ jsonrpc: '2.0', method: '$/cancel', params: { id: 99 } });
  host.send({ jsonrpc: '2.0', method: '$/cancel', params: { id: 3 } });
  await host.stderrHas('reason: Cancelled cancelled by the gateway');
  const quick = await host.request(4, 'command.invoke', { command: 'quick' });
  assert.equal(quick.result, 'ok');
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(host.frames.length, 0);
  await host.close();
});

test('a signal first read after the cancel is already aborted with the reason, and stays one signal', async () => {
  const host = await activated(`
    export async function activate(ctx) {
      ctx.commands.register('late', (args, inv) => new Promise((resolve) => {
        setTimeout(() => {
          const s = inv.signal;
          process.stderr.write('late: ' + (s instanceof AbortSignal) + ' ' + s.aborted + ' ' + s.reason.code + ' ' + (inv.signal === s) + '\\n');
          resolve('late');
        }, 150);
      }));
      ctx.commands.register('fresh', (args, inv) => {
        const s = inv.signal;
        return [s instanceof AbortSignal, s.aborted, inv.signal === s, Object.isFrozen(inv), { ...inv }.signal === s];
      });
    }
  `);
  host.send({ jsonrpc: '2.0', id: 3, method: 'command.invoke', params: { command: 'late' } });
  await new Promise((r) => setTimeout(r, 30));
  host.send({ jsonrpc: '2.0', method: '$/cancel', params: { id: 3 } });
  await host.stderrHas('late: true true Cancelled true');
  const fresh = await host.request(4, 'command.invoke', { command: 'fresh' });
  assert.deepEqual(fresh.result, [true, false, true, true, true]);
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(host.frames.length, 0);
  await host.close();
});

test('outgoing calls: ids, answers, host errors, deadline, abort, invocation meta at level 2 only', async () => {
  for (const level of [1, 2]) {
    const host = await activated(`
      export async function activate(ctx) {
        ctx.commands.register('get', async (args) => {
          try { return { value: await ctx.storage.get(args.key, { timeoutMs: args.timeoutMs }) }; }
          catch (e) { return { error: e.code, message: e.message, retryable: e.retryable, name: e.name }; }
        });
        ctx.commands.register('abort', async () => {
          const c = new AbortController();
          const p = ctx.storage.get('k', { signal: c.signal });
          setTimeout(() => c.abort(), 30);
          try { await p; } catch (e) { return [e.code, e.message]; }
        });
        ctx.commands.register('aborted', async () => {
          const c = new AbortController(); c.abort();
          try { await ctx.storage.get('k', { signal: c.signal }); } catch (e) { return [e.code, e.message]; }
        });
      }
    `, level);
    // The three registrations used call ids 1 to 3.
    host.send({ jsonrpc: '2.0', id: 3, method: 'command.invoke', params: { command: 'get', args: { key: 'a' }, invocation: { invocationId: 'inv-1' } } });
    const get = await host.requestFor('storage.get');
    assert.equal(get.id, 4);
    assert.deepEqual(get.params, { key: 'a' });
    if (level === 2) assert.deepEqual(get.meta, { invocation: 'inv-1' });
    else assert.equal(get.meta, undefined);
    host.send({ jsonrpc: '2.0', id: 4, result: { v: 1 } });
    assert.deepEqual((await host.answerTo(3)).result, { value: { v: 1 } });

    host.send({ jsonrpc: '2.0', id: 4, method: 'command.invoke', params: { command: 'get', args: { key: 'b' } } });
    const second = await host.requestFor('storage.get');
    assert.equal(second.id, 5);
    assert.equal(second.meta, undefined);
    host.send({ jsonrpc: '2.0', id: 5, error: { code: -1, message: 'denied', data: { code: 'PermissionDenied' } } });
    assert.deepEqual((await host.answerTo(4)).result, { error: 'PermissionDenied', message: 'denied', retryable: false, name: 'PluginError' });

    host.send({ jsonrpc: '2.0', id: 5, method: 'command.invoke', params: { command: 'get', args: { key: 'c' } } });
    const third = await host.requestFor('storage.get');
    host.send({ jsonrpc: '2.0', id: third.id, error: { data: { code: 'Mystery', retryable: false } } });
    assert.deepEqual((await host.answerTo(5)).result, { error: 'PluginFailed', message: 'gateway error', retryable: false, name: 'PluginError' });

    const started = Date.now();
    host.send({ jsonrpc: '2.0', id: 6, method: 'command.invoke', params: { command: 'get', args: { key: 'd', timeoutMs: 50 } } });
    const late = await host.requestFor('storage.get');
    const timedOut = await host.answerTo(6);
    assert.ok(Date.now() - started >= 50);
    assert.deepEqual(timedOut.result, { error: 'DeadlineExceeded', message: 'storage.get did not answer within 50 ms', retryable: true, name: 'PluginError' });
    assert.deepEqual((await host.notification('$/cancel')).params, { id: late.id });
    host.send({ jsonrpc: '2.0', id: late.id, result: 'too late' });

    host.send({ jsonrpc: '2.0', id: 7, method: 'command.invoke', params: { command: 'abort' } });
    const aborted = await host.requestFor('storage.get');
    assert.deepEqual((await host.answerTo(7)).result, ['Cancelled', 'storage.get was cancelled']);
    assert.deepEqual((await host.notification('$/cancel')).params, { id: aborted.id });

    assert.deepEqual((await host.request(8, 'command.invoke', { command: 'aborted' })).result, ['Cancelled', 'storage.get was cancelled']);
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(host.frames.length, 0, JSON.stringify(host.frames));
    await host.close();
  }
});

test('concurrent handlers each carry their own invocation id, however deep the await', async () => {
  const host = await activated(`
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    export async function activate(ctx) {
      ctx.commands.register('deep', async (args) => { await pause(args.ms); await pause(1); return ctx.storage.get(args.key); });
    }
  `);
  host.send({ jsonrpc: '2.0', id: 3, method: 'command.invoke', params: { command: 'deep', args: { key: 'a', ms: 40 }, invocation: { invocationId: 'A' } } });
  host.send({ jsonrpc: '2.0', id: 4, method: 'command.invoke', params: { command: 'deep', args: { key: 'b', ms: 5 }, invocation: { invocationId: 'B' } } });
  // Which of the two asks first depends on the timers; each carries its own invocation.
  const asked = [await host.requestFor('storage.get'), await host.requestFor('storage.get')];
  const byKey = Object.fromEntries(asked.map((f) => [f.params.key, f]));
  assert.deepEqual(byKey.a.meta, { invocation: 'A' });
  assert.deepEqual(byKey.b.meta, { invocation: 'B' });
  // Answers go out in the order the handlers finish, not in the order of the requests.
  host.send({ jsonrpc: '2.0', id: byKey.b.id, result: 'rb' });
  assert.deepEqual(await host.take().then((f) => [f.id, f.result]), [4, 'rb']);
  host.send({ jsonrpc: '2.0', id: byKey.a.id, result: 'ra' });
  assert.deepEqual(await host.take().then((f) => [f.id, f.result]), [3, 'ra']);
  await host.close();
});

test('activate checks the entry and its activate export', async () => {
  const outside = mkdtempSync(join(tmpdir(), 'kf-outside-'));
  writeFileSync(join(outside, 'evil.mjs'), 'export function activate() {}\n');
  const dir = makePackage({ 'main.mjs': 'export const x = 1;\n', 'sub/ok.mjs': 'export function activate() {}\n' });
  symlinkSync(join(outside, 'evil.mjs'), join(dir, 'link.mjs'));
  const cases = [
    ['../x.mjs', null],
    ['link.mjs', wireError('InvalidArgument', 'the gateway entry resolves outside the package')],
    ['main.mjs', wireError('PluginFailed', 'main.mjs exports no activate()', true)],
    ['./sub/../main.mjs', wireError('PluginFailed', './sub/../main.mjs exports no activate()', true)],
    ['sub/ok.mjs', undefined],
  ];
  writeFileSync(join(dir, '..', 'x.mjs'), 'export function activate() {}\n');
  cases[0][1] = wireError('InvalidArgument', 'the gateway entry resolves outside the package');
  for (const [entry, error] of cases) {
    const host = new Host(['--package', dir, '--entry', entry]);
    const answer = await host.request(1, 'activate');
    if (error === undefined) assert.deepEqual(answer.result, {}, entry);
    else assert.deepEqual(answer.error, error, entry);
    await host.close();
  }
  const missing = new Host(['--package', dir, '--entry', 'gone.mjs']);
  const answer = await missing.request(1, 'activate');
  assert.equal(answer.error.data.code, 'PluginFailed');
  assert.match(answer.error.message, /ENOENT/);
  await missing.close();
});

const registering = `
  export async function activate(ctx) {
    ctx.commands.register('a', () => 'first');
    ctx.commands.register('a', () => 'second');
    ctx.commands.register(5, () => 'bad');
    ctx.commands.register('b', () => 'b');
    ctx.tools.register('t', () => 't');
    globalThis.later = () => ctx.commands.register('c', () => 'c');
  }
`;

test('registration failures: level 2 reports each and runs on, level 1 fails activate with the first', async () => {
  for (const level of [1, 2]) {
    const dir = makePackage({ 'main.mjs': registering });
    const host = new Host(['--package', dir, '--entry', 'main.mjs']);
    await host.request(1, 'initialize', INIT(level === 2 ? [1, 2] : [1]));
    host.send({ jsonrpc: '2.0', id: 2, method: 'activate' });
    const a = await host.requestFor('commands.register');
    const b = await host.requestFor('commands.register');
    const t = await host.requestFor('tools.register');
    assert.deepEqual([a.params, b.params, t.params], [{ id: 'a' }, { id: 'b' }, { id: 't' }]);
    host.send({ jsonrpc: '2.0', id: a.id, result: {} });
    host.send({ jsonrpc: '2.0', id: b.id, error: { message: 'no such command', data: { code: 'NotFound' } } });
    host.send({ jsonrpc: '2.0', id: t.id, result: {} });
    const answer = await host.answerTo(2);
    if (level === 1) {
      assert.deepEqual(answer.error, wireError('Conflict', 'a is already registered'));
    } else {
      assert.deepEqual(answer.result, {
        failed: [
          { kind: 'command', id: 'a', message: 'a is already registered' },
          { kind: 'command', id: '5', message: 'command id must be a string' },
          { kind: 'command', id: 'b', message: 'no such command' },
        ],
      });
      await host.stderrMatches(/plugin host: registering command a failed: a is already registered\n/);
      await host.stderrMatches(/plugin host: registering command b failed: no such command\n/);
      assert.equal((await host.request(3, 'command.invoke', { command: 'a' })).result, 'first');
      assert.deepEqual((await host.request(4, 'command.invoke', { command: 'b' })).error, wireError('NotFound', 'no handler for b'));
      assert.equal((await host.request(5, 'tool.invoke', { tool: 't' })).result, 't');
    }
    await host.close();
  }
});

test('registrations outside activate throw InvalidContext', async () => {
  const host = await activated(`
    export async function activate(ctx) {
      ctx.commands.register('late', () => { try { ctx.commands.register('x', () => 1); } catch (e) { return [e.code, e.message]; } });
      ctx.commands.register('sink', () => { try { ctx.attention.registerSink('s', () => 1); } catch (e) { return [e.code, e.message]; } });
    }
  `);
  assert.deepEqual((await host.request(3, 'command.invoke', { command: 'late' })).result, ['InvalidContext', 'commands are registered during activate()']);
  assert.deepEqual((await host.request(4, 'command.invoke', { command: 'sink' })).result, ['InvalidContext', 'attention sinks are registered during activate()']);
  await host.close();
});

test('an activate that throws fails the request and closes the window', async () => {
  const host = await activated(`
    let ctxRef;
    export async function activate(ctx) {
      ctxRef = ctx;
      ctx.commands.register('probe', () => { try { ctx.commands.register('y', () => 1); return 'open'; } catch (e) { return e.code; } });
      throw ctx.errors.invalidArgument('bad config');
    }
  `);
  assert.deepEqual(host.activation.error, wireError('InvalidArgument', 'bad config'));
  assert.equal((await host.request(3, 'command.invoke', { command: 'probe' })).result, 'InvalidContext');
  await host.close();
});

test('shutdown disposes last first, deactivates, answers and exits 0', async () => {
  const host = await activated(`
    export async function activate(ctx) {
      ctx.subscriptions.add({ dispose() { process.stderr.write('one\\n'); } });
      ctx.subscriptions.add({ dispose() { throw new Error('two broke'); } });
      ctx.subscriptions.add({ dispose() { process.stderr.write('three\\n'); } });
    }
    export async function deactivate() { process.stderr.write('deactivated\\n'); throw new Error('bye'); }
  `);
  const answer = await host.request(3, 'shutdown');
  assert.deepEqual(answer.result, {});
  const { code } = await host.exited;
  assert.equal(code, 0);
  await host.stderrMatches(/three\ndispose failed: Error: two broke\n(.|\n)*one\ndeactivated\ndeactivate failed: Error: bye\n/);
});
