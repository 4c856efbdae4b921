// The host-service operations of ctx: the params each one sends (texts, members sent only
// when given, defaults, the invocation it is called in), what it resolves with, and the
// checks that throw before any frame is written.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { activated } from './harness.mjs';

const evaluator = `
  export async function activate(ctx) {
    globalThis.ctx = ctx;
    ctx.commands.register('eval', async (args) => {
      try { return { value: await (0, eval)(args.expression) }; }
      catch (e) { return { thrown: e.name, code: e.code, message: e.message }; }
    });
  }
`;

// Runs `expression` inside the invocation "iv-1", answers its one request with `answer`
// once its method and params are as expected, and returns what the expression gave.
async function through(host, id, expression, method, params, answer) {
  host.send({
    jsonrpc: '2.0', id, method: 'command.invoke',
    params: { command: 'eval', args: { expression }, invocation: { invocationId: 'iv-1' } },
  });
  const request = await host.requestFor(method);
  assert.deepEqual(request.params, params, expression);
  assert.deepEqual(request.meta, { invocation: 'iv-1' }, expression);
  host.send({ jsonrpc: '2.0', id: request.id, ...answer });
  return (await host.answerTo(id)).result;
}

const ok = (result) => ({ result });

test('every host-service operation sends its params and resolves with its part of the answer', async () => {
  const host = await activated(evaluator);
  const cases = [
    ["ctx.commands.execute('c', [1], { operationId: 'o' })", 'commands.execute', { command: 'c', args: [1], operationId: 'o' }, ok({ result: 5 }), 5],
    ['ctx.contextItems.providers()', 'contextItems.providers', {}, ok(['p']), ['p']],
    ["ctx.contextItems.search(null, { provider: 'p', limit: 3, other: 1 })", 'contextItems.search', { query: '', provider: 'p', limit: 3 }, ok({}), {}],
    ["ctx.contextItems.search(7, { cursor: 'c', scope: { s: 1 } })", 'contextItems.search', { query: '7', cursor: 'c', scope: { s: 1 } }, ok({}), {}],
    ['ctx.contextItems.resolve(7)', 'contextItems.resolve', { uri: '7' }, ok({}), {}],
    ["ctx.contextItems.attach('u', { maxChars: 10 })", 'contextItems.attach', { uri: 'u', budget: { maxChars: 10 } }, ok({}), {}],
    ["ctx.contextItems.attach('u')", 'contextItems.attach', { uri: 'u' }, ok({}), {}],
    [
      "ctx.sessions.create({ workspace: { workspaceId: 'w', hostId: '' }, prompt: 'p', operationId: 'o', title: 't' })",
      'sessions.create', { workspace: { workspaceId: 'w' }, prompt: 'p', operationId: 'o', title: 't', invocationId: 'iv-1' }, ok({ s: 1 }), { s: 1 },
    ],
    [
      "ctx.sessions.create({ workspace: { workspaceId: 'w', hostId: 'h' }, prompt: 'p', operationId: 'o', agentId: 'a' })",
      'sessions.create', { workspace: { workspaceId: 'w', hostId: 'h' }, prompt: 'p', operationId: 'o', agentId: 'a', invocationId: 'iv-1' }, ok({}), {},
    ],
    ["ctx.sessions.summaries({ workspace: { workspaceId: 'w' }, limit: 2 })", 'sessions.summaries', { workspaceId: 'w', limit: 2 }, ok([]), []],
    ['ctx.sessions.summaries()', 'sessions.summaries', {}, ok([]), []],
    ["ctx.sessions.send({ session: 's', parts: [1], operationId: 'o', mode: 'queue' })", 'sessions.send', { session: 's', parts: [1], operationId: 'o', mode: 'queue' }, ok({ queued: true }), { queued: true }],
    ["ctx.sessions.interrupt({ session: 's', operationId: 'o' })", 'sessions.interrupt', { session: 's', operationId: 'o' }, ok({}), {}],
    ['ctx.resources.stat(5)', 'resources.stat', { uri: '5' }, ok({ revision: 'r' }), { revision: 'r' }],
    ["ctx.resources.read('u', { offset: 1, length: 2, encoding: 'base64', other: 1 })", 'resources.read', { uri: 'u', offset: 1, length: 2, encoding: 'base64' }, ok({}), {}],
    ["ctx.resources.list('u', { cursor: 'c' })", 'resources.list', { uri: 'u', cursor: 'c' }, ok({}), {}],
    ["ctx.resources.write('u', 5, { operationId: 'o', expectedRevision: 'r' })", 'resources.write', { uri: 'u', data: '5', operationId: 'o', expectedRevision: 'r' }, ok({ revision: 's' }), { revision: 's' }],
    ["ctx.vcs.status('w')", 'vcs.status', { workspace: 'w' }, ok({}), {}],
    ["ctx.vcs.diff('w', { base: 'a', paths: ['x'], other: 1 })", 'vcs.diff', { workspace: 'w', base: 'a', paths: ['x'] }, ok({}), {}],
    ["ctx.vcs.log('w', { limit: 1 })", 'vcs.log', { workspace: 'w', limit: 1 }, ok({}), {}],
    ["ctx.terminal.run({ program: 'sh', args: [true], title: 't' })", 'terminal.run', { program: 'sh', args: ['true'], title: 't' }, ok({ closed: false }), { closed: false }],
    ["ctx.storage.get('k').then((v) => v === undefined)", 'storage.get', { key: 'k' }, ok(null), true],
    ["ctx.storage.get('k')", 'storage.get', { key: 'k' }, ok({ value: 1 }), { value: 1 }],
    ["ctx.storage.set('k', undefined, { expectedRevision: 3 })", 'storage.set', { key: 'k', value: null, expectedRevision: 3 }, ok({ revision: 4 }), { revision: 4 }],
    ["ctx.storage.list({ prefix: 'a', limit: 5 })", 'storage.list', { prefix: 'a', limit: 5 }, ok({ keys: [] }), { keys: [] }],
    ["ctx.secrets.store('n', 5, { operationId: 'o' })", 'secrets.store', { name: 'n', value: '5', operationId: 'o' }, ok({ handle: 'h' }), { handle: 'h' }],
    ['ctx.secrets.list()', 'secrets.list', {}, ok([]), []],
    ["ctx.secrets.delete(5, { operationId: 'o' })", 'secrets.delete', { name: '5', operationId: 'o' }, ok({}), {}],
    ['ctx.workspaces.list()', 'workspaces.list', {}, ok([]), []],
    ["ctx.workspaces.get('w')", 'workspaces.get', { workspace: 'w' }, ok({}), {}],
    ['ctx.machines.list()', 'machines.list', {}, ok([]), []],
    ['ctx.settings.get(5)', 'settings.get', { id: '5' }, ok({ value: 'v' }), 'v'],
    ["ctx.settings.update('s', undefined, { operationId: 'o' })", 'settings.update', { id: 's', value: null, operationId: 'o' }, ok({}), {}],
    [
      "ctx.cli.run({ program: 'git', args: ['a', 2], cwd: '/w', timeoutMs: 10, stdin: 'no' })",
      'cli.run', { program: 'git', args: ['a', '2'], cwd: '/w', timeoutMs: 10, invocationId: 'iv-1' }, ok({ exitCode: 0 }), { exitCode: 0 },
    ],
    [
      "ctx.process.run({ program: 'p', stdin: 'in', env: { A: '1' }, secretEnv: { B: 'h' }, timeoutMs: 9 })",
      'process.run', { program: 'p', args: [], stdin: 'in', env: { A: '1' }, secretEnv: { B: 'h' }, timeoutMs: 9 }, ok({}), {},
    ],
    [
      "ctx.connections.request('c', { method: 'GET', path: 5, json: { a: 1 }, secret: 's', other: 1 })",
      'connections.request', { connection: 'c', method: 'GET', path: '5', json: { a: 1 }, secret: 's' }, ok({ status: 200 }), { status: 200 },
    ],
    ["ctx.connections.status('c')", 'connections.status', { connection: 'c' }, ok({ connected: true }), { connected: true }],
    ['ctx.agents.list()', 'agents.list', {}, ok([]), []],
    [
      "ctx.notifications.publish({ message: 5, title: 6, session: null, operationId: 'o' })",
      'notifications.publish', { message: '5', operationId: 'o', title: '6', invocationId: 'iv-1' }, ok({}), {},
    ],
    ["ctx.notifications.publish({ session: 's' })", 'notifications.publish', { message: '', session: 's', invocationId: 'iv-1' }, ok({}), {}],
    ['ctx.device.openUrl(5)', 'device.openUrl', { url: '5' }, ok({}), {}],
    ["ctx.device.openFile({ handle: 'h' })", 'device.openFile', { handle: 'h' }, ok({}), {}],
    ["ctx.device.launchApp('a', { url: 5, handle: { handle: 'h' } })", 'device.launchApp', { app: 'a', url: '5', handle: 'h' }, ok({}), {}],
    ["ctx.device.launchApp('a')", 'device.launchApp', { app: 'a' }, ok({}), {}],
    ['ctx.device.screen.capture({ display: 1 })', 'device.screen.capture', { display: '1' }, ok({ handle: 'c' }), { handle: 'c' }],
    ['ctx.device.screen.capture()', 'device.screen.capture', {}, ok({}), {}],
    ["ctx.device.files.pick({ title: 7 })", 'device.files.pick', { title: '7' }, ok({ handles: [] }), { handles: [] }],
    ['ctx.device.clipboard.read()', 'device.clipboard.read', {}, ok({ text: 't' }), { text: 't' }],
    ['ctx.device.clipboard.write(5)', 'device.clipboard.write', { text: '5' }, ok({}), {}],
    ["ctx.device.attach('h', { operationId: 'x' })", 'device.attach', { handle: 'h', operationId: 'x' }, ok({}), {}],
  ];
  let id = 10;
  for (const [expression, method, params, answer, value] of cases) {
    assert.deepEqual(await through(host, id, expression, method, params, answer), { value }, expression);
    id += 1;
  }
  await host.close();
});

test('the argument checks throw before any frame is written', async () => {
  const host = await activated(evaluator);
  const cases = [
    ["ctx.resources.write('u', 'd')", 'write needs { operationId }'],
    ["ctx.resources.write('u', 'd', { operationId: 5 })", 'write needs { operationId }'],
    ["ctx.secrets.store('n', 'v')", 'store needs { operationId }'],
    ["ctx.secrets.delete('n', {})", 'delete needs { operationId }'],
    ["ctx.settings.update('s', 1)", 'update needs { operationId }'],
    ["ctx.events.emit('e', 1)", 'emit needs { operationId }'],
    ['ctx.device.openFile({ handle: 5 })', 'expected a handle'],
    ["ctx.device.launchApp('a', { handle: 5 })", 'expected a handle'],
    ['ctx.device.attach(null)', 'expected a handle'],
    ['ctx.device.release([])', 'expected a handle'],
  ];
  let id = 10;
  for (const [expression, message] of cases) {
    host.send({ jsonrpc: '2.0', id, method: 'command.invoke', params: { command: 'eval', args: { expression } } });
    const answer = await host.answerTo(id);
    assert.deepEqual(answer.result, { thrown: 'PluginError', code: 'InvalidArgument', message }, expression);
    assert.equal(host.frames.length, 0, expression);
    id += 1;
  }
  await host.close();
});

test('a pick waits ten minutes unless the options say otherwise', async () => {
  const host = await activated(`
    export async function activate(ctx) {
      globalThis.delays = [];
      const setTimer = globalThis.setTimeout;
      globalThis.setTimeout = (fn, ms, ...rest) => { globalThis.delays.push(ms); return setTimer(fn, ms, ...rest); };
      ctx.commands.register('pick', async (args) => {
        globalThis.delays = [];
        ctx.device.files.pick({}, args.options);
        await new Promise((resolve) => setImmediate(resolve));
        return globalThis.delays;
      });
    }
  `);
  const delays = async (id, options) => {
    host.send({ jsonrpc: '2.0', id, method: 'command.invoke', params: { command: 'pick', args: { options } } });
    const pick = await host.requestFor('device.files.pick');
    const answer = await host.answerTo(id);
    host.send({ jsonrpc: '2.0', id: pick.id, result: {} });
    return answer.result;
  };
  assert.deepEqual(await delays(10, undefined), [600000]);
  assert.deepEqual(await delays(11, { timeoutMs: 5000 }), [5000]);
  await host.close();
});
