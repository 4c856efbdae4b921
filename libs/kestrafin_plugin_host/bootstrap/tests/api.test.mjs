// The plugin API operations that exist so far, and the handler families of both levels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { activated, wireError } from './harness.mjs';

// Runs `body` (the text of an async function of ctx and args) as the command "run".
async function withCommand(body, level = 2) {
  const host = await activated(`
    export async function activate(ctx) {
      ctx.commands.register('run', async (args, inv) => { ${body} });
    }
  `, level);
  host.run = (args = {}, id = 3) => {
    host.send({ jsonrpc: '2.0', id, method: 'command.invoke', params: { command: 'run', args } });
    return host.answerTo(id);
  };
  return host;
}

test('log lines carry the message, with data as JSON or its plain text; over-long ones are dropped', async () => {
  const host = await withCommand(`
    ctx.log.debug('plain');
    ctx.log.info('with', { a: [1, 2] });
    const loop = {}; loop.self = loop;
    ctx.log.warn('loop', loop);
    ctx.log.error('big', 'x'.repeat(1048576));
    ctx.log.info('after');
    return 'ok';
  `);
  assert.equal((await host.run()).result, 'ok');
  const seen = [];
  for (let i = 0; i < 4; i += 1) seen.push((await host.notification('log')).params);
  assert.deepEqual(seen, [
    { level: 'debug', message: 'plain' },
    { level: 'info', message: 'with {"a":[1,2]}' },
    { level: 'warn', message: 'loop [object Object]' },
    { level: 'info', message: 'after' },
  ]);
  await host.close();
});

test('operation keys hash the plugin id and each part behind a NUL', async () => {
  const host = await withCommand(`return [ctx.operationKey(), ctx.operationKey('a', 2), inv.operationKey('x')];`);
  const key = (...parts) => `op-${createHash('sha256').update(['acme.test', ...parts].join('\u0000')).digest('hex').slice(0, 32)}`;
  host.send({ jsonrpc: '2.0', id: 3, method: 'command.invoke', params: { command: 'run', invocation: { invocationId: 'i-1' } } });
  assert.deepEqual((await host.answerTo(3)).result, [key(), key('a', '2'), key('i-1', 'x')]);
  host.send({ jsonrpc: '2.0', id: 4, method: 'command.invoke', params: { command: 'run', invocation: { invocationId: 'i-1', operationId: 'op-7' } } });
  assert.deepEqual((await host.answerTo(4)).result[2], key('op-7', 'x'));
  await host.close();
});

test('ctx.plugin is a fresh copy of what initialize set; errors carry their kinds', async () => {
  const host = await withCommand(`
    const a = ctx.plugin; a.id = 'changed';
    const e = ctx.errors.create('Nope', 'm');
    const c = ctx.errors.conflict('taken'); c.operationId = 'op-1';
    const u = ctx.errors.unavailable('later'); u.details = { n: 1 };
    return [ctx.plugin, ctx.errors.notFound('x').code, e.code, e.retryable, ctx.errors.needsUserInput('y').retryable,
            JSON.parse(JSON.stringify([c, u, e]))];
  `);
  assert.deepEqual((await host.run()).result, [
    { id: 'acme.test', version: '1.2.3', generation: 7, realm: 'device' },
    'NotFound', 'PluginFailed', true, false,
    [
      { code: 'Conflict', message: 'taken', retryable: false, operationId: 'op-1' },
      { code: 'Unavailable', message: 'later', retryable: true, details: { n: 1 } },
      { code: 'PluginFailed', message: 'm', retryable: true },
    ],
  ]);
  await host.close();
});

test('the script module exports PluginError, whose throws answer as known errors', async () => {
  const host = await activated(`
    import { pathToFileURL } from 'node:url';
    const { PluginError } = await import(pathToFileURL(process.argv[1]).href);
    export async function activate(ctx) {
      ctx.commands.register('throw', () => { throw new PluginError('RateLimited', 'slow down', { retryable: false }); });
      ctx.commands.register('same', () => ctx.errors.conflict('x') instanceof PluginError);
    }
  `);
  assert.deepEqual((await host.request(3, 'command.invoke', { command: 'throw' })).error, wireError('RateLimited', 'slow down'));
  assert.equal((await host.request(4, 'command.invoke', { command: 'same' })).result, true);
  assert.doesNotMatch(host.stderr, /plugin error:/);
  await host.close();
});

test('operations send their params; the checks throw before any frame', async () => {
  const host = await withCommand(`
    const out = [];
    try { await ctx.events.emit('e', 1, {}); } catch (e) { out.push([e.code, e.message]); }
    out.push(await ctx.commands.execute(7, undefined, { operationId: 'op' }));
    out.push(await ctx.process.run({ program: 'ls', args: [1, 'b'], cwd: '/w' }));
    out.push(await ctx.process.run());
    out.push(await ctx.events.emit('ev', undefined, { operationId: 'o1' }));
    return out;
  `);
  host.send({ jsonrpc: '2.0', id: 3, method: 'command.invoke', params: { command: 'run' } });
  const execute = await host.requestFor('commands.execute');
  assert.deepEqual(execute.params, { command: '7', operationId: 'op' });
  host.send({ jsonrpc: '2.0', id: execute.id, result: { result: 'executed' } });
  const run = await host.requestFor('process.run');
  assert.deepEqual(run.params, { program: 'ls', args: ['1', 'b'], cwd: '/w' });
  host.send({ jsonrpc: '2.0', id: run.id, result: { stdout: '' } });
  const bare = await host.requestFor('process.run');
  assert.deepEqual(bare.params, { program: '', args: [] });
  host.send({ jsonrpc: '2.0', id: bare.id, result: 'bare' });
  const emit = await host.requestFor('events.emit');
  assert.deepEqual(emit.params, { event: 'ev', payload: null, operationId: 'o1' });
  host.send({ jsonrpc: '2.0', id: emit.id, result: { eventId: 'E' } });
  assert.deepEqual((await host.answerTo(3)).result, [
    ['InvalidArgument', 'emit needs { operationId }'], 'executed', { stdout: '' }, 'bare', { eventId: 'E' },
  ]);
  await host.close();
});

test('storage.delete falls back to a set of null only when the gateway has no delete', async () => {
  const host = await withCommand(`
    try { return await ctx.storage.delete(args.key, { expectedRevision: 4 }); } catch (e) { return [e.code, e.message]; }
  `);
  const cases = [
    { key: 'ok', answer: { result: { whatever: 1 } }, fallback: false, expected: { revision: 0 } },
    { key: 'old', answer: { error: { message: 'no', data: { code: 'Unsupported' } } }, fallback: true, expected: { revision: 9 } },
    { key: 'deny', answer: { error: { message: 'no', data: { code: 'PermissionDenied' } } }, fallback: false, expected: ['PermissionDenied', 'no'] },
  ];
  let id = 10;
  for (const c of cases) {
    host.send({ jsonrpc: '2.0', id, method: 'command.invoke', params: { command: 'run', args: { key: c.key } } });
    const del = await host.requestFor('storage.delete');
    assert.deepEqual(del.params, { key: c.key, expectedRevision: 4 });
    host.send({ jsonrpc: '2.0', id: del.id, ...c.answer });
    if (c.fallback) {
      const set = await host.requestFor('storage.set');
      assert.deepEqual(set.params, { key: c.key, value: null, expectedRevision: 4 });
      host.send({ jsonrpc: '2.0', id: set.id, result: { revision: 9 } });
    }
    assert.deepEqual((await host.answerTo(id)).result, c.expected, c.key);
    id += 1;
  }
  await host.close();
});

const families = `
  export async function activate(ctx) {
    ctx.providers.register('p', { query: (req, inv) => ({ q: req, provider: inv.provider }) });
    ctx.events.register('sub', async (event, execution) => {
      globalThis.seen = [event, execution.executionId, execution.operationKey('act') === ctx.operationKey('sub', 'E1', 'act')];
      if (event.type === 'fail') throw ctx.errors.unavailable('again');
    });
    ctx.commands.register('lastEvent', () => globalThis.seen);
    ctx.tools.register('t', (input, call) => ({ input, callId: call.callId, deadlineMs: call.deadlineMs }));
    ctx.attention.registerSink('quiet', () => undefined);
    ctx.attention.registerSink('loud', (req) => ({ outcome: 'accepted', id: req.deliveryId }));
    ctx.jobs.register('j', async (job) => {
      switch (job.input.mode) {
        case 'continue': return ctx.jobs.continue();
        case 'wait': return ctx.jobs.wait(1234);
        case 'cancel': return new Promise((resolve, reject) => {
          if (job.cancelRequested) reject(job.signal.reason);
          job.signal.addEventListener('abort', () => reject(job.signal.reason));
        });
        case 'step': {
          const a = await job.step('a', () => 'ran a');
          const b = await job.step('b', { idempotent: true }, () => 'ran b');
          return [a, b];
        }
        default: return { id: job.id, key: job.operationKey('x') === ctx.operationKey('J', 'x') };
      }
    });
  }
`;

test('the base families answer with their call objects, defaults and NotFound texts', async () => {
  const host = await activated(families, 1);
  const cases = [
    ['provider.query', { provider: 'p', request: { a: 1 }, invocation: { provider: 'p' } }, { result: { q: { a: 1 }, provider: 'p' } }],
    ['provider.resolve', { provider: 'p' }, { error: wireError('NotFound', 'provider p has no resolve()') }],
    ['provider.query', { provider: 'none' }, { error: wireError('NotFound', 'provider none has no query()') }],
    ['event.deliver', { subscription: 'sub', event: { event_id: 'E1', type: 'x' }, execution: { executionId: 'X1', eventId: 'E1', subscriptionId: 'sub' } }, { result: {} }],
    ['command.invoke', { command: 'lastEvent' }, { result: [{ eventId: 'E1', type: 'x', causation: {}, payload: {} }, 'X1', true] }],
    ['event.deliver', { subscription: 'sub', event: { type: 'fail' }, execution: {} }, { error: wireError('Unavailable', 'again', true) }],
    ['event.deliver', { subscription: 'other' }, { error: wireError('NotFound', 'no handler for subscription other') }],
    ['tool.invoke', { tool: 't', call: { callId: 'c1', deadlineMs: 5 } }, { result: { input: {}, callId: 'c1', deadlineMs: 5 } }],
    ['tool.invoke', { tool: 'u' }, { error: wireError('NotFound', 'no handler for tool u') }],
    ['attention.deliver', { sink: 'quiet', request: {} }, { result: { outcome: 'delivered' } }],
    ['attention.deliver', { sink: 'loud', request: { deliveryId: 'd' } }, { result: { outcome: 'accepted', id: 'd' } }],
    ['attention.deliver', { sink: 'gone' }, { error: wireError('NotFound', 'no attention sink gone') }],
    ['job.run', { job: 'j', run: { jobId: 'J', executionId: 'x1', input: { mode: 'done' } } }, { result: { outcome: 'done', result: { id: 'J', key: true } } }],
    ['job.run', { job: 'j', run: { jobId: 'J', executionId: 'x2', input: { mode: 'continue' } } }, { result: { outcome: 'continue' } }],
    ['job.run', { job: 'j', run: { jobId: 'J', executionId: 'x3', input: { mode: 'wait' } } }, { result: { outcome: 'wait', untilMs: 1234 } }],
    ['job.run', { job: 'j', run: { jobId: 'J', executionId: 'x4', cancelRequested: true, input: { mode: 'cancel' } } }, { result: { outcome: 'cancelled' } }],
    ['job.run', { job: 'k', run: {} }, { error: wireError('NotFound', 'no handler for job k') }],
  ];
  let id = 10;
  for (const [method, params, expected] of cases) {
    const answer = await host.request(id, method, params);
    assert.deepEqual(answer, { jsonrpc: '2.0', id, ...expected }, `${method} ${JSON.stringify(params)}`);
    id += 1;
  }
  await host.close();
});

test('job.cancel aborts a running job, which answers cancelled; steps skip what already ran', async () => {
  const host = await activated(families, 1);
  host.send({ jsonrpc: '2.0', id: 10, method: 'job.run', params: { job: 'j', run: { jobId: 'J', executionId: 'x9', input: { mode: 'cancel' } } } });
  await new Promise((r) => setTimeout(r, 50));
  host.send({ jsonrpc: '2.0', method: 'job.cancel', params: { executionId: 'x9' } });
  assert.deepEqual((await host.answerTo(10)).result, { outcome: 'cancelled' });

  host.send({ jsonrpc: '2.0', id: 11, method: 'job.run', params: { job: 'j', run: { jobId: 'J', executionId: 's1', input: { mode: 'step' } } } });
  const beginA = await host.requestFor('jobs.beginStep');
  assert.deepEqual(beginA.params, { executionId: 's1', key: 'a', idempotent: false });
  host.send({ jsonrpc: '2.0', id: beginA.id, result: { run: false, receipt: 'from before' } });
  const beginB = await host.requestFor('jobs.beginStep');
  assert.deepEqual(beginB.params, { executionId: 's1', key: 'b', idempotent: true });
  host.send({ jsonrpc: '2.0', id: beginB.id, result: { run: true } });
  const finish = await host.requestFor('jobs.finishStep');
  assert.deepEqual(finish.params, { executionId: 's1', key: 'b', succeeded: true, receipt: 'ran b' });
  host.send({ jsonrpc: '2.0', id: finish.id, result: {} });
  assert.deepEqual((await host.answerTo(11)).result, { outcome: 'done', result: ['from before', 'ran b'] });
  await host.close();
});
