// initialize, activate and shutdown.

const BASE_CAPABILITIES = ['commands', 'providers', 'events', 'jobs', 'tools', 'attention'];
const IDENTITY_METHODS = [
  'contextItems.provider.search',
  'contextItems.provider.resolve',
  'contextItems.provider.toPromptParts',
  'uri.open',
];

function initialize(params) {
  const offered = Array.isArray(params.protocols) ? params.protocols : [params.protocol];
  let level;
  if (offered.includes(PROTOCOL_V2)) level = PROTOCOL_V2;
  else if (offered.includes(PROTOCOL)) level = PROTOCOL;
  else {
    throw fail('Incompatible', `this plugin host speaks protocol ${PROTOCOL} or ${PROTOCOL_V2}, not ${params.protocol}`);
  }
  const declared = params.declared && typeof params.declared === 'object' ? params.declared : {};
  const hooks = new Map();
  for (const hook of Array.isArray(declared.hooks) ? declared.hooks : []) hooks.set(hook.id, hook);
  const agents = new Set(Array.isArray(declared.agents) ? declared.agents : []);
  const info = Object.freeze({
    id: params.plugin.id,
    version: params.plugin.version,
    generation: params.runtime.generation,
    realm: params.realm === 'device' ? 'device' : 'gateway',
  });
  protocol = level;
  declaredHooks = hooks;
  declaredAgents = agents;
  pluginInfo = info;
  const node = process.versions.node;
  if (level === PROTOCOL) {
    return { protocol: PROTOCOL, api: API_VERSION, node, capabilities: [...BASE_CAPABILITIES] };
  }
  const capabilities = [...BASE_CAPABILITIES, 'hooks'];
  if (agents.size > 0) capabilities.push('agents');
  const hookNames = [];
  for (const hook of hooks.values()) {
    if (!hookNames.includes(hook.hook)) hookNames.push(hook.hook);
  }
  const serves = [
    ...Object.keys(BASE_METHODS),
    ...hookNames.map((name) => `hook.${name}`),
    'slash.expand',
    'slash.complete',
    ...IDENTITY_METHODS,
    'plugin.serve',
    'plugin.channel.accept',
    'plugin.channel.message',
    'plugin.channel.closed',
    'plugin.services.unavailable',
    '$/handle/revoked',
  ];
  if (agents.size > 0) serves.push(...Object.keys(AGENT_METHODS));
  return {
    protocol: PROTOCOL_V2,
    api: API_VERSION,
    node,
    sdk: `@kestrafin/plugin-host-node/${API_VERSION}`,
    capabilities,
    serves,
  };
}

async function activate() {
  const resolved = realpathSync(resolve(packageDir, entry));
  const inside = relative(packageDir, resolved);
  if (inside.startsWith('..') || isAbsolute(inside)) {
    throw fail('InvalidArgument', 'the gateway entry resolves outside the package');
  }
  const module = await import(pathToFileURL(resolved).href);
  if (typeof module.activate !== 'function') throw fail('PluginFailed', `${entry} exports no activate()`);
  pluginModule = module;
  const window = [];
  registrationWindow = window;
  try {
    await module.activate(ctx);
    const outcomes = await Promise.allSettled(window.map((entry) => entry.promise));
    if (protocol === PROTOCOL) {
      const rejected = outcomes.find((outcome) => outcome.status === 'rejected');
      if (rejected) throw rejected.reason;
      return {};
    }
    const failed = [];
    outcomes.forEach((outcome, index) => {
      if (outcome.status !== 'rejected') return;
      const { kind, id, undo } = window[index];
      undo();
      const message = outcome.reason && outcome.reason.message !== undefined ? String(outcome.reason.message) : String(outcome.reason);
      writeErr(`plugin host: registering ${kind} ${id} failed: ${message}`);
      failed.push({ kind, id, message });
    });
    return failed.length > 0 ? { failed } : {};
  } finally {
    if (registrationWindow === window) registrationWindow = null;
  }
}

async function shutdown() {
  while (disposables.length > 0) {
    const resource = disposables.pop();
    try {
      resource.dispose();
    } catch (error) {
      writeErr(`dispose failed: ${describe(error)}`);
    }
  }
  if (pluginModule && typeof pluginModule.deactivate === 'function') {
    try {
      await pluginModule.deactivate();
    } catch (error) {
      writeErr(`deactivate failed: ${describe(error)}`);
    }
  }
  setImmediate(() => process.exit(0));
  return {};
}
