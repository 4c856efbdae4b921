// Watches: host subscriptions followed live, with generation, sequence and revision checks,
// held updates, resyncs and acknowledgements sent after the callbacks.

// Reducers of "ops" deltas, by subscription method.
function sameSession(a, b) {
  return Boolean(a) && Boolean(b) && a.hostId === b.hostId && a.sessionId === b.sessionId;
}

const OPS = {
  'sessions.watch': (snapshot, ops) => {
    let sessions = Array.isArray(snapshot.sessions) ? [...snapshot.sessions] : [];
    for (const op of Array.isArray(ops) ? ops : []) {
      if (op.op === 'upsert') {
        const at = sessions.findIndex((s) => sameSession(s.session, op.summary.session));
        if (at >= 0) sessions[at] = op.summary;
        else sessions.push(op.summary);
      } else {
        sessions = sessions.filter((s) => !sameSession(s.session, op.session));
      }
    }
    return { ...snapshot, sessions };
  },
};

const subscribers = new Map();
const earlyFrames = new Map();
let subscribesInFlight = 0;

class Subscription {
  constructor(method) {
    this.method = method;
    this.id = undefined;
    this.generation = 0;
    this.sequence = 0;
    this.revision = '';
    this.snapshot = undefined;
    this.resyncing = false;
    this.held = [];
    this.disposed = false;
    this.ended = false;
    this.error = undefined;
    this.closedReason = undefined;
    this.listeners = { change: [], events: [], gap: [], closed: [] };
    this.queue = Promise.resolve();
  }

  // Runs `fn` after everything queued before it; a failure is written and the queue goes on.
  enqueue(fn) {
    this.queue = this.queue.then(fn).catch((error) => writeErr(`watch handler failed: ${describe(error)}`));
  }

  emit(kind, value) {
    for (const fn of this.listeners[kind]) this.enqueue(() => fn(value));
  }

  adopt(answer) {
    this.generation = answer.generation;
    this.sequence = answer.sequence;
    this.revision = answer.revision;
    if (answer.snapshot !== undefined) {
      this.snapshot = answer.snapshot;
      this.emit('change', this.snapshot);
    }
  }

  update(params) {
    if (this.disposed) return;
    if (params.generation < this.generation) return;
    if (params.generation > this.generation || this.resyncing) {
      this.held.push(params);
      return;
    }
    const delta = params.delta && typeof params.delta === 'object' ? params.delta : {};
    const state = delta.op !== 'events';
    if (params.sequence !== this.sequence + 1 || (state && params.baseRevision !== this.revision)) {
      this.resync();
      return;
    }
    if (delta.op === 'reset') this.snapshot = delta.snapshot;
    else if (delta.op === 'ops') {
      const reducer = own(OPS, this.method);
      if (!reducer || this.snapshot === undefined) {
        this.resync();
        return;
      }
      this.snapshot = reducer(this.snapshot, delta.ops);
    } else if (delta.op === 'events') this.emit('events', delta.events);
    this.sequence = params.sequence;
    this.revision = params.revision;
    if (state) this.emit('change', this.snapshot);
    const ack = { subscription: this.id, generation: params.generation, sequence: params.sequence };
    this.enqueue(() => notify('$/subscription/ack', ack));
  }

  gap(params) {
    if (this.disposed || params.generation !== this.generation) return;
    this.sequence = params.sequence;
    const gap = { sequence: params.sequence, reason: params.reason };
    if (params.dropped !== undefined) gap.dropped = params.dropped;
    this.emit('gap', gap);
  }

  closed(params) {
    this.closedReason = params.reason;
    const e = params.error;
    this.end(e ? new PluginError(e.code, e.message, { retryable: e.retryable }) : undefined);
  }

  end(error) {
    if (this.ended) return;
    this.ended = true;
    this.disposed = true;
    this.held = [];
    this.error = error;
    if (this.id !== undefined && subscribers.get(this.id) === this) subscribers.delete(this.id);
    this.emit('closed', this.closedReason !== undefined ? this.closedReason : 'error');
  }

  resync() {
    if (this.resyncing || this.id === undefined) return;
    this.resyncing = true;
    call('$/subscription/resync', { subscription: this.id }).then(
      (answer) => {
        this.resyncing = false;
        if (this.disposed) return;
        this.adopt(answer);
        const held = this.held;
        this.held = [];
        for (const update of held) {
          if (update.generation === this.generation) this.update(update);
        }
      },
      (error) => {
        this.resyncing = false;
        this.end(error);
      },
    );
  }

  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    this.held = [];
    if (this.id !== undefined && subscribers.get(this.id) === this) subscribers.delete(this.id);
    notify('$/subscription/close', { subscription: this.id });
  }
}

function replayEarly(id) {
  const frames = id === undefined ? undefined : earlyFrames.get(id);
  if (frames) earlyFrames.delete(id);
  if (subscribesInFlight === 0) earlyFrames.clear();
  for (const frame of frames ?? []) onSubscriptionFrame(frame.method, frame.params);
}

async function openSubscription(method, params, options, attach) {
  subscribesInFlight += 1;
  const subscription = new Subscription(method);
  attach(subscription);
  let answer;
  try {
    answer = await call(method, params, options);
  } catch (error) {
    subscribesInFlight -= 1;
    const failure = error instanceof PluginError ? error : fail('PluginFailed', messageOf(error));
    subscription.end(failure);
    replayEarly(undefined);
    throw failure;
  }
  subscribesInFlight -= 1;
  subscription.id = answer.subscription;
  subscribers.set(subscription.id, subscription);
  subscription.adopt(answer);
  replayEarly(subscription.id);
  const handle = { dispose: () => subscription.dispose() };
  if (answer.snapshot !== undefined) handle.snapshot = answer.snapshot;
  return handle;
}

function onSubscriptionFrame(method, params) {
  const id = params.subscription;
  const subscription = subscribers.get(id);
  if (!subscription) {
    if (subscribesInFlight > 0 && typeof id === 'string') {
      const held = earlyFrames.get(id) ?? [];
      if (held.length < MAX_EARLY) held.push({ method, params });
      earlyFrames.set(id, held);
    }
    return;
  }
  try {
    if (method === '$/subscription/update') subscription.update(params);
    else if (method === '$/subscription/gap') subscription.gap(params);
    else if (method === '$/subscription/closed') subscription.closed(params);
  } catch (error) {
    writeErr(`plugin host: a malformed ${method}: ${messageOf(error)}`);
  }
}

function gapOf(gap) {
  return { gap: { dropped: gap.dropped ?? 0, reason: gap.reason } };
}

const STATE_CALLBACK = 'watch needs an onChange(value) callback';

function stateWatch(method, params, onChange, options) {
  if (typeof onChange !== 'function') return Promise.reject(fail('InvalidArgument', STATE_CALLBACK));
  const opts = options && typeof options === 'object' ? options : {};
  return openSubscription(method, params, opts, (s) => {
    s.listeners.change.push((snapshot) => onChange(snapshot));
    s.listeners.closed.push((reason) => {
      if (typeof opts.onClosed === 'function') return opts.onClosed(reason);
      return undefined;
    });
  });
}

// The options argument may be left out with the callback in its place.
function optionsAndCallback(options, callback) {
  return typeof options === 'function' ? [{}, options] : [options && typeof options === 'object' ? options : {}, callback];
}

ctx.events.subscribe = async (event, options, onEvent) => {
  const [opts, callback] = optionsAndCallback(options, onEvent);
  if (typeof callback !== 'function') throw fail('InvalidArgument', 'subscribe needs an onEvent(event) callback');
  return openSubscription('events.subscribe', { event: text(event) }, opts, (s) => {
    s.listeners.events.push(async (events) => {
      for (const e of Array.isArray(events) ? events : []) await callback(Object.freeze(e));
    });
    s.listeners.gap.push((gap) => callback(gapOf(gap)));
  });
};

ctx.resources.watch = async (uri, options, onChange) => {
  const [opts, callback] = optionsAndCallback(options, onChange);
  if (typeof callback !== 'function') throw fail('InvalidArgument', 'watch needs an onChange(changes) callback');
  const params = { uri: text(uri) };
  if (opts.recursive !== undefined) params.recursive = Boolean(opts.recursive);
  return openSubscription('resources.watch', params, opts, (s) => {
    s.listeners.events.push((changes) => callback({ changes }));
    s.listeners.gap.push((gap) => callback(gapOf(gap)));
    s.listeners.closed.push((reason) => callback({ closed: reason }));
  });
};

ctx.vcs.watch = async (workspace, options, onChange) => {
  const [opts, callback] = optionsAndCallback(options, onChange);
  return stateWatch('vcs.watch', { workspace }, callback, opts);
};
ctx.workspaces.watch = async (onChange, options) => stateWatch('workspaces.watch', {}, onChange, options);
ctx.machines.watch = async (onChange, options) => stateWatch('machines.watch', {}, onChange, options);
ctx.settings.watch = async (id, onChange, options) => stateWatch('settings.watch', { id: text(id) }, onChange, options);
ctx.agents.watch = async (onChange, options) => stateWatch('agents.watch', {}, onChange, options);
