// ctx: the plugin's view of the gateway.

function operationKey(...parts) {
  let text = String(pluginInfo.id);
  for (const part of parts) text += `\u0000${String(part)}`;
  return `op-${createHash('sha256').update(text, 'utf8').digest('hex').slice(0, 32)}`;
}

function text(value) {
  return String(value);
}

// The members of `source` named in `names` whose value is not undefined.
function ifGiven(source, names) {
  const out = {};
  if (!source || typeof source !== 'object') return out;
  for (const name of names) {
    if (source[name] !== undefined) out[name] = source[name];
  }
  return out;
}

function needsOperationId(options, what) {
  if (!options || typeof options.operationId !== 'string') {
    throw fail('InvalidArgument', `${what} needs { operationId }`);
  }
  return options.operationId;
}

function logMessage(message, data) {
  if (data === undefined) return String(message);
  let shown;
  try {
    shown = JSON.stringify(data);
  } catch {
    shown = undefined;
  }
  return `${String(message)} ${shown === undefined ? String(data) : shown}`;
}

function logger(level) {
  return (message, data) => notify('log', { level, message: logMessage(message, data) });
}

function errorOf(code) {
  return (message) => new PluginError(code, message);
}


function handleOf(value) {
  if (typeof value === 'string') return value;
  if (value && typeof value === 'object' && typeof value.handle === 'string') return value.handle;
  throw fail('InvalidArgument', 'expected a handle');
}

function withInvocation(params) {
  const invocationId = currentInvocation();
  if (invocationId !== undefined) params.invocationId = invocationId;
  return params;
}

function programParams(request) {
  const r = request && typeof request === 'object' ? request : {};
  return {
    program: r.program === undefined ? '' : text(r.program),
    args: Array.isArray(r.args) ? r.args.map(text) : [],
  };
}

function textsIfGiven(source, names) {
  const out = ifGiven(source, names);
  for (const name of Object.keys(out)) out[name] = text(out[name]);
  return out;
}

function operationIdOf(options) {
  return options && options.operationId !== undefined ? { operationId: options.operationId } : {};
}

// Resource URIs: workspace://<host>/<workspace>/<segment>...[?rev=<rev>]
function badSegment(value) {
  return value === '' || value === '.' || value === '..' || /[/\\\u0000]/.test(value);
}

function encodePart(value) {
  return encodeURIComponent(value).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
}

function buildUri(workspace, path = '', options = {}) {
  const ws = workspace && typeof workspace === 'object' ? workspace : {};
  if (typeof ws.hostId !== 'string' || badSegment(ws.hostId)) {
    throw new TypeError(`resources.uri: '${ws.hostId}' is not a host id`);
  }
  if (typeof ws.workspaceId !== 'string' || ws.workspaceId === '' || ws.workspaceId.includes('\u0000')) {
    throw new TypeError('resources.uri: an empty or NUL workspace id');
  }
  const segments = String(path).split('/').filter((piece) => piece !== '' && piece !== '.');
  for (const piece of segments) {
    if (badSegment(piece)) throw new TypeError(`resources.uri: '${piece}' is not a path segment (no '..', '\\' or NUL)`);
  }
  let uri = `workspace://${encodePart(ws.hostId)}/${encodePart(ws.workspaceId)}`;
  for (const piece of segments) uri += `/${encodePart(piece)}`;
  if (options && options.rev !== undefined) uri += `?rev=${encodePart(String(options.rev))}`;
  return uri;
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

function decodePart(piece) {
  const source = Buffer.from(piece, 'utf8');
  const bytes = [];
  for (let i = 0; i < source.length; i += 1) {
    if (source[i] !== 0x25) {
      bytes.push(source[i]);
      continue;
    }
    const hex = source.subarray(i + 1, i + 3).toString('latin1');
    if (!/^[0-9a-fA-F]{2}$/.test(hex)) return null;
    bytes.push(parseInt(hex, 16));
    i += 2;
  }
  try {
    return utf8.decode(Uint8Array.from(bytes));
  } catch {
    return null;
  }
}

function parseUri(uri) {
  const prefix = 'workspace://';
  if (typeof uri !== 'string' || Buffer.byteLength(uri, 'utf8') > 4096 || !uri.startsWith(prefix)) return null;
  let rest = uri.slice(prefix.length);
  if (rest.includes('#')) return null;
  let rev;
  const question = rest.indexOf('?');
  if (question >= 0) {
    const query = rest.slice(question + 1);
    if (!query.startsWith('rev=')) return null;
    const value = query.slice(4);
    if (value === '' || /[&=?]/.test(value)) return null;
    rev = decodePart(value);
    if (rev === null || badSegment(rev)) return null;
    rest = rest.slice(0, question);
  }
  const pieces = rest.split('/');
  if (pieces.length < 2) return null;
  const hostId = decodePart(pieces[0]);
  const workspaceId = decodePart(pieces[1]);
  if (hostId === null || badSegment(hostId)) return null;
  if (workspaceId === null || workspaceId === '' || workspaceId.includes('\u0000')) return null;
  const tail = pieces.slice(2);
  if (tail.length > 0 && tail[tail.length - 1] === '') tail.pop();
  const segments = [];
  for (const piece of tail) {
    const segment = decodePart(piece);
    if (segment === null || badSegment(segment)) return null;
    segments.push(segment);
  }
  const parsed = { workspace: { hostId, workspaceId }, path: segments.join('/'), segments };
  if (rev !== undefined) parsed.rev = rev;
  return parsed;
}

// Consumers of other plugins' services, by service name.
const serviceClients = new Map();

async function acquireService(service, range = '*') {
  if (protocol !== PROTOCOL_V2) throw fail('Unsupported', 'plugin services need a gateway that speaks wire protocol 2');
  let latest = await call('plugin.services.acquire', { service, range });
  let stale = false;
  const client = {
    service,
    get version() {
      return latest && latest.version;
    },
    get provider() {
      return latest && latest.provider;
    },
    get methods() {
      return latest && latest.methods;
    },
    markStale() {
      stale = true;
    },
    async call(method, args, options = {}) {
      if (stale) {
        latest = await call('plugin.services.acquire', { service, range });
        stale = false;
      }
      const params = { service, method };
      if (args !== undefined) params.args = args;
      Object.assign(params, operationIdOf(options));
      try {
        const answer = await call('plugin.call', params, options);
        return answer && typeof answer === 'object' ? answer.result : undefined;
      } catch (error) {
        if (error instanceof PluginError && error.code === 'Unavailable') stale = true;
        throw error;
      }
    },
    release() {
      if (serviceClients.get(service) === client) serviceClients.delete(service);
      notify('plugin.services.release', { service });
    },
  };
  serviceClients.set(service, client);
  return client;
}

function markServiceStale(service) {
  const client = serviceClients.get(service);
  if (client) client.markStale();
}

const ctx = {
  get plugin() {
    return { ...pluginInfo };
  },
  subscriptions: {
    add(resource) {
      disposables.push(resource);
      return resource;
    },
  },
  commands: {
    register: (id, handler) => register('command', id, handler),
    execute: async (command, args, options = {}) => {
      const params = { command: text(command) };
      if (args !== undefined) params.args = args;
      Object.assign(params, operationIdOf(options));
      const answer = await call('commands.execute', params, options);
      return answer && typeof answer === 'object' ? answer.result : undefined;
    },
  },
  providers: {
    register: (id, provider) => register('provider', id, provider),
  },
  events: {
    register: (id, handler) => register('event', id, handler),
    emit: (event, payload, options = {}) => {
      const operationId = needsOperationId(options, 'emit');
      return call('events.emit', { event: text(event), payload: payload === undefined ? null : payload, operationId }, options);
    },
  },
  contextItems: {
    providers: (options) => call('contextItems.providers', {}, options),
    search: (query, request = {}, options) =>
      call(
        'contextItems.search',
        { query: query === null || query === undefined ? '' : text(query), ...ifGiven(request, ['provider', 'cursor', 'limit', 'scope']) },
        options,
      ),
    resolve: (uri, options) => call('contextItems.resolve', { uri: text(uri) }, options),
    attach: (uri, request = {}, options) => {
      const params = { uri: text(uri) };
      if (request && request.maxChars !== undefined) params.budget = { maxChars: request.maxChars };
      return call('contextItems.attach', params, options);
    },
  },
  uri: {},
  jobs: {
    register: (id, handler) => register('job', id, handler),
    continue: () => CONTINUE,
    wait: (untilMs) => Object.freeze({ [WAIT]: true, untilMs }),
  },
  tools: {
    register: (id, handler) => register('tool', id, handler),
  },
  sessions: {
    create: (request = {}, options) => {
      const ws = request.workspace && typeof request.workspace === 'object' ? request.workspace : {};
      const workspace = { workspaceId: ws.workspaceId };
      if (ws.hostId) workspace.hostId = ws.hostId;
      const params = { workspace, prompt: request.prompt, operationId: request.operationId, ...ifGiven(request, ['agentId', 'title']) };
      return call('sessions.create', withInvocation(params), options);
    },
    summaries: (request = {}, options) => {
      const params = {};
      if (request.workspace && request.workspace.workspaceId) params.workspaceId = request.workspace.workspaceId;
      Object.assign(params, ifGiven(request, ['limit']));
      return call('sessions.summaries', params, options);
    },
    send: (request = {}, options) =>
      call('sessions.send', { session: request.session, parts: request.parts, operationId: request.operationId, ...ifGiven(request, ['mode']) }, options),
    interrupt: (request = {}, options) =>
      call('sessions.interrupt', { session: request.session, operationId: request.operationId, ...ifGiven(request, ['turnId']) }, options),
  },
  resources: {
    stat: (uri, options) => call('resources.stat', { uri: text(uri) }, options),
    read: (uri, request = {}, options) =>
      call('resources.read', { uri: text(uri), ...ifGiven(request, ['offset', 'length', 'encoding']) }, options),
    list: (uri, request = {}, options) => call('resources.list', { uri: text(uri), ...ifGiven(request, ['cursor', 'limit']) }, options),
    write: (uri, data, request = {}, options) => {
      const operationId = needsOperationId(request, 'write');
      return call(
        'resources.write',
        { uri: text(uri), data: text(data), operationId, ...ifGiven(request, ['encoding', 'expectedRevision']) },
        options,
      );
    },
    uri: buildUri,
    parseUri,
  },
  vcs: {
    status: (workspace, options) => call('vcs.status', { workspace }, options),
    diff: (workspace, request = {}, options) =>
      call('vcs.diff', { workspace, ...ifGiven(request, ['base', 'head', 'paths', 'maxBytes']) }, options),
    log: (workspace, request = {}, options) => call('vcs.log', { workspace, ...ifGiven(request, ['ref', 'cursor', 'limit']) }, options),
  },
  process: {
    run: (request = {}, options) =>
      call('process.run', { ...programParams(request), ...ifGiven(request, ['cwd', 'timeoutMs', 'stdin', 'env', 'secretEnv']) }, options),
  },
  terminal: {
    run: (request = {}, options) => call('terminal.run', { ...programParams(request), ...ifGiven(request, ['cwd', 'title']) }, options),
  },
  slash: {},
  storage: {
    get: async (key, options) => {
      const answer = await call('storage.get', { key }, options);
      return answer === null ? undefined : answer;
    },
    set: (key, value, options = {}) =>
      call('storage.set', { key, value: value === undefined ? null : value, ...ifGiven(options, ['expectedRevision']) }, options),
    delete: async (key, options = {}) => {
      try {
        await call('storage.delete', { key, ...ifGiven(options, ['expectedRevision']) }, options);
        return { revision: 0 };
      } catch (error) {
        if (error instanceof PluginError && error.code === 'Unsupported') return ctx.storage.set(key, null, options);
        throw error;
      }
    },
    list: (request = {}, options) => call('storage.list', ifGiven(request, ['prefix', 'cursor', 'limit']), options),
  },
  secrets: {
    store: (name, value, options = {}) => {
      const operationId = needsOperationId(options, 'store');
      return call('secrets.store', { name: text(name), value: text(value), operationId }, options);
    },
    list: (options) => call('secrets.list', {}, options),
    delete: (name, options = {}) => {
      const operationId = needsOperationId(options, 'delete');
      return call('secrets.delete', { name: text(name), operationId }, options);
    },
  },
  workspaces: {
    list: (options) => call('workspaces.list', {}, options),
    get: (workspace, options) => call('workspaces.get', { workspace }, options),
  },
  machines: {
    list: (options) => call('machines.list', {}, options),
  },
  settings: {
    get: async (id, options) => {
      const answer = await call('settings.get', { id: text(id) }, options);
      return answer && typeof answer === 'object' ? answer.value : undefined;
    },
    update: (id, value, options = {}) => {
      const operationId = needsOperationId(options, 'update');
      return call('settings.update', { id: text(id), value: value === undefined ? null : value, operationId }, options);
    },
  },
  cli: {
    run: (request = {}, options) =>
      call('cli.run', withInvocation({ ...programParams(request), ...ifGiven(request, ['cwd', 'timeoutMs']) }), options),
  },
  connections: {
    request: (connection, request = {}, options) => {
      const r = request && typeof request === 'object' ? request : {};
      const params = {
        connection,
        method: r.method === undefined ? 'POST' : text(r.method),
        path: r.path === undefined ? '' : text(r.path),
        ...ifGiven(r, ['form', 'json', 'host', 'query', 'headers', 'body', 'secret']),
      };
      return call('connections.request', params, options);
    },
    status: (connection, options) => call('connections.status', { connection }, options),
  },
  attention: {
    registerSink: (id, handler) => register('attention sink', id, handler, { method: 'attention.register' }),
  },
  hooks: {},
  pluginServices: {
    acquire: acquireService,
  },
  channels: {},
  agents: {
    list: (options) => call('agents.list', {}, options),
  },
  device: {
    openUrl: (url, options) => call('device.openUrl', { url: text(url) }, options),
    openFile: (handle, options) => call('device.openFile', { handle: handleOf(handle) }, options),
    launchApp: (app, request = {}, options) => {
      const params = { app: text(app), ...textsIfGiven(request, ['url']) };
      if (request && request.handle !== undefined) params.handle = handleOf(request.handle);
      return call('device.launchApp', params, options);
    },
    screen: {
      capture: (request = {}, options) => call('device.screen.capture', textsIfGiven(request, ['display']), options),
    },
    files: {
      pick: (request = {}, options = {}) => {
        const r = request && typeof request === 'object' ? request : {};
        const params = {};
        if (r.multiple !== undefined) params.multiple = Boolean(r.multiple);
        if (r.extensions !== undefined) params.extensions = Array.from(r.extensions, text);
        if (r.title !== undefined) params.title = text(r.title);
        const opts = options && typeof options === 'object' ? options : {};
        return call('device.files.pick', params, { ...opts, timeoutMs: opts.timeoutMs === undefined ? 600000 : opts.timeoutMs });
      },
    },
    clipboard: {
      read: (options) => call('device.clipboard.read', {}, options),
      write: (value, options) => call('device.clipboard.write', { text: text(value) }, options),
    },
    attach: (handle, request = {}, options) => {
      const h = handleOf(handle);
      const operationId = request && request.operationId !== undefined ? request.operationId : operationKey('device.attach', h);
      return call('device.attach', { handle: h, operationId }, options);
    },
    release: (handle) => notify('$/handle/release', { handle: handleOf(handle) }),
  },
  notifications: {
    publish: (request = {}, options) => {
      const r = request && typeof request === 'object' ? request : {};
      const params = { message: r.message === undefined ? '' : text(r.message), operationId: r.operationId };
      if (r.title !== undefined) params.title = text(r.title);
      if (r.session) params.session = r.session;
      return call('notifications.publish', withInvocation(params), options);
    },
  },
  log: {
    debug: logger('debug'),
    info: logger('info'),
    warn: logger('warn'),
    error: logger('error'),
  },
  errors: {
    create: (code, message) => new PluginError(code, message),
    invalidArgument: errorOf('InvalidArgument'),
    invalidContext: errorOf('InvalidContext'),
    permissionDenied: errorOf('PermissionDenied'),
    unsupported: errorOf('Unsupported'),
    unavailable: errorOf('Unavailable'),
    conflict: errorOf('Conflict'),
    needsUserInput: errorOf('NeedsUserInput'),
    notFound: errorOf('NotFound'),
  },
  operationKey,
};
