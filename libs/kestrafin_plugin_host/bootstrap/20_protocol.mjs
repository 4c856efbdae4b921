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
    if (method.startsWith('hook.')) return (params, signal, meta) => serveHook(method, params, signal, meta);
    const agent = own(AGENT_METHODS, method);
    if (agent !== undefined) return (params, signal, meta) => serveAgent(method, params, signal, meta);
    if (method === 'slash.expand' || method === 'slash.complete') {
      return (params, signal, meta) => serveSlash(method, params, signal, meta);
    }
    if (method === 'plugin.serve') return servePluginService;
    if (method === 'plugin.channel.accept') return serveChannelAccept;
    if (IDENTITY_METHODS.includes(method)) return (params, signal, meta) => serveIdentity(method, params, signal, meta);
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

function handleRequest(frame) {
  const { id, method } = frame;
  const handler = chooseHandler(method);
  if (typeof handler !== 'function') {
    send({ jsonrpc: '2.0', id, error: wireError(fail('Unsupported', `unknown method ${method}`)) });
    return;
  }
  const controller = new AbortController();
  running.set(id, controller);
  const params = frame.params === undefined || frame.params === null ? {} : frame.params;
  (async () => handler(params, controller.signal, frame.meta))().then(
    (result) => {
      if (running.get(id) === controller) running.delete(id);
      if (!controller.signal.aborted) answer(id, result);
    },
    (error) => {
      if (running.get(id) === controller) running.delete(id);
      if (!controller.signal.aborted) send({ jsonrpc: '2.0', id, error: wireError(error) });
    },
  );
}

// Notifications by method; those starting "$/subscription/" go to the subscription engine.
const NOTIFICATIONS = {
  '$/cancel': (params) => {
    const controller = running.get(params.id);
    if (controller) controller.abort(fail('Cancelled', 'cancelled by the gateway'));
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
