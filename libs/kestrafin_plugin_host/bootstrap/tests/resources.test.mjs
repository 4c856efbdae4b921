// Resource URIs, device operations, handles and the plugin-service client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { activated } from './harness.mjs';

async function evaluate(host, id, expression) {
  host.send({ jsonrpc: '2.0', id, method: 'command.invoke', params: { command: 'eval', args: { expression } } });
  return host.answerTo(id);
}

const evaluator = `
  export async function activate(ctx) {
    globalThis.ctx = ctx;
    ctx.commands.register('eval', async (args) => {
      try { return { value: await (0, eval)(args.expression) }; }
      catch (e) { return { thrown: e.name, code: e.code, message: e.message }; }
    });
  }
`;

test('resources.uri builds percent-encoded URIs and refuses bad parts with type errors', async () => {
  const host = await activated(evaluator);
  const ws = "({ hostId: 'h', workspaceId: 'w:1/2' })";
  const cases = [
    [`ctx.resources.uri(${ws}, 'src/./a b.txt')`, { value: 'workspace://h/w%3A1%2F2/src/a%20b.txt' }],
    [`ctx.resources.uri(${ws}, 'src/./a b.txt', { rev: 7 })`, { value: 'workspace://h/w%3A1%2F2/src/a%20b.txt?rev=7' }],
    [`ctx.resources.uri(${ws})`, { value: 'workspace://h/w%3A1%2F2' }],
    [`ctx.resources.uri(${ws}, "it's(*)!~é")`, { value: 'workspace://h/w%3A1%2F2/it%27s%28%2A%29%21~%C3%A9' }],
    [`ctx.resources.uri(${ws}, 'a/../b')`, { thrown: 'TypeError', message: "resources.uri: '..' is not a path segment (no '..', '\\' or NUL)" }],
    [`ctx.resources.uri(${ws}, 'a\\\\b')`, { thrown: 'TypeError', message: "resources.uri: 'a\\b' is not a path segment (no '..', '\\' or NUL)" }],
    [`ctx.resources.uri({ hostId: '..', workspaceId: 'w' })`, { thrown: 'TypeError', message: "resources.uri: '..' is not a host id" }],
    [`ctx.resources.uri({ workspaceId: 'w' })`, { thrown: 'TypeError', message: "resources.uri: 'undefined' is not a host id" }],
    [`ctx.resources.uri({ hostId: 'h', workspaceId: '' })`, { thrown: 'TypeError', message: 'resources.uri: an empty or NUL workspace id' }],
  ];
  let id = 10;
  for (const [expression, expected] of cases) {
    const answer = await evaluate(host, id++, expression);
    assert.deepEqual(answer.result, expected, expression);
  }
  await host.close();
});

test('resources.parseUri reads what uri builds and answers null, never a throw, for anything else', async () => {
  const host = await activated(evaluator);
  const good = [
    ['workspace://h/w/a/', { workspace: { hostId: 'h', workspaceId: 'w' }, path: 'a', segments: ['a'] }],
    ['workspace://h/w%3A1%2F2/src/a%20b.txt?rev=7', { workspace: { hostId: 'h', workspaceId: 'w:1/2' }, path: 'src/a b.txt', segments: ['src', 'a b.txt'], rev: '7' }],
    ['workspace://h/w/%c3%a9', { workspace: { hostId: 'h', workspaceId: 'w' }, path: 'é', segments: ['é'] }],
  ];
  const bad = [
    'workspace://h/w/a#frag', 'workspace://h/w?x=1', 'workspace://h/w?rev=', 'workspace://h/w?rev=1&x', 'workspace://h/w/%zz',
    'workspace://h/w/a//b', 'workspace://h', 'workspace://h/', 'workspace://h/w/..', 'workspace://h/w/%2e%2e', 'workspace://h/w/%ff',
    'file://h/w', 'workspace:///w', `workspace://h/w/${'a'.repeat(4096)}`, 'workspace://h/w?rev=..',
  ];
  let id = 10;
  for (const [uri, expected] of good) {
    assert.deepEqual((await evaluate(host, id++, `ctx.resources.parseUri(${JSON.stringify(uri)})`)).result, { value: expected }, uri);
  }
  for (const uri of bad) {
    assert.deepEqual((await evaluate(host, id++, `ctx.resources.parseUri(${JSON.stringify(uri)})`)).result, { value: null }, uri);
  }
  assert.deepEqual((await evaluate(host, id++, 'ctx.resources.parseUri(5)')).result, { value: null });
  await host.close();
});

test('device operations: handles, the attach key, a short pick deadline, defaults of connections', async () => {
  const host = await activated(evaluator);
  let answer = await evaluate(host, 10, 'ctx.device.openFile(5)');
  assert.deepEqual(answer.result, { thrown: 'PluginError', code: 'InvalidArgument', message: 'expected a handle' });
  assert.equal(host.frames.length, 0);

  const keys = [];
  for (const id of [11, 12]) {
    host.send({ jsonrpc: '2.0', id, method: 'command.invoke', params: { command: 'eval', args: { expression: "ctx.device.attach({ handle: 'cap-1' })" } } });
    const attach = await host.requestFor('device.attach');
    keys.push(attach.params.operationId);
    assert.equal(attach.params.handle, 'cap-1');
    host.send({ jsonrpc: '2.0', id: attach.id, result: {} });
    await host.answerTo(id);
  }
  assert.equal(keys[0], keys[1]);
  assert.match(keys[0], /^op-[0-9a-f]{32}$/);

  host.send({ jsonrpc: '2.0', id: 13, method: 'command.invoke', params: { command: 'eval', args: { expression: "ctx.device.files.pick({ multiple: 1, extensions: ['png', 3] }, { timeoutMs: 50 })" } } });
  const pick = await host.requestFor('device.files.pick');
  assert.deepEqual(pick.params, { multiple: true, extensions: ['png', '3'] });
  assert.deepEqual((await host.answerTo(13)).result, { thrown: 'PluginError', code: 'DeadlineExceeded', message: 'device.files.pick did not answer within 50 ms' });
  assert.deepEqual((await host.notification('$/cancel')).params, { id: pick.id });

  host.send({ jsonrpc: '2.0', id: 14, method: 'command.invoke', params: { command: 'eval', args: { expression: "ctx.connections.request('gh')" } } });
  const request = await host.requestFor('connections.request');
  assert.deepEqual(request.params, { connection: 'gh', method: 'POST', path: '' });
  host.send({ jsonrpc: '2.0', id: request.id, result: { status: 200 } });
  assert.deepEqual((await host.answerTo(14)).result, { value: { status: 200 } });

  answer = await evaluate(host, 15, "ctx.device.release('h-1')");
  assert.deepEqual((await host.notification('$/handle/release')).params, { handle: 'h-1' });
  answer = await evaluate(host, 16, "[ctx.operationKey('a') !== ctx.operationKey('a', ''), Object.keys(ctx).join(',')]");
  assert.deepEqual(answer.result.value, [true, 'plugin,subscriptions,commands,providers,events,contextItems,uri,jobs,tools,sessions,resources,vcs,process,terminal,slash,storage,secrets,workspaces,machines,settings,cli,connections,attention,hooks,pluginServices,channels,agents,device,notifications,log,errors,operationKey']);
  await host.close();
});

test('a service client re-acquires after Unavailable or the gateway saying the service is gone', async () => {
  const host = await activated(evaluator);
  const callOnce = async (id, answer) => {
    host.send({ jsonrpc: '2.0', id, method: 'command.invoke', params: { command: 'eval', args: { expression: "globalThis.client.call('sum', [1, 2], { operationId: 'o' })" } } });
    const c = await host.requestFor('plugin.call');
    assert.deepEqual(c.params, { service: 'math', method: 'sum', args: [1, 2], operationId: 'o' });
    host.send({ jsonrpc: '2.0', id: c.id, ...answer });
    return host.answerTo(id);
  };
  const acquire = async () => {
    const a = await host.requestFor('plugin.services.acquire');
    assert.deepEqual(a.params, { service: 'math', range: '*' });
    host.send({ jsonrpc: '2.0', id: a.id, result: { version: '1.0.0', provider: 'acme.math', methods: ['sum'] } });
  };
  host.send({ jsonrpc: '2.0', id: 10, method: 'command.invoke', params: { command: 'eval', args: { expression: "ctx.pluginServices.acquire('math').then((c) => { globalThis.client = c; return [c.version, c.provider, c.methods]; })" } } });
  await acquire();
  assert.deepEqual((await host.answerTo(10)).result, { value: ['1.0.0', 'acme.math', ['sum']] });
  assert.deepEqual((await callOnce(11, { result: { result: 3 } })).result, { value: 3 });
  assert.deepEqual((await callOnce(12, { error: { message: 'gone', data: { code: 'Unavailable' } } })).result, { thrown: 'PluginError', code: 'Unavailable', message: 'gone' });
  const again = callOnce(13, { result: { result: 4 } });
  await acquire();
  assert.deepEqual((await again).result, { value: 4 });
  host.send({ jsonrpc: '2.0', method: 'plugin.services.unavailable', params: { service: 'math' } });
  const third = callOnce(14, { result: { result: 5 } });
  await acquire();
  assert.deepEqual((await third).result, { value: 5 });
  await evaluate(host, 15, 'globalThis.client.release()');
  assert.deepEqual((await host.notification('plugin.services.release')).params, { service: 'math' });
  await host.close();
});

test('plugin services need protocol 2', async () => {
  const host = await activated(evaluator, 1);
  assert.deepEqual((await evaluate(host, 10, "ctx.pluginServices.acquire('math')")).result, {
    thrown: 'PluginError', code: 'Unsupported', message: 'plugin services need a gateway that speaks wire protocol 2',
  });
  await host.close();
});
