// The handler families of wire protocol 2.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { activated, wireError } from './harness.mjs';

const plugin = `
  export async function activate(ctx) {
    ctx.hooks.register('h1', (payload, call) => payload.quiet ? undefined : { decision: 'deny', saw: payload.x, id: call.identity && call.identity.root });
    ctx.hooks.register('h2', () => null);
    ctx.hooks.register('h3', 'not a function');
    ctx.hooks.register('undeclared', () => ({ decision: 'continue' }));
    ctx.hooks.register('streamed', (payload, call) => { process.stderr.write('stream ' + JSON.stringify([payload, call]) + '\\n'); });
    ctx.slash.register('fn', (args, scope, call) => [args, scope, call.command]);
    ctx.slash.register('done', { complete: () => ['a', 'b'] });
    ctx.slash.register('none', {});
    ctx.contextItems.register('ci', { search: (q, page) => [q, page], resolve: (uri) => ({ uri }), toPromptParts: (item, budget) => [budget] });
    ctx.contextItems.register('half', { search: () => [] });
    ctx.pluginServices.provide('math', { version: '1.0.0', handlers: { sum: (args, call) => args.reduce((a, b) => a + b, 0) + (call.caller === 'acme.other' ? 0 : 100), nothing: () => undefined } });
    try { ctx.pluginServices.provide('math', { version: '1.0.0', handlers: {} }); } catch (e) { globalThis.provideError = e.message; }
    ctx.uri.onOpen((link) => { globalThis.link = link; });
    ctx.channels.onOpen(() => 9);
    ctx.channels.onOpen((channel) => {
      channel.onMessage((m, identity) => (m === 'bye' ? channel.close() : channel.send({ echo: m, root: identity.root })));
      channel.onClose((reason) => process.stderr.write('closed ' + channel.id + ' ' + reason + '\\n'));
      return 2;
    });
    ctx.agents.register('coder', {
      start: () => ({ handle: 'H1', agentSessionId: 'S1' }),
      prompt: (params, call) => ({ handle: params.handle, agentId: call.agentId }),
      capabilities: () => ({ streaming: true }),
      shutdown: () => undefined,
      models: (params, call) => ({ models: [], agentId: call.agentId }),
    });
    ctx.agents.register('broken', { start: () => ({ handle: 'H2' }), prompt: () => ({}), capabilities: () => ({}) });
    ctx.commands.register('state', () => [globalThis.provideError, globalThis.link]);
  }
`;

test('wire-2 families answer from their registrations, with their defaults and refusals', async () => {
  const host = await activated(plugin, 2, { declared: { hooks: [{ id: 'h1', hook: 'tool.before' }, { id: 'h2', hook: 'turn.stop' }, { id: 'streamed', hook: 'stream' }], agents: ['coder', 'broken'] } });
  assert.deepEqual(host.activation.result, {
    failed: [
      { kind: 'hook', id: 'h3', message: 'hook h3: the handler must be a function' },
      { kind: 'slash command', id: 'none', message: '/none: a slash handler needs expand(args, scope, call) (prompt kind) or complete(args, call)' },
      { kind: 'context item provider', id: 'half', message: 'context item provider half: needs resolve()' },
    ],
  });
  assert.deepEqual(host.registrations.filter((r) => r.method === 'hooks.register').map((r) => r.params), [
    { id: 'h1', hook: 'tool.before' },
    { id: 'h2', hook: 'turn.stop' },
    { id: 'undeclared' },
    { id: 'streamed', hook: 'stream' },
  ]);
  const identity = { root: 'user', invocationId: 'iv', delegation: ['acme.other'] };
  const meta = { identity };
  const cases = [
    ['hook.tool.before', { call: { handler: 'h1', hook: 'tool.before' }, x: 1 }, { result: { decision: 'deny', saw: 1, id: 'user' } }],
    ['hook.tool.before', { call: { handler: 'h1', hook: 'tool.before' }, quiet: true }, { result: { decision: 'abstain' } }],
    ['hook.turn.stop', { call: { handler: 'h2', hook: 'turn.stop' } }, { result: { decision: 'allow' } }],
    ['hook.other', { call: { handler: 'h2', hook: 'other' } }, { result: {} }],
    ['hook.tool.before', { call: { handler: 'zz' } }, { error: wireError('NotFound', 'no hook handler zz') }],
    ['slash.expand', { command: 'fn', args: 'x' }, { result: { parts: ['x', {}, 'fn'] } }],
    ['slash.complete', { command: 'fn' }, { result: { suggestions: [] } }],
    ['slash.complete', { command: 'done' }, { result: { suggestions: ['a', 'b'] } }],
    ['slash.expand', { command: 'done' }, { error: wireError('Unsupported', '/done registered complete() only, nothing that expands it') }],
    ['slash.expand', { command: 'none' }, { error: wireError('NotFound', 'no slash handler none') }],
    ['contextItems.provider.search', { provider: 'ci', limit: 5 }, { result: { items: ['', { limit: 5 }] } }],
    ['contextItems.provider.resolve', { provider: 'ci', uri: 'u' }, { result: { uri: 'u' } }],
    ['contextItems.provider.toPromptParts', { provider: 'ci' }, { result: { parts: [{ maxChars: 32000 }], provenance: {} } }],
    ['contextItems.provider.search', { provider: 'half' }, { error: wireError('NotFound', 'no context item provider half') }],
    ['plugin.serve', { service: 'math', method: 'sum', args: [1, 2] }, { result: { result: 3 } }],
    ['plugin.serve', { service: 'math', method: 'nothing' }, { result: {} }],
    ['plugin.serve', { service: 'math', method: 'toString' }, { error: wireError('NotFound', 'math has no method toString here') }],
    ['uri.open', { path: 'p/q', query: { a: '1' } }, { result: {} }],
    ['command.invoke', { command: 'state' }, { result: ['math is already provided', { path: 'p/q', query: { a: '1' } }] }],
    ['plugin.channel.accept', { channel: 'c1', versions: [1, 2] }, { result: { accept: true, version: 2 } }],
    ['plugin.channel.accept', { channel: 'c2', versions: [3] }, { result: { accept: false } }],
    ['agent.capabilities', {}, { result: { streaming: true } }],
    ['agent.prompt', { handle: 'H1' }, { error: wireError('StaleContext', 'no live agent session H1') }],
    ['agent.start', { agent: 'coder' }, { result: { handle: 'H1', agentSessionId: 'S1' } }],
    ['agent.prompt', { handle: 'H1' }, { result: { handle: 'H1', agentId: 'coder' } }],
    ['agent.steer', { handle: 'H1' }, { error: wireError('Unsupported', 'coder does not implement agent.steer') }],
    ['agent.setGoal', { handle: 'H1' }, { error: wireError('Unsupported', 'coder does not implement agent.setGoal') }],
    ['agent.models', {}, { result: { models: [], agentId: 'coder' } }],
    ['agent.start', { agent: 'broken' }, { error: wireError('PluginFailed', 'agent.start must answer { handle, agentSessionId }', true) }],
    ['agent.prompt', { agent: 'coder' }, { error: wireError('NotFound', 'no agent  registered') }],
    ['agent.start', { agent: 'other' }, { error: wireError('NotFound', 'no agent other registered') }],
    ['agent.shutdown', { handle: 'H1' }, { result: {} }],
    ['agent.prompt', { handle: 'H1' }, { error: wireError('StaleContext', 'no live agent session H1') }],
  ];
  let id = 10;
  for (const [method, params, expected] of cases) {
    host.send({ jsonrpc: '2.0', id, method, params, meta });
    const answer = await host.answerTo(id);
    assert.deepEqual(answer, { jsonrpc: '2.0', id, ...expected }, `${method} ${JSON.stringify(params)}`);
    id += 1;
  }
  host.send({ jsonrpc: '2.0', method: 'plugin.channel.message', params: { channel: 'c1', message: 'ping' }, meta });
  const echoed = await host.notification('plugin.channel.send');
  assert.deepEqual(echoed.params, { channel: 'c1', message: { echo: 'ping', root: 'user' } });
  assert.deepEqual(echoed.meta, { invocation: 'iv' });

  // The plugin closes the channel: the gateway hears of it, and later messages for it
  // reach nobody.
  host.send({ jsonrpc: '2.0', method: 'plugin.channel.message', params: { channel: 'c1', message: 'bye' }, meta });
  assert.deepEqual((await host.notification('plugin.channel.close')).params, { channel: 'c1' });
  host.send({ jsonrpc: '2.0', method: 'plugin.channel.message', params: { channel: 'c1', message: 'late' }, meta });
  host.send({ jsonrpc: '2.0', method: 'plugin.channel.closed', params: { channel: 'c1', reason: 'gone' } });
  // A channel the gateway closes calls its close listeners with the reason.
  host.send({ jsonrpc: '2.0', id: 90, method: 'plugin.channel.accept', params: { channel: 'c3', versions: [2] }, meta });
  assert.deepEqual((await host.answerTo(90)).result, { accept: true, version: 2 });
  host.send({ jsonrpc: '2.0', method: 'plugin.channel.closed', params: { channel: 'c3', reason: 'peer left' } });
  await host.stderrHas('closed c3 peer left');
  host.send({ jsonrpc: '2.0', method: 'hook.stream', params: { handler: 'streamed', delta: 'd' } });
  host.send({ jsonrpc: '2.0', method: 'hook.stream', params: { handler: 'nobody', delta: 'd' } });
  await host.stderrHas('stream [{"delta":"d"},{"handler":"streamed","hook":"stream"}]');
  // Everything written before this answer has arrived.
  assert.ok((await host.request(91, 'command.invoke', { command: 'state' }, meta)).result);
  assert.doesNotMatch(host.stderr, /closed c1/);
  assert.equal(host.frames.filter((f) => f.method === 'plugin.channel.send').length, 0);
  await host.close();
});

test('wire-2 registrations throw under protocol 1', async () => {
  const host = await activated(`
    export async function activate(ctx) {
      const out = [];
      for (const f of [() => ctx.hooks.register('h', () => 1), () => ctx.slash.register('s', () => 1),
                       () => ctx.contextItems.register('c', {}), () => ctx.agents.register('a', {}),
                       () => ctx.pluginServices.provide('m', {})]) {
        try { f(); } catch (e) { out.push(e.message); }
      }
      ctx.commands.register('out', () => out);
    }
  `, 1);
  assert.deepEqual((await host.request(3, 'command.invoke', { command: 'out' })).result, [
    'hooks need a gateway that speaks wire protocol 2',
    'slash commands need a gateway that speaks wire protocol 2',
    'context item providers need a gateway that speaks wire protocol 2',
    'agents need a gateway that speaks wire protocol 2',
    'plugin services need a gateway that speaks wire protocol 2',
  ]);
  await host.close();
});

test('agent handles number their events, hooks make call ids from one counter, unknown handles throw', async () => {
  const host = await activated(`
    export async function activate(ctx) {
      globalThis.ctx = ctx;
      ctx.agents.register('coder', { start: () => ({}), prompt: () => ({}), capabilities: () => ({}) });
      ctx.commands.register('eval', async (args) => {
        try { const v = await (0, eval)(args.expression); return { value: v === undefined ? null : v }; }
        catch (e) { return { thrown: e.code, message: e.message }; }
      });
    }
  `, 2, { declared: { agents: ['coder'] } });
  const evaluate = (id, expression) => host.request(id, 'command.invoke', { command: 'eval', args: { expression } });
  assert.deepEqual((await evaluate(10, "ctx.agents.emit('H', {})")).result, { thrown: 'InvalidContext', message: 'no live agent session H' });
  await evaluate(11, "ctx.agents.open('H'), ctx.agents.emit('H', { a: 1 }), ctx.agents.emit('H', { a: 2 })");
  const events = [await host.notification('agent.event'), await host.notification('agent.event')];
  assert.deepEqual(events.map((e) => e.params), [
    { handle: 'H', generation: 7, seq: 1, event: { a: 1 } },
    { handle: 'H', generation: 7, seq: 2, event: { a: 2 } },
  ]);
  assert.deepEqual((await evaluate(12, "ctx.agents.emit('H', 'x'.repeat(1048576))")).result, {
    thrown: 'InvalidArgument', message: 'message exceeds the 1048576-byte frame limit',
  });
  assert.deepEqual((await evaluate(13, "ctx.agents.hook('H', { hook: 'session.start' })")).result, {
    thrown: 'InvalidArgument', message: 'hook must be tool.before, tool.after or turn.stop',
  });
  host.send({ jsonrpc: '2.0', id: 14, method: 'command.invoke', params: { command: 'eval', args: { expression: "ctx.agents.toolBefore('H', { turnId: 't', payload: { toolCallId: 'tc' } })" } } });
  const before = await host.requestFor('agent.hook');
  assert.deepEqual(before.params, { hook: 'tool.before', turnId: 't', toolCallId: 'tc', payload: { toolCallId: 'tc' }, handle: 'H', generation: 7, callId: 'H:tool.before:1' });
  host.send({ jsonrpc: '2.0', id: before.id, result: { decision: 'deny' } });
  assert.deepEqual((await host.answerTo(14)).result, { value: 'deny' });
  host.send({ jsonrpc: '2.0', id: 15, method: 'command.invoke', params: { command: 'eval', args: { expression: "ctx.agents.turnStop('H', { turnId: 't' })" } } });
  const stop = await host.requestFor('agent.hook');
  assert.equal(stop.params.callId, 'H:turn.stop:2');
  host.send({ jsonrpc: '2.0', id: stop.id, result: { decision: 'allow' } });
  assert.deepEqual((await host.answerTo(15)).result, { value: 'allow' });
  await host.close();
});

test('every family gives its handler a frozen call whose signal is the call\'s own AbortSignal', async () => {
  const host = await activated(`
    const probe = (call) => [call.signal instanceof AbortSignal, call.signal === call.signal, call.signal.aborted, Object.isFrozen(call)];
    export async function activate(ctx) {
      ctx.hooks.register('h', (payload, call) => ({ decision: 'allow', probe: probe(call) }));
      ctx.slash.register('s', (args, scope, call) => probe(call));
      ctx.contextItems.register('ci', { search: (q, page, call) => probe(call), resolve: (uri, call) => probe(call), toPromptParts: (item, budget, call) => probe(call) });
      ctx.pluginServices.provide('svc', { version: '1.0.0', handlers: { p: (args, call) => probe(call) } });
      ctx.agents.register('a', { start: (params, call) => ({ handle: 'H', agentSessionId: 'S', probe: probe(call) }), prompt: () => ({}), capabilities: (params, call) => ({ probe: probe(call) }) });
      ctx.commands.register('c', (args, inv) => probe(inv));
    }
  `, 2, { declared: { hooks: [{ id: 'h', hook: 'tool.before' }], agents: ['a'] } });
  const live = [true, true, false, true];
  const cases = [
    ['hook.tool.before', { call: { handler: 'h', hook: 'tool.before' } }, { decision: 'allow', probe: live }],
    ['slash.expand', { command: 's' }, { parts: live }],
    ['contextItems.provider.search', { provider: 'ci' }, { items: live }],
    ['contextItems.provider.resolve', { provider: 'ci', uri: 'u' }, live],
    ['contextItems.provider.toPromptParts', { provider: 'ci' }, { parts: live, provenance: {} }],
    ['plugin.serve', { service: 'svc', method: 'p' }, { result: live }],
    ['agent.start', { agent: 'a' }, { handle: 'H', agentSessionId: 'S', probe: live }],
    ['agent.capabilities', {}, { probe: live }],
    ['command.invoke', { command: 'c' }, live],
  ];
  let id = 10;
  for (const [method, params, expected] of cases) {
    const answer = await host.request(id, method, params, { identity: { root: 'user' } });
    assert.deepEqual(answer.result, expected, method);
    id += 1;
  }
  await host.close();
});
