// Watches and the subscription engine: order, gaps, resyncs, acknowledgements, early frames.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { activated } from './harness.mjs';

// The plugin records everything its watches see in `seen`, readable through "seen".
const plugin = `
  const seen = [];
  export async function activate(ctx) {
    globalThis.ctx = ctx;
    globalThis.seen = seen;
    ctx.commands.register('eval', async (args) => {
      try { const v = await (0, eval)(args.expression); return { value: v === undefined ? null : v }; }
      catch (e) { return { thrown: e.code, message: e.message }; }
    });
    ctx.commands.register('seen', () => seen.splice(0));
  }
`;

function evaluate(host, id, expression) {
  host.send({ jsonrpc: '2.0', id, method: 'command.invoke', params: { command: 'eval', args: { expression } } });
}

const update = (subscription, generation, sequence, delta, extra = {}) => ({
  jsonrpc: '2.0',
  method: '$/subscription/update',
  params: { subscription, generation, sequence, baseRevision: String(sequence - 1), revision: String(sequence), delta, ...extra },
});
const reset = (value) => ({ op: 'reset', snapshot: { value } });

// What the plugin's watches saw since the last look, once there are `count` entries.
async function seen(host, id, count) {
  const deadline = Date.now() + 10000;
  const all = [];
  for (;;) {
    const answer = await host.request(id, 'command.invoke', { command: 'seen' });
    all.push(...answer.result);
    if (all.length >= count) return all;
    if (Date.now() > deadline) throw new Error(`the watches saw only ${JSON.stringify(all)}`);
    id += 1000;
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('a state watch sees the first value, each update in order, acknowledges after its callback and resyncs on a gap', async () => {
  const host = await activated(plugin);
  evaluate(host, 10, `ctx.settings.watch('theme', async (v) => { await new Promise((r) => setTimeout(r, 20)); seen.push(v); }, { onClosed: (r) => seen.push('closed:' + r) }).then((w) => { globalThis.w = w; return w.snapshot; })`);
  const sub = await host.requestFor('settings.watch');
  assert.deepEqual(sub.params, { id: 'theme' });
  // An update in the same read as the answer, before the answer is adopted.
  host.write(`${JSON.stringify({ jsonrpc: '2.0', id: sub.id, result: { subscription: 's1', generation: 1, sequence: 0, revision: '0', snapshot: { value: 'a' } } })}\n${JSON.stringify(update('s1', 1, 1, reset('b')))}\n`);
  assert.deepEqual((await host.answerTo(10)).result, { value: { value: 'a' } });
  assert.deepEqual((await host.notification('$/subscription/ack')).params, { subscription: 's1', generation: 1, sequence: 1 });
  assert.deepEqual(await seen(host, 20, 2), [{ value: 'a' }, { value: 'b' }]);

  // A gap in sequence: one resync, later updates held and replayed when of its generation.
  host.send(update('s1', 1, 3, reset('x')));
  host.send(update('s1', 1, 4, reset('y')));
  host.send(update('s1', 2, 6, reset('d'), { baseRevision: '5' }));
  host.send(update('s1', 3, 1, reset('z'), { baseRevision: '0' }));
  const resync = await host.requestFor('$/subscription/resync');
  assert.deepEqual(resync.params, { subscription: 's1' });
  host.send({ jsonrpc: '2.0', id: resync.id, result: { subscription: 's1', generation: 2, sequence: 5, revision: '5', snapshot: { value: 'c' } } });
  assert.deepEqual((await host.notification('$/subscription/ack')).params, { subscription: 's1', generation: 2, sequence: 6 });
  assert.deepEqual(await seen(host, 30, 2), [{ value: 'c' }, { value: 'd' }]);
  assert.equal(host.frames.filter((f) => f.method === '$/subscription/resync').length, 0);

  // "ops" on a watch without a reducer resyncs.
  host.send(update('s1', 2, 7, { op: 'ops', ops: [] }, { baseRevision: '6' }));
  const again = await host.requestFor('$/subscription/resync');
  host.send({ jsonrpc: '2.0', id: again.id, result: { subscription: 's1', generation: 2, sequence: 7, revision: '7', snapshot: { value: 'e' } } });
  assert.deepEqual(await seen(host, 40, 1), [{ value: 'e' }]);

  host.send({ jsonrpc: '2.0', method: '$/subscription/closed', params: { subscription: 's1', reason: 'revoked' } });
  assert.deepEqual(await seen(host, 50, 1), ['closed:revoked']);
  await host.close();
});

test('dispose closes once and later frames are dropped; a failed resync closes with "error"', async () => {
  const host = await activated(plugin);
  evaluate(host, 10, `ctx.workspaces.watch((v) => { seen.push(v); }, { onClosed: (r) => seen.push('closed:' + r) }).then((w) => { globalThis.w = w; return null; })`);
  const sub = await host.requestFor('workspaces.watch');
  host.send({ jsonrpc: '2.0', id: sub.id, result: { subscription: 'w1', generation: 1, sequence: 0, revision: '0' } });
  await host.answerTo(10);
  host.send(update('w1', 1, 2, reset('skip')));
  const resync = await host.requestFor('$/subscription/resync');
  host.send({ jsonrpc: '2.0', id: resync.id, error: { message: 'gone', data: { code: 'NotFound' } } });
  assert.deepEqual(await seen(host, 20, 1), ['closed:error']);

  evaluate(host, 11, `ctx.machines.watch((v) => { seen.push(v); }).then((w) => { globalThis.m = w; return null; })`);
  const m = await host.requestFor('machines.watch');
  host.send({ jsonrpc: '2.0', id: m.id, result: { subscription: 'm1', generation: 1, sequence: 0, revision: '0' } });
  await host.answerTo(11);
  evaluate(host, 12, 'm.dispose(), m.dispose()');
  await host.answerTo(12);
  assert.deepEqual((await host.notification('$/subscription/close')).params, { subscription: 'm1' });
  host.send(update('m1', 1, 1, reset('late')));
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual((await host.request(13, 'command.invoke', { command: 'seen' })).result, []);
  assert.equal(host.frames.filter((f) => f.method === '$/subscription/close' || f.method === '$/subscription/ack').length, 0);
  await host.close();
});

test('event subscriptions and resource watches get events, gaps and their end; missing callbacks reject', async () => {
  const host = await activated(plugin);
  evaluate(host, 10, `ctx.events.subscribe('acme.ping', (e) => { seen.push(e); }).then(() => null)`);
  const sub = await host.requestFor('events.subscribe');
  assert.deepEqual(sub.params, { event: 'acme.ping' });
  host.send({ jsonrpc: '2.0', id: sub.id, result: { subscription: 'e1', generation: 1, sequence: 0, revision: '' } });
  await host.answerTo(10);
  host.send(update('e1', 1, 1, { op: 'events', events: [{ n: 1 }, { n: 2 }] }, { baseRevision: 'ignored for events' }));
  host.send({ jsonrpc: '2.0', method: '$/subscription/gap', params: { subscription: 'e1', generation: 1, sequence: 5, reason: 'overflow' } });
  host.send(update('e1', 1, 6, { op: 'events', events: [{ n: 3 }] }));
  assert.deepEqual(await seen(host, 20, 4), [{ n: 1 }, { n: 2 }, { gap: { dropped: 0, reason: 'overflow' } }, { n: 3 }]);

  evaluate(host, 11, `ctx.resources.watch('workspace://h/w', { recursive: 1 }, (c) => { seen.push(c); }).then(() => null)`);
  const watch = await host.requestFor('resources.watch');
  assert.deepEqual(watch.params, { uri: 'workspace://h/w', recursive: true });
  host.send({ jsonrpc: '2.0', id: watch.id, result: { subscription: 'r1', generation: 1, sequence: 0, revision: '' } });
  await host.answerTo(11);
  host.send(update('r1', 1, 1, { op: 'events', events: [{ path: 'a' }] }));
  host.send({ jsonrpc: '2.0', method: '$/subscription/closed', params: { subscription: 'r1', reason: 'deleted' } });
  assert.deepEqual(await seen(host, 30, 2), [{ changes: [{ path: 'a' }] }, { closed: 'deleted' }]);

  const missing = [
    ["ctx.events.subscribe('x', {})", 'subscribe needs an onEvent(event) callback'],
    ["ctx.resources.watch('u')", 'watch needs an onChange(changes) callback'],
    ["ctx.vcs.watch({})", 'watch needs an onChange(value) callback'],
    ['ctx.agents.watch()', 'watch needs an onChange(value) callback'],
  ];
  let id = 40;
  for (const [expression, message] of missing) {
    evaluate(host, id, expression);
    assert.deepEqual((await host.answerTo(id)).result, { thrown: 'InvalidArgument', message }, expression);
    id += 1;
  }
  await host.close();
});

test('early frames: at most 64 held per id while a subscribe is in flight, none without one', async () => {
  const host = await activated(plugin);
  // Nobody subscribing: dropped.
  host.send(update('x0', 1, 1, reset('dropped')));
  evaluate(host, 10, `ctx.vcs.watch({ workspaceId: 'w' }, (v) => { seen.push(v.value); }).then(() => null)`);
  const sub = await host.requestFor('vcs.watch');
  let burst = '';
  for (let i = 1; i <= 65; i += 1) burst += `${JSON.stringify(update('v1', 1, i, reset(i)))}\n`;
  host.write(burst);
  await new Promise((r) => setTimeout(r, 100));
  host.send({ jsonrpc: '2.0', id: sub.id, result: { subscription: 'v1', generation: 1, sequence: 0, revision: '0' } });
  await host.answerTo(10);
  const values = await seen(host, 20, 64);
  assert.deepEqual(values, Array.from({ length: 64 }, (_, i) => i + 1));
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(host.frames.filter((f) => f.method === '$/subscription/resync').length, 0);
  await host.close();
});
