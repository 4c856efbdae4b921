// The families that only wire protocol 2 serves: hooks, slash commands, context items, deep
// links, provided services, channels and agents.

const AGENT_METHODS = Object.freeze({
  'agent.start': 'start',
  'agent.resume': 'resume',
  'agent.fork': 'fork',
  'agent.prompt': 'prompt',
  'agent.steer': 'steer',
  'agent.interrupt': 'interrupt',
  'agent.stopBackgroundTask': 'stopBackgroundTask',
  'agent.respond': 'respond',
  'agent.rewind': 'rewind',
  'agent.setModel': 'setModel',
  'agent.setEffort': 'setEffort',
  'agent.setGoal': 'setGoal',
  'agent.clearGoal': 'clearGoal',
  'agent.generateTitle': 'generateTitle',
  'agent.capabilities': 'capabilities',
  'agent.models': 'models',
  'agent.shutdown': 'shutdown',
  'agent.detect': 'detect',
  'agent.accountHome.prepare': 'accountHomePrepare',
  'agent.usage': 'usage',
  'agent.login.start': 'loginStart',
  'agent.login.status': 'loginStatus',
  'agent.login.cancel': 'loginCancel',
});

const OPENS = ['agent.start', 'agent.resume', 'agent.fork'];
const UNSCOPED = [
  'agent.models',
  'agent.detect',
  'agent.accountHome.prepare',
  'agent.usage',
  'agent.login.start',
  'agent.login.status',
  'agent.login.cancel',
  'agent.capabilities',
];

const NO_OPINION = Object.freeze({
  'session.start': {},
  'prompt.before': { decision: 'continue' },
  'approval.policy': { decision: 'abstain' },
  'tool.before': { decision: 'abstain' },
  'tool.after': {},
  'turn.stop': { decision: 'allow' },
});

const providedServices = new Map();
const channelHandlers = [];
const openChannels = new Map();
const agentAdapters = new Map();
const agentHandles = new Map();
let deepLinkHandler = null;
let nextCallId = 1;

function needsV2(what) {
  if (protocol !== PROTOCOL_V2) throw fail('Unsupported', `${what} need a gateway that speaks wire protocol 2`);
}

function identityOf(meta) {
  return meta && typeof meta === 'object' ? meta.identity : undefined;
}

// Runs `fn` in the scope of the identity's invocation.
function inIdentityScope(identity, fn) {
  const invocationId = identity && typeof identity === 'object' ? identity.invocationId : undefined;
  return invocationScope.run({ invocationId }, fn);
}

function removeFrom(list, item) {
  const at = list.indexOf(item);
  if (at >= 0) list.splice(at, 1);
}

function messageOf(error) {
  return error && error.message !== undefined ? String(error.message) : String(error);
}

Object.assign(ctx.hooks, {
  register(id, handler) {
    needsV2('hooks');
    if (typeof handler !== 'function') {
      return failRegistration('hook', id, fail('InvalidArgument', `hook ${id}: the handler must be a function`));
    }
    const declared = typeof id === 'string' ? declaredHooks.get(id) : undefined;
    const hook = declared ? declared.hook : undefined;
    const entry = { hook, handler };
    return register('hook', id, entry, { extra: hook === undefined ? {} : { hook } });
  },
});

Object.assign(ctx.slash, {
  register(name, handler) {
    needsV2('slash commands');
    let entry;
    if (typeof handler === 'function') entry = { expand: handler, complete: undefined };
    else {
      const h = handler && typeof handler === 'object' ? handler : {};
      if (typeof h.expand !== 'function' && typeof h.complete !== 'function') {
        return failRegistration('slash command', name, fail('InvalidArgument', `/${name}: a slash handler needs expand(args, scope, call) (prompt kind) or complete(args, call)`));
      }
      if (h.complete !== undefined && typeof h.complete !== 'function') {
        return failRegistration('slash command', name, fail('InvalidArgument', `/${name}: complete must be a function`));
      }
      entry = { expand: typeof h.expand === 'function' ? h.expand : undefined, complete: h.complete };
    }
    return register('slash command', name, entry, { method: 'slash.register', key: 'name' });
  },
});

ctx.contextItems.register = (id, provider) => {
  needsV2('context item providers');
  const p = provider && typeof provider === 'object' ? provider : {};
  for (const name of ['search', 'resolve', 'toPromptParts']) {
    if (typeof p[name] !== 'function') {
      return failRegistration('context item provider', id, fail('InvalidArgument', `context item provider ${id}: needs ${name}()`));
    }
  }
  return register('context item provider', id, provider, { method: 'contextItems.register' });
};

ctx.uri.onOpen = (handler) => {
  if (typeof handler !== 'function') throw fail('InvalidArgument', 'onOpen needs a handler({ path, query }, call)');
  deepLinkHandler = handler;
  return disposeOnce(() => {
    if (deepLinkHandler === handler) deepLinkHandler = null;
  });
};

ctx.pluginServices.provide = (service, spec) => {
  needsV2('plugin services');
  if (registrationWindow === null) throw fail('InvalidContext', 'services are provided during activate()');
  const s = spec && typeof spec === 'object' ? spec : {};
  if (typeof s.version !== 'string') throw fail('InvalidArgument', 'provide() needs the version the manifest declares');
  if (!s.handlers || typeof s.handlers !== 'object') throw fail('InvalidArgument', 'provide() needs handlers');
  if (providedServices.has(service)) throw fail('Conflict', `${service} is already provided`);
  const entry = { handlers: s.handlers };
  providedServices.set(service, entry);
  const params = { service, version: s.version };
  if (s.methods !== undefined) params.methods = s.methods;
  const promise = call('plugin.services.provide', params);
  promise.catch(noop);
  const undo = () => providedServices.get(service) === entry && providedServices.delete(service);
  registrationWindow.push({ kind: 'service', id: String(service), promise, undo });
  return disposeOnce(undo);
};

ctx.channels.onOpen = (handler) => {
  if (typeof handler !== 'function') throw fail('InvalidArgument', 'onOpen needs a handler');
  channelHandlers.push(handler);
  return disposeOnce(() => removeFrom(channelHandlers, handler));
};

Object.assign(ctx.agents, {
  register(id, adapter) {
    needsV2('agents');
    if (typeof id !== 'string') throw fail('InvalidArgument', 'agent id must be a string');
    if (registrationWindow === null) throw fail('InvalidContext', 'agents are registered during activate()');
    if (!declaredAgents.has(id)) throw fail('InvalidArgument', `${id} is not an agent this package declares (contributes.agents)`);
    if (agentAdapters.has(id)) throw fail('Conflict', `${id} is already registered`);
    const a = adapter && typeof adapter === 'object' ? adapter : {};
    if (typeof a.start !== 'function' || typeof a.prompt !== 'function' || typeof a.capabilities !== 'function') {
      throw fail('InvalidArgument', 'an agent adapter needs at least start(), prompt() and capabilities()');
    }
    agentAdapters.set(id, adapter);
    return disposeOnce(() => {
      if (agentAdapters.get(id) === adapter) agentAdapters.delete(id);
    });
  },
  open(handle, agentId) {
    if (!agentHandles.has(handle)) {
      const agent = agentId !== undefined ? agentId : agentAdapters.keys().next().value;
      agentHandles.set(handle, { agent, seq: 0 });
    }
  },
  emit(handle, event) {
    const record = agentHandles.get(handle);
    if (!record) throw fail('InvalidContext', `no live agent session ${handle}`);
    const seq = record.seq + 1;
    send({ jsonrpc: '2.0', method: 'agent.event', params: { handle, generation: pluginInfo.generation, seq, event } });
    record.seq = seq;
  },
  hook(handle, request = {}, options) {
    if (protocol !== PROTOCOL_V2) throw fail('Unsupported', 'agent hooks need a gateway that speaks wire protocol 2');
    if (!agentHandles.has(handle)) throw fail('InvalidContext', `no live agent session ${handle}`);
    const r = request && typeof request === 'object' ? request : {};
    if (!['tool.before', 'tool.after', 'turn.stop'].includes(r.hook)) {
      throw fail('InvalidArgument', 'hook must be tool.before, tool.after or turn.stop');
    }
    const callId = r.callId !== undefined ? r.callId : `${handle}:${r.hook}:${nextCallId++}`;
    return call('agent.hook', { ...r, handle, generation: pluginInfo.generation, callId }, options);
  },
  async toolBefore(handle, request = {}, options) {
    const { turnId, toolCallId, payload, callId } = request;
    const id = toolCallId !== undefined ? toolCallId : payload && payload.toolCallId;
    const answer = await ctx.agents.hook(handle, { hook: 'tool.before', turnId, toolCallId: id, payload, callId }, options);
    return answer && answer.decision;
  },
  async toolAfter(handle, request = {}, options) {
    const { turnId, toolCallId, payload, callId } = request;
    const id = toolCallId !== undefined ? toolCallId : payload && payload.tool && payload.tool.toolCallId;
    const answer = await ctx.agents.hook(handle, { hook: 'tool.after', turnId, toolCallId: id, payload, callId }, options);
    return answer && answer.feedback;
  },
  async turnStop(handle, request = {}, options) {
    const { turnId, payload, callId } = request;
    const answer = await ctx.agents.hook(handle, { hook: 'turn.stop', turnId, payload, callId }, options);
    return answer && answer.decision;
  },
});

async function serveHook(method, params, cancel, meta) {
  const { call: hookCall, ...payload } = params;
  const c = hookCall && typeof hookCall === 'object' ? hookCall : {};
  const entry = tables.hook.get(c.handler);
  if (!entry) throw fail('NotFound', `no hook handler ${c.handler}`);
  const identity = identityOf(meta);
  const callObject = withSignal({ ...c, identity }, cancel);
  const value = await inIdentityScope(identity, () => entry.handler(Object.freeze(payload), callObject));
  if (value === null || value === undefined) return own(NO_OPINION, c.hook) ?? {};
  return value;
}

function onHookStream(params) {
  const { handler: id, ...payload } = params;
  const entry = tables.hook.get(id);
  if (!entry) return;
  Promise.resolve()
    .then(() => entry.handler(Object.freeze(payload), Object.freeze({ handler: id, hook: 'stream' })))
    .catch((error) => writeErr(`stream hook failed: ${describe(error)}`));
}

async function serveSlash(method, params, cancel, meta) {
  const entry = tables['slash command'].get(params.command);
  if (!entry) throw fail('NotFound', `no slash handler ${params.command}`);
  const identity = identityOf(meta);
  const slashCall = withSignal({ command: params.command, identity }, cancel);
  const args = params.args ?? '';
  if (method === 'slash.expand') {
    if (!entry.expand) throw fail('Unsupported', `/${params.command} registered complete() only, nothing that expands it`);
    const value = await inIdentityScope(identity, () => entry.expand(args, params.scope ?? {}, slashCall));
    if (Array.isArray(value)) return { parts: value };
    return value === null || value === undefined ? { parts: [] } : value;
  }
  if (!entry.complete) return { suggestions: [] };
  const value = await inIdentityScope(identity, () => entry.complete(args, slashCall));
  if (Array.isArray(value)) return { suggestions: value };
  return value === null || value === undefined ? { suggestions: [] } : value;
}

async function serveIdentity(method, params, cancel, meta) {
  const identity = identityOf(meta);
  const identityCall = withSignal({ identity }, cancel);
  if (method === 'uri.open') {
    if (!deepLinkHandler) throw fail('NotFound', 'this plugin handles no deep links');
    const handler = deepLinkHandler;
    const link = { path: params.path ?? '', query: frozenCopy(params.query) };
    await inIdentityScope(identity, () => handler(link, identityCall));
    return {};
  }
  const provider = tables['context item provider'].get(params.provider);
  if (!provider) throw fail('NotFound', `no context item provider ${params.provider}`);
  if (method === 'contextItems.provider.search') {
    const page = { cursor: params.cursor, limit: params.limit };
    if (params.scope !== undefined && params.scope !== null) page.scope = params.scope;
    const value = await inIdentityScope(identity, () => provider.search(params.query ?? '', page, identityCall));
    if (Array.isArray(value)) return { items: value };
    return value === null || value === undefined ? { items: [] } : value;
  }
  if (method === 'contextItems.provider.resolve') {
    return inIdentityScope(identity, () => provider.resolve(params.uri, identityCall));
  }
  const budget = params.budget ?? { maxChars: 32000 };
  const value = await inIdentityScope(identity, () => provider.toPromptParts(params.item, budget, identityCall));
  return Array.isArray(value) ? { parts: value, provenance: {} } : value;
}

async function servePluginService(params, cancel, meta) {
  const entry = providedServices.get(params.service);
  const handler = entry ? own(entry.handlers, params.method) : undefined;
  if (typeof handler !== 'function') throw fail('NotFound', `${params.service} has no method ${params.method} here`);
  const identity = identityOf(meta);
  const delegation = identity && Array.isArray(identity.delegation) ? identity.delegation : [];
  const serviceCall = withSignal({ identity, caller: delegation[delegation.length - 1], root: identity && identity.root }, cancel);
  const value = await inIdentityScope(identity, () => handler.call(entry.handlers, params.args, serviceCall));
  return value === undefined ? {} : { result: value };
}

function makeChannel(id, offer) {
  const messageListeners = [];
  const closeListeners = [];
  const listen = (list, fn) => {
    list.push(fn);
    return disposeOnce(() => removeFrom(list, fn));
  };
  const channel = {
    id,
    peer: offer.peer,
    protocol: offer.protocol,
    version: undefined,
    identity: offer.identity,
    send(message) {
      const frame = { jsonrpc: '2.0', method: 'plugin.channel.send', params: { channel: id, message: message === undefined ? null : message } };
      const invocationId = protocol === PROTOCOL_V2 ? currentInvocation() : undefined;
      if (invocationId !== undefined) frame.meta = { invocation: invocationId };
      try {
        send(frame);
      } catch {
        // An over-long message is dropped.
      }
    },
    close() {
      const open = openChannels.get(id);
      if (open && open.channel === channel) openChannels.delete(id);
      notify('plugin.channel.close', { channel: id });
    },
    onMessage: (fn) => listen(messageListeners, fn),
    onClose: (fn) => listen(closeListeners, fn),
  };
  return { channel, messageListeners, closeListeners };
}

async function serveChannelAccept(params, cancel, meta) {
  const versions = Array.isArray(params.versions) ? params.versions : [];
  const offer = { peer: params.peer, protocol: params.protocol, versions, identity: identityOf(meta) };
  for (const handler of [...channelHandlers]) {
    const made = makeChannel(params.channel, offer);
    const version = await handler(made.channel, offer);
    if (typeof version === 'number' && versions.includes(version)) {
      made.channel.version = version;
      openChannels.set(params.channel, made);
      return { accept: true, version };
    }
  }
  return { accept: false };
}

function onChannelMessage(params, meta) {
  const made = openChannels.get(params.channel);
  if (!made) return;
  const identity = identityOf(meta);
  for (const fn of [...made.messageListeners]) {
    Promise.resolve()
      .then(() => inIdentityScope(identity, () => fn(params.message, identity)))
      .catch((error) => writeErr(`channel handler failed: ${describe(error)}`));
  }
}

function onChannelClosed(params) {
  const made = openChannels.get(params.channel);
  if (!made) return;
  openChannels.delete(params.channel);
  for (const fn of [...made.closeListeners]) {
    Promise.resolve()
      .then(() => fn(params.reason))
      .catch(noop);
  }
}

function onServiceUnavailable(params) {
  markServiceStale(params.service);
}

async function serveAgent(method, params, cancel, meta) {
  let agent;
  if (OPENS.includes(method)) agent = params.agent;
  else if (typeof params.handle === 'string') {
    const record = agentHandles.get(params.handle);
    if (!record) throw fail('StaleContext', `no live agent session ${params.handle}`);
    agent = record.agent;
  } else if (UNSCOPED.includes(method)) agent = agentAdapters.keys().next().value;
  const adapter = agent === undefined ? undefined : agentAdapters.get(agent);
  if (!adapter) throw fail('NotFound', `no agent ${agent ?? ''} registered`);
  const name = AGENT_METHODS[method];
  if (typeof adapter[name] !== 'function') throw fail('Unsupported', `${agent} does not implement ${method}`);
  const identity = identityOf(meta);
  const agentCall = withSignal({ identity, agentId: agent }, cancel);
  const value = await inIdentityScope(identity, () => adapter[name](Object.freeze({ ...params }), agentCall));
  if (OPENS.includes(method)) {
    if (!value || typeof value.handle !== 'string' || typeof value.agentSessionId !== 'string') {
      throw fail('PluginFailed', `${method} must answer { handle, agentSessionId }`);
    }
    if (!agentHandles.has(value.handle)) agentHandles.set(value.handle, { agent, seq: 0 });
  }
  if (method === 'agent.shutdown' && typeof params.handle === 'string') agentHandles.delete(params.handle);
  return value === null || value === undefined ? {} : value;
}

