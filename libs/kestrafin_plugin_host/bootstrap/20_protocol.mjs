// Routing, error objects and the calls to the gateway.

function describe(error) {
  if (error instanceof Error && typeof error.stack === 'string') return error.stack;
  return String(error);
}

function wireError(error) {
  let message;
  if (error === undefined || error === null) message = 'plugin error';
  else if (typeof error === 'object' && error.message !== undefined && error.message !== null) message = String(error.message);
  else message = String(error);
  if (error instanceof PluginError) {
    return { code: -32000, message, data: { code: error.code, retryable: error.retryable } };
  }
  writeErr(`plugin error: ${describe(error)}`);
  return { code: -32000, message, data: { code: 'PluginFailed', retryable: false } };
}

function fromWireError(value) {
  const data = value && typeof value === 'object' && value.data && typeof value.data === 'object' ? value.data : {};
  const code = isKind(data.code) ? data.code : 'PluginFailed';
  const message = value && value.message !== undefined && value.message !== null ? String(value.message) : 'gateway error';
  const retryable = data.retryable !== undefined ? Boolean(data.retryable) : retryableByDefault(code);
  return new PluginError(code, message, { retryable });
}

function notify(method, params) {
  try {
    send({ jsonrpc: '2.0', method, params });
  } catch {
    // An over-long notification is dropped; the plugin goes on.
  }
}

function currentInvocation() {
  const scope = invocationScope.getStore();
  return scope && scope.invocationId !== undefined && scope.invocationId !== null ? scope.invocationId : undefined;
}

function call(method, params, options = {}) {
  const id = nextId++;
  const invocationId = protocol === PROTOCOL_V2 ? currentInvocation() : undefined;
  const opts = options && typeof options === 'object' ? options : {};
  const signal = opts.signal;
  const timeoutMs = opts.timeoutMs;
  return new Promise((resolvePromise, rejectPromise) => {
    if (signal && signal.aborted) {
      rejectPromise(fail('Cancelled', `${method} was cancelled`));
      return;
    }
    let timer = null;
    let onAbort = null;
    const settle = () => {
      pending.delete(id);
      if (timer !== null) clearTimeout(timer);
      if (onAbort !== null) signal.removeEventListener('abort', onAbort);
    };
    pending.set(id, {
      resolve: (value) => {
        settle();
        resolvePromise(value);
      },
      reject: (error) => {
        settle();
        rejectPromise(error);
      },
    });
    const frame = { jsonrpc: '2.0', id, method, params };
    if (invocationId !== undefined) frame.meta = { invocation: invocationId };
    try {
      send(frame);
    } catch (error) {
      settle();
      rejectPromise(error);
      return;
    }
    if (signal) {
      onAbort = () => {
        settle();
        notify('$/cancel', { id });
        rejectPromise(fail('Cancelled', `${method} was cancelled`));
      };
      signal.addEventListener('abort', onAbort, { once: true });
    }
    if (timeoutMs) {
      timer = setTimeout(() => {
        settle();
        notify('$/cancel', { id });
        rejectPromise(fail('DeadlineExceeded', `${method} did not answer within ${timeoutMs} ms`));
      }, timeoutMs);
    }
  });
}

function handleMessage(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return;
  if (typeof value.method === 'string') {
    if (value.id !== undefined && value.id !== null) handleRequest(value);
    else handleNotification(value);
    return;
  }
  const waiting = pending.get(value.id);
  if (!waiting) return;
  if (value.error) waiting.reject(fromWireError(value.error));
  else waiting.resolve(value.result === undefined ? null : value.result);
}

function own(table, name) {
  return Object.prototype.hasOwnProperty.call(table, name) ? table[name] : undefined;
}

function chooseHandler(method) {
  if (protocol === PROTOCOL_V2) {
    if (method.startsWith('hook.')) return (params, cancel, meta) => serveHook(method, params, cancel, meta);
    const agent = own(AGENT_METHODS, method);
    if (agent !== undefined) return (params, cancel, meta) => serveAgent(method, params, cancel, meta);
    if (method === 'slash.expand' || method === 'slash.complete') {
      return (params, cancel, meta) => serveSlash(method, params, cancel, meta);
    }
    if (method === 'plugin.serve') return servePluginService;
    if (method === 'plugin.channel.accept') return serveChannelAccept;
    if (IDENTITY_METHODS.includes(method)) return (params, cancel, meta) => serveIdentity(method, params, cancel, meta);
  }
  return own(BASE_METHODS, method);
}

function answer(id, result) {
  try {
    send({ jsonrpc: '2.0', id, result: result === undefined ? null : result });
  } catch (error) {
    send({ jsonrpc: '2.0', id, error: wireError(error) });
  }
}

// The cancellation of one request from the gateway. Node makes an AbortSignal slowly (in
// node 20 more than the rest of a small call's routing) and most handlers never look at
// theirs, so the signal is made the first time a handler reads `signal`: already aborted,
// with the reason, when the gateway cancelled the call before that.
class CallCancel {
  #controller = null;
  #reason = undefined;
  aborted = false;

  get signal() {
    if (this.#controller === null) {
      this.#controller = new AbortController();
      if (this.aborted) this.#controller.abort(this.#reason);
    }
    return this.#controller.signal;
  }

  abort(reason) {
    if (this.aborted) return;
    this.aborted = true;
    this.#reason = reason;
    if (this.#controller !== null) this.#controller.abort(reason);
  }
}

// What a handler gets for its call: `fields`, frozen, with a `signal` that is the call's
// own, made the first time it is read.
function withSignal(fields, cancel) {
  Object.defineProperty(fields, 'signal', { get: () => cancel.signal, enumerable: true });
  return Object.freeze(fields);
}

function handleRequest(frame) {
  const { id, method } = frame;
  const handler = chooseHandler(method);
  if (typeof handler !== 'function') {
    send({ jsonrpc: '2.0', id, error: wireError(fail('Unsupported', `unknown method ${method}`)) });
    return;
  }
  const cancel = new CallCancel();
  running.set(id, cancel);
  const params = frame.params === undefined || frame.params === null ? {} : frame.params;
  (async () => handler(params, cancel, frame.meta))().then(
    (result) => {
      if (running.get(id) === cancel) running.delete(id);
      if (!cancel.aborted) answer(id, result);
    },
    (error) => {
      if (running.get(id) === cancel) running.delete(id);
      if (!cancel.aborted) send({ jsonrpc: '2.0', id, error: wireError(error) });
    },
  );
}

// Notifications by method; those starting "$/subscription/" go to the subscription engine.
const NOTIFICATIONS = {
  '$/cancel': (params) => {
    const cancel = running.get(params.id);
    if (cancel) cancel.abort(fail('Cancelled', 'cancelled by the gateway'));
  },
  'job.cancel': (params) => cancelJob(params.executionId),
  'hook.stream': (params, frame) => onHookStream(params, frame.meta),
  'plugin.channel.message': (params, frame) => onChannelMessage(params, frame.meta),
  'plugin.channel.closed': (params) => onChannelClosed(params),
  'plugin.services.unavailable': (params) => onServiceUnavailable(params),
};

function handleNotification(frame) {
  const params = frame.params && typeof frame.params === 'object' ? frame.params : {};
  if (frame.method.startsWith('$/subscription/')) {
    onSubscriptionFrame(frame.method, params);
    return;
  }
  const handler = own(NOTIFICATIONS, frame.method);
  if (handler) handler(params, frame);
}
