// Registrations made during activate() and the gateway's calls into them.

const tables = {
  command: new Map(),
  provider: new Map(),
  event: new Map(),
  job: new Map(),
  tool: new Map(),
  'attention sink': new Map(),
  hook: new Map(),
  'slash command': new Map(),
  'context item provider': new Map(),
};
const jobRuns = new Map();
const CONTINUE = Object.freeze({ marker: 'continue' });
const WAIT = Symbol('wait');

function noop() {}
const NOTHING = Object.freeze({ dispose: noop });

// A disposable running `undo` on its first dispose only.
function disposeOnce(undo) {
  let done = false;
  return {
    dispose() {
      if (done) return;
      done = true;
      undo();
    },
  };
}

function disposable(table, id, handler) {
  return disposeOnce(() => table.get(id) === handler && table.delete(id));
}

function failRegistration(kind, id, error) {
  if (registrationWindow === null) throw error;
  const promise = Promise.reject(error);
  promise.catch(noop);
  registrationWindow.push({ kind, id: String(id), promise, undo: noop });
  return NOTHING;
}

function register(kind, id, handler, options = {}) {
  const table = tables[kind];
  const method = options.method ?? `${kind}s.register`;
  const key = options.key ?? 'id';
  if (typeof id !== 'string') return failRegistration(kind, id, fail('InvalidArgument', `${kind} id must be a string`));
  if (registrationWindow === null) throw fail('InvalidContext', `${kind}s are registered during activate()`);
  if (table.has(id)) return failRegistration(kind, id, fail('Conflict', `${id} is already registered`));
  table.set(id, handler);
  const promise = call(method, { [key]: id, ...(options.extra ?? {}) });
  promise.catch(noop);
  registrationWindow.push({ kind, id, promise, undo: () => table.get(id) === handler && table.delete(id) });
  return disposable(table, id, handler);
}

function orUndefined(value) {
  return value === null ? undefined : value;
}

function invocationOf(params, cancel, extra = {}) {
  const inv = params.invocation && typeof params.invocation === 'object' ? params.invocation : {};
  const base = inv.operationId ?? inv.invocationId;
  return withSignal({
    invocationId: inv.invocationId,
    command: orUndefined(inv.command),
    provider: orUndefined(inv.provider),
    operationId: orUndefined(inv.operationId),
    origin: inv.origin,
    source: orUndefined(inv.source),
    host: inv.host,
    workspace: orUndefined(inv.workspace),
    session: orUndefined(inv.session),
    agentId: orUndefined(inv.agentId),
    operationKey: (...parts) => operationKey(base, ...parts),
    ...extra,
  }, cancel);
}

function inScope(invocation, fn) {
  return invocationScope.run({ invocationId: invocation.invocationId }, fn);
}

function frozenCopy(value) {
  return Object.freeze(value && typeof value === 'object' ? { ...value } : {});
}

const BASE_METHODS = {
  initialize,
  activate,
  'command.invoke': async (params, cancel, meta) => {
    const handler = tables.command.get(params.command);
    if (!handler) throw fail('NotFound', `no handler for ${params.command}`);
    const extra = meta && meta.identity !== undefined ? { identity: meta.identity } : {};
    const invocation = invocationOf(params, cancel, extra);
    return inScope(invocation, () => handler(params.args ?? {}, invocation));
  },
  'provider.query': (params, cancel) => serveProvider('query', params, cancel),
  'provider.resolve': (params, cancel) => serveProvider('resolve', params, cancel),
  'event.deliver': async (params, cancel) => {
    const handler = tables.event.get(params.subscription);
    if (!handler) throw fail('NotFound', `no handler for subscription ${params.subscription}`);
    const e = params.event && typeof params.event === 'object' ? params.event : {};
    const x = params.execution && typeof params.execution === 'object' ? params.execution : {};
    const event = Object.freeze({
      eventId: e.event_id,
      schemaVersion: e.schema_version,
      type: e.type,
      hostId: e.host_id,
      workspaceId: e.workspace_id,
      sessionId: e.session_id,
      sourceSeq: e.source_seq,
      occurredAtMs: e.occurred_at_ms,
      causation: frozenCopy(e.causation),
      payload: frozenCopy(e.payload),
    });
    const execution = withSignal({
      executionId: x.executionId,
      eventId: x.eventId,
      subscriptionId: x.subscriptionId,
      attempt: x.attempt,
      deadlineMs: x.deadlineMs,
      operationKey: (action) => operationKey(x.subscriptionId, x.eventId, action),
    }, cancel);
    await handler(event, execution);
    return {};
  },
  'job.run': serveJob,
  'tool.invoke': async (params, cancel) => {
    const handler = tables.tool.get(params.tool);
    if (!handler) throw fail('NotFound', `no handler for tool ${params.tool}`);
    const c = params.call && typeof params.call === 'object' ? params.call : {};
    const invocation = invocationOf(params, cancel, { callId: c.callId, deadlineMs: c.deadlineMs });
    return inScope(invocation, () => handler(params.input ?? {}, invocation));
  },
  'attention.deliver': async (params, cancel) => {
    const sink = tables['attention sink'].get(params.sink);
    if (!sink) throw fail('NotFound', `no attention sink ${params.sink}`);
    const r = params.request && typeof params.request === 'object' ? params.request : {};
    const request = withSignal({
      deliveryId: r.deliveryId,
      destination: r.destination,
      deadlineMs: r.deadlineMs,
      payload: frozenCopy(r.payload),
    }, cancel);
    const value = await sink(request);
    return value === null || value === undefined ? { outcome: 'delivered' } : value;
  },
  shutdown,
};

async function serveProvider(name, params, cancel) {
  const provider = tables.provider.get(params.provider);
  if (!provider || typeof provider[name] !== 'function') {
    throw fail('NotFound', `provider ${params.provider} has no ${name}()`);
  }
  const invocation = invocationOf(params, cancel);
  return inScope(invocation, () => provider[name](params.request ?? {}, invocation));
}

async function serveJob(params, request) {
  const handler = tables.job.get(params.job);
  if (!handler) throw fail('NotFound', `no handler for job ${params.job}`);
  const run = params.run && typeof params.run === 'object' ? params.run : {};
  const executionId = run.executionId;
  const signal = request.signal;
  const controller = new AbortController();
  const cancel = () => controller.abort(fail('Cancelled', 'the job was cancelled'));
  jobRuns.set(executionId, controller);
  if (signal.aborted) cancel();
  else signal.addEventListener('abort', cancel, { once: true });
  if (run.cancelRequested === true) cancel();
  let checkpoint = run.checkpoint;
  const job = Object.freeze({
    id: run.jobId,
    generation: run.generation,
    input: run.input,
    inputSchemaVersion: run.inputSchemaVersion,
    origin: run.origin,
    workspace: run.workspaceId ? { workspaceId: run.workspaceId } : undefined,
    session: run.sessionId ? { sessionId: run.sessionId } : undefined,
    signal: controller.signal,
    get checkpoint() {
      return checkpoint;
    },
    get cancelRequested() {
      return controller.signal.aborted;
    },
    saveCheckpoint: async (value) => {
      const result = await call('jobs.checkpoint', { executionId, value: value === undefined ? null : value });
      checkpoint = value;
      return result;
    },
    progress: (value) => call('jobs.progress', { executionId, value: value === undefined ? null : value }),
    operationKey: (action) => operationKey(run.jobId, action),
    step: async (key, options, fn) => {
      if (typeof options === 'function') {
        fn = options;
        options = {};
      }
      const begun = await call('jobs.beginStep', { executionId, key, idempotent: Boolean(options && options.idempotent) });
      if (begun && begun.run === false) return orUndefined(begun.receipt);
      let result;
      try {
        result = await fn();
      } catch (error) {
        const message = error && error.message !== undefined ? String(error.message) : String(error);
        await call('jobs.finishStep', { executionId, key, succeeded: false, receipt: { error: message } }).catch(noop);
        throw error;
      }
      await call('jobs.finishStep', { executionId, key, succeeded: true, receipt: result === undefined ? null : result });
      return result;
    },
  });
  try {
    const value = await handler(job);
    if (value === CONTINUE) return { outcome: 'continue' };
    if (value && typeof value === 'object' && value[WAIT] === true) return { outcome: 'wait', untilMs: value.untilMs };
    return { outcome: 'done', result: value };
  } catch (error) {
    if (controller.signal.aborted && error instanceof PluginError && error.code === 'Cancelled') return { outcome: 'cancelled' };
    throw error;
  } finally {
    signal.removeEventListener('abort', cancel);
    if (jobRuns.get(executionId) === controller) jobRuns.delete(executionId);
  }
}

function cancelJob(executionId) {
  const controller = jobRuns.get(executionId);
  if (controller) controller.abort(fail('Cancelled', 'the job was cancelled'));
}
